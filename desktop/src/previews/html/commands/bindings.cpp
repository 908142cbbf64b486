/*
 * Pairs each command name the page may call with its function and with the names of the arguments
 * the page sends. The table is fixed at compile time, and bindings() hands it out as a span for
 * registration.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>

#include "previews/html/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::html_previews::commands {
namespace {

using command_binding::bind;
using command_binding::bind_synchronous;

// The names stand for the parameters left after the app, window and services, in the function's
// own order: for reset_html_preview, "previewId" feeds preview_id and "scenarioId" feeds
// scenario_id. Reordering either side alone would mix up arguments.
constexpr std::array kBindings{
    bind<&close_html_preview>("close_html_preview", {"previewId"}),
    bind<&get_design_reference>("get_design_reference", {"projectId", "resourceId"}),
    // Mounting and unmounting are quick and belong with the page that frames the preview.
    bind_synchronous<&mount_html_preview>("mount_html_preview", {"html", "scenarioId"}),
    bind<&open_html_preview>("open_html_preview", {"title", "html", "viewport"}),
    bind<&open_resource_html_preview>(
        "open_resource_html_preview",
        {"projectId", "resourceId", "sha256", "title", "viewport", "scenarioId"}),
    bind<&read_resource_html_preview>("read_resource_html_preview",
                                      {"projectId", "resourceId", "sha256"}),
    bind<&reset_html_preview>("reset_html_preview", {"previewId", "scenarioId"}),
    bind<&resize_html_preview>("resize_html_preview", {"previewId", "viewport"}),
    bind_synchronous<&unmount_html_preview>("unmount_html_preview", {"handle"}),
};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::html_previews::commands
