/*
 * Builds a compile-time table tying seven command names the page can call to their handlers, and
 * hands it out as a span that stays valid for the whole run.
 */
#include "vault/project_secrets/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "projects/deletion/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::command_binding {
// Stands before kBindings because a specialization must be declared before a use that would
// instantiate it.
template <>
struct service_parameter<deletion::settlement::ProcessOwners> {
  static constexpr std::string_view name = "processes";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::deletion::commands {
namespace {

using command_binding::bind;

// Names follow the order of the parameters the page fills: delete_project has five parameters but
// lists two names.
constexpr std::array kBindings{
    bind<&get_removal_target>("get_removal_target", {"entityKind", "entityId"}),
    bind<&delete_project>("delete_project", {"projectId", "deleteFolderToken"}),
    bind<&delete_project_task>("delete_project_task", {"taskId"}),
    bind<&list_removal_receipts>("list_removal_receipts", {"removalId"}),
    bind<&settle_removal>("settle_removal", {"removalId", "folderChoice"}),
    bind<&acknowledge_removal>("acknowledge_removal", {"removalId"}),
    bind<&reveal_removal_files>("reveal_removal_files", {"removalId"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::deletion::commands
