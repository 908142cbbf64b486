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
// The planning-assistant chat.
#include "planning_chat/assistant_execution/assistant_execution.hpp"
#include "planning_chat/pm_chat/commands.hpp"
#include "planning_chat/pm_chat_command_access/command_access.hpp"
#include "planning_chat/pm_chat_queue/queue.hpp"
#include "planning_chat/pm_chat_turns/turns.hpp"
// Project-creation requests and task deliveries.
#include "project_creation/deliveries/bindings.hpp"
#include "project_creation/requests/bindings.hpp"
// Onboarding, profile, theme and navigation.
#include "onboarding/commands/bindings.hpp"
#include "onboarding/theme/bindings.hpp"
#include "onboarding/ui_navigation/bindings.hpp"
#include "onboarding/user_profile/bindings.hpp"
// Personalization.
#include "personalization/commands/bindings.hpp"
#include "personalization/import/bindings.hpp"
// Desktop notifications.
#include "notifications/commands/commands.hpp"
#include "project_imports/commands/bindings.hpp"
// Projects, notes and the workspace.
#include "project_secrets/commands/bindings.hpp"
#include "project_tasks/commands/bindings.hpp"
#include "projects/commands/bindings.hpp"
#include "projects/files/files.hpp"
#include "projects/notes/bindings.hpp"
#include "projects/provider_recovery/provider_recovery.hpp"
#include "projects/versions/versions.hpp"
#include "projects/workspace_search/workspace_search.hpp"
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
// Voice sessions.
#include "voice_sessions/bindings/bindings.hpp"
// Application updates.
#include "app_updates/update_commands/update_commands.hpp"
// File processor and HTML previews.
#include "file_processor/commands/commands.hpp"
#include "file_processor/file_tools/file_tools.hpp"
#include "html_previews/commands/commands.hpp"
#include "workspace_checkpoints/workspace_checkpoints.hpp"
// The file library, chat attachments and safe links.
#include "chat_attachments/commands/commands.hpp"
#include "resources/commands/commands.hpp"
#include "safe_links/commands/commands.hpp"
// The GitHub link, and the agent bundle and skill views.
#include "agent_bundles/commands/bindings.hpp"
#include "github_link/commands/bindings.hpp"
// Project previews.
#include "project_previews/commands/commands.hpp"
// MCP server connections.
#include "mcp_connections/commands/bindings.hpp"
// Local media playback.
#include "media_playback/playback/playback.hpp"
// Image generation and file analysis.
#include "image_generation/commands/commands.hpp"
#include "media_generation/media_generation.hpp"
// Product operations: reporting choices and usage events; feedback and help.
#include "feedback/feedback.hpp"
#include "product_operations/commands/commands.hpp"
// The import workflow.
#include "project_imports/workflow_commands/bindings.hpp"
// The import workflow's pages of reviewed files.
#include "project_imports/workflow_commands/files/bindings.hpp"
// Restart preparation.
#include "app_updates/restart_commands/restart_commands.hpp"
#include "app_updates/update_install/update_install.hpp"
// Agent runs, provider availability, agent settings and costs.
#include "agent_runtime_settings/agent_runtime_settings.hpp"
#include "costs/costs.hpp"
#include "execution_settings/execution_settings.hpp"
#include "external_agent_provider/runs.hpp"
#include "provider_availability/availability.hpp"
// Coding-agent command lines: readiness, install and sign-in.
#include "provider_install/provider_install.hpp"
#include "provider_readiness/provider_readiness.hpp"
#include "provider_sign_in/provider_sign_in.hpp"
// Phone previews and mobile QA.
#include "mobile_qa/bindings.hpp"
#include "project_previews/test_apps/bindings.hpp"
// Project and task removals.
#include "deletion/commands/commands.hpp"
// Maintenance requests.
#include "maintenance/requests/requests.hpp"

namespace caldermoss::app_commands {

std::span<const Binding> commands() {
  static const std::vector<Binding> table = [] {
    std::vector<Binding> all;
    for (std::span<const Binding> feature : {
             project_imports::commands::bindings(),
             // The import workflow.
             project_imports::workflow_commands::bindings(),
             // The import workflow's pages of reviewed files.
             project_imports::workflow_commands::files::bindings(),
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
             // The planning-assistant chat.
             planning_chat::pm_chat::bindings(),
             planning_chat::pm_chat_turns::bindings(),
             planning_chat::pm_chat_queue::bindings(),
             planning_chat::pm_chat_command_access::bindings(),
             planning_chat::assistant_execution::bindings(),
             // Voice sessions.
             voice_sessions::bindings(),
             // Project-creation requests and task deliveries.
             project_creation::requests::bindings(),
             project_creation::deliveries::bindings(),
             // Projects, notes and the workspace.
             projects::commands::bindings(),
             projects::notes::bindings(),
             projects::versions::bindings(),
             projects::files::bindings(),
             projects::workspace_search::bindings(),
             projects::provider_recovery::bindings(),
             // Onboarding, profile, theme and navigation.
             onboarding::commands::bindings(),
             onboarding::user_profile::bindings(),
             onboarding::theme::bindings(),
             onboarding::ui_navigation::bindings(),
             // Personalization.
             personalization::commands::bindings(),
             personalization::import::bindings(),
             // Desktop notifications.
             notifications::commands::bindings(),
             // The file library, chat attachments and safe links.
             resources::commands::bindings(),
             chat_attachments::commands::bindings(),
             safe_links::commands::bindings(),
             // The GitHub link, and the agent bundle and skill views.
             github_link::commands::bindings(),
             agent_bundles::commands::bindings(),
             // Application updates.
             app_updates::update_commands::bindings(),
             // MCP server connections.
             mcp_connections::commands::bindings(),
             // File processor and HTML previews.
             file_processor::commands::bindings(),
             file_processor::file_tools::bindings(),
             html_previews::commands::bindings(),
             // Local media playback.
             media_playback::bindings(),
             // Image generation and file analysis.
             image_generation::commands::bindings(),
             // Media generation: settings, local speech models and the generations of a task.
             media_generation::bindings(),
             // Product operations: reporting choices and usage events; feedback and help.
             product_operations::commands::bindings(),
             feedback::bindings(),
             // Restart preparation.
             app_updates::restart_commands::bindings(),
             app_updates::update_install::bindings(),
             // Agent runs, provider availability, agent settings and costs.
             external_agent_provider::bindings(),
             provider_availability::bindings(),
             agent_runtime_settings::bindings(),
             execution_settings::bindings(),
             costs::bindings(),
             // Coding-agent command lines: readiness, install and sign-in.
             provider_readiness::bindings(),
             provider_install::bindings(),
             provider_sign_in::bindings(),
             // Project previews.
             project_previews::commands::bindings(),
             // Phone previews and mobile QA.
             project_previews::test_apps::bindings(),
             mobile_qa::bindings(),
             // Project and task removals.
             deletion::commands::bindings(),
             // Maintenance requests.
             maintenance::bindings(),
         }) {
      all.insert(all.end(), feature.begin(), feature.end());
    }
    std::ranges::sort(all, {}, [](const Binding& binding) { return binding.name.value; });
    return all;
  }();
  return table;
}

}  // namespace caldermoss::app_commands
