/*
 * Builds the table that ties command names and argument keys to the functions in commands.hpp. The
 * table is fixed at compile time, and bindings() hands out a read-only view of it, so there is no
 * set-up step and no state that changes.
 */
#include "projects/commands/bindings.hpp"

#include <array>

#include "projects/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/dialogs.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::projects::commands {
namespace {

using command_binding::bind;

// Keys stand in the order of the function's parameters, leaving out the supervisor and dialogs,
// which have no key. So set_active_project lists five keys for the five parameters after its
// supervisor, and choose_forvale_workspace_root lists none. Reordering parameters means reordering
// keys here too.
constexpr std::array kBindings{
    bind<&list_projects>("list_projects", {"includeArchived", "query"}),
    bind<&get_project>("get_project", {"projectId"}),
    bind<&create_project>("create_project", {"name", "description"}),
    bind<&archive_project>("archive_project", {"projectId"}),
    bind<&restore_project>("restore_project", {"projectId"}),
    bind<&open_project_workspace>("open_project_workspace", {"projectId"}),
    bind<&recheck_project_workspace>("recheck_project_workspace", {"projectId"}),
    bind<&get_forvale_workspace_root>("get_forvale_workspace_root"),
    bind<&choose_forvale_workspace_root>("choose_forvale_workspace_root"),
    bind<&use_default_forvale_workspace_root>("use_default_forvale_workspace_root"),
    bind<&get_active_project_context>("get_active_project_context", {"scope", "scopeId"}),
    bind<&set_active_project>("set_active_project",
                              {"scope", "scopeId", "projectId", "source", "setBy"}),
    bind<&clear_active_project_context>("clear_active_project_context", {"scope", "scopeId"}),
    bind<&update_project>("update_project",
                          {"projectId", "name", "description", "taskCompletionPolicy",
                           "expectedUpdatedAt", "expectedSettings"}),
    bind<&get_project_guidelines>("get_project_guidelines", {"projectId"}),
    bind<&save_project_guidelines>("save_project_guidelines",
                                   {"projectId", "guidelines", "deleteKeys", "updatedBy",
                                    "expectedUpdatedAt", "expectedGuidelines"}),
};

}  // namespace

// The span owns nothing; it stays valid because kBindings has static storage.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::commands
