/*
 * Lists the preview commands by the name they are called under, tying each to its function and the
 * names of its JSON arguments. The table is fixed at compile time and handed out as a span.
 */
#include "vault/project_secrets/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/key_commands/bindings.hpp"
#include "previews/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::previews::commands {
namespace {

using command_binding::bind;
using command_binding::segment;

// Argument names pair by position with a function's last parameters; services such as the
// supervisor come first and are not named. Reordering a function's parameters therefore means
// reordering its names here. segment() marks the project and preview ids, while other arguments
// are given by name alone.
constexpr std::array kBindings{
    bind<&list_project_previews>("list_project_previews", {segment("projectId")}),
    bind<&get_project_preview>("get_project_preview", {segment("projectId"), segment("previewId")}),
    bind<&upsert_project_preview>("upsert_project_preview", {segment("projectId"), "spec"}),
    bind<&delete_project_preview_spec>("delete_project_preview_spec",
                                       {segment("projectId"), segment("previewId")}),
    bind<&start_project_preview>(
        "start_project_preview",
        {segment("projectId"), segment("previewId"), "forceSetup", "phoneConnection"}),
    bind<&start_project_preview_stack>("start_project_preview_stack",
                                       {segment("projectId"), "input"}),
    bind<&refresh_project_preview>("refresh_project_preview",
                                   {segment("projectId"), segment("previewId")}),
    bind<&stop_project_preview>("stop_project_preview", {segment("projectId"), segment("previewId"),
                                                         "confirmSetupCleanup"}),
    bind<&stop_project_preview_stack>("stop_project_preview_stack", {segment("projectId")}),
    bind<&open_project_preview_url>("open_project_preview_url",
                                    {segment("projectId"), segment("previewId")}),
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the program.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::previews::commands
