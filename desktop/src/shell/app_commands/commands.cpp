/*
 * Joins the command rows of the features into the one table that the handler searches by default.
 * It is built on the first call of commands() and kept until the process ends, so the spans handed
 * out, and the row pointers held by commands still running, stay valid meanwhile. A feature's rows
 * get into it only through the list in the loop below.
 */
#include <algorithm>
#include <vector>

#include "agent_activity/activity/bindings.hpp"
#include "agent_activity/commands/bindings.hpp"
#include "agent_activity/task_activity_images/bindings.hpp"
// Requests of the agents for the user.
#include "agent_requests/hitl/bindings.hpp"
#include "agent_requests/hitl/preview_font/bindings.hpp"
#include "agent_requests/hitl/secret_capture/bindings.hpp"
#include "agent_requests/hitl/testing_preview/bindings.hpp"
#include "agent_requests/hitl_provider_link/bindings.hpp"
#include "agent_requests/hitl_recovery/bindings.hpp"
// Desktop notifications.
#include "notifications/commands/commands.hpp"
#include "project_imports/commands/bindings.hpp"
#include "project_secrets/commands/bindings.hpp"
#include "project_tasks/commands/bindings.hpp"
// Outside-service keys.
#include "provider_keys/commands/bindings.hpp"
#include "runtime_setup/commands/bindings.hpp"
#include "shell/app_commands/app_commands.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"
#include "sidecar/terminal/bindings.hpp"
#include "storage/commands/bindings.hpp"
// task worktrees, changes, checkpoints and snapshots
#include "task_changes/task_changes.hpp"
#include "task_workspace_snapshot/task_workspace_snapshot.hpp"
#include "task_worktrees/commands/bindings.hpp"
#include "workspace_checkpoints/workspace_checkpoints.hpp"

namespace caldermoss::app_commands {

std::span<const Binding> commands() {
  // The lambda runs once, even when several threads make the first call together. The vector must
  // not change afterwards: growing it could move the rows away from under spans already handed
  // out.
  static const std::vector<Binding> table = [] {
    std::vector<Binding> all;
    for (std::span<const Binding> feature : {
             project_imports::commands::bindings(),
             project_secrets::commands::bindings(),
             project_tasks::commands::bindings(),
             // Outside-service keys.
             provider_keys::commands::bindings(),
             runtime_setup::commands::bindings(),
             sidecar::supervisor_commands::bindings(),
             sidecar::terminal::bindings(),
             storage::bindings(),
             // task worktrees, changes, checkpoints and snapshots
             task_worktrees::bindings(),
             task_changes::bindings(),
             workspace_checkpoints::bindings(),
             task_workspace_snapshot::bindings(),
             agent_activity::commands::bindings(),
             agent_activity::activity::bindings(),
             agent_activity::task_activity_images::bindings(),
             // Requests of the agents for the user.
             agent_requests::hitl::bindings(),
             agent_requests::hitl::preview_font::bindings(),
             agent_requests::hitl::secret_capture::bindings(),
             agent_requests::hitl::testing_preview::bindings(),
             agent_requests::hitl_provider_link::bindings(),
             agent_requests::hitl_recovery::bindings(),
             // Desktop notifications.
             notifications::commands::bindings(),
         }) {
      // Copies the rows. Their names are views of text fixed while compiling, so the copies stay
      // good without the feature's span.
      all.insert(all.end(), feature.begin(), feature.end());
    }
    // Orders rows across features: `b` and `d` from one and `a` from the next end as `a`, `b`,
    // `d`. A name should come from one feature only, because this sort is not stable and leaves
    // open which of two equal names find meets first.
    std::ranges::sort(all, {}, [](const Binding& binding) { return binding.name.value; });
    return all;
  }();
  return table;
}

}  // namespace caldermoss::app_commands
