/*
 * Lists the project preview commands in one compile-time table and hands it out as a span. A row
 * ties a handler function to the command name and argument names that callers use, so a new
 * preview command needs a row here.
 */
#include "project_secrets/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "command_binding/bind.hpp"
#include "command_binding/opener.hpp"
#include "project_previews/commands/commands.hpp"
#include "provider_keys/commands/bindings.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"

namespace caldermoss::project_previews::commands {
namespace {

using command_binding::bind;

// The element type is deduced from the rows, so bind must give the same type for each handler,
// whatever its signature.
constexpr std::array kBindings{
    bind<&list_project_previews>("list_project_previews", {"projectId"}),
    bind<&get_project_preview>("get_project_preview", {"projectId", "previewId"}),
    bind<&upsert_project_preview>("upsert_project_preview", {"projectId", "spec"}),
    bind<&delete_project_preview_spec>("delete_project_preview_spec", {"projectId", "previewId"}),
    bind<&start_project_preview>("start_project_preview",
                                 {"projectId", "previewId", "forceSetup", "phoneConnection"}),
    bind<&start_project_preview_stack>("start_project_preview_stack", {"projectId", "input"}),
    bind<&refresh_project_preview>("refresh_project_preview", {"projectId", "previewId"}),
    bind<&stop_project_preview>("stop_project_preview",
                                {"projectId", "previewId", "confirmSetupCleanup"}),
    bind<&stop_project_preview_stack>("stop_project_preview_stack", {"projectId"}),
    bind<&open_project_preview_url>("open_project_preview_url", {"projectId", "previewId"}),
};

}  // namespace

// The span points into static storage, so it stays valid after the call and nobody has to free it.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::project_previews::commands
