#include <algorithm>
#include <vector>

#include "agents/activity/commands/bindings.hpp"
#include "agents/activity/task_activity_images/bindings.hpp"
#include "agents/activity/timeline/bindings.hpp"
// Requests of the agents for the user.
#include "agents/requests/hitl/bindings.hpp"
#include "agents/requests/hitl/preview_font/bindings.hpp"
#include "agents/requests/hitl/provider_link/bindings.hpp"
#include "agents/requests/hitl/recovery/bindings.hpp"
#include "agents/requests/hitl/secret_capture/bindings.hpp"
#include "agents/requests/hitl/testing_preview/bindings.hpp"
// The planning-assistant chat.
#include "agents/planning_chat/assistant_execution/assistant_execution.hpp"
#include "agents/planning_chat/pm_chat/command_access/command_access.hpp"
#include "agents/planning_chat/pm_chat/commands.hpp"
#include "agents/planning_chat/pm_chat/queue/queue.hpp"
#include "agents/planning_chat/pm_chat/turns/turns.hpp"
// Project-creation requests and task deliveries.
#include "projects/creation/deliveries/bindings.hpp"
#include "projects/creation/requests/bindings.hpp"
// Onboarding, profile, theme and navigation.
#include "product/onboarding/commands/bindings.hpp"
#include "product/onboarding/theme/bindings.hpp"
#include "product/onboarding/ui_navigation/bindings.hpp"
#include "product/onboarding/user_profile/bindings.hpp"
// Personalization.
#include "product/personalization/commands/bindings.hpp"
#include "product/personalization/import/bindings.hpp"
// Desktop notifications.
#include "imports/commands/bindings.hpp"
#include "product/notifications/commands/commands.hpp"
// Projects, notes and the workspace.
#include "projects/commands/bindings.hpp"
#include "projects/files/files.hpp"
#include "projects/notes/bindings.hpp"
#include "projects/provider_recovery/provider_recovery.hpp"
#include "projects/versions/versions.hpp"
#include "projects/workspace_search/workspace_search.hpp"
#include "tasks/commands/bindings.hpp"
#include "vault/project_secrets/commands/bindings.hpp"
// Outside-service keys.
#include "agents/key_commands/bindings.hpp"
#include "projects/storage/commands/bindings.hpp"
#include "runtime/commands/bindings.hpp"
#include "shell/app/commands/app_commands.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/terminal/bindings.hpp"
// task worktrees, changes, checkpoints and snapshots
#include "tasks/changes/task_changes.hpp"
#include "tasks/workspace_snapshot/task_workspace_snapshot.hpp"
#include "tasks/worktrees/commands/bindings.hpp"
// Voice sessions.
#include "agents/voice/bindings/bindings.hpp"
// Application updates.
#include "updates/commands/update_commands.hpp"
// File processor and HTML previews.
#include "previews/html/commands/commands.hpp"
#include "resources/file_processor/commands/commands.hpp"
#include "resources/file_processor/file_tools/file_tools.hpp"
#include "tasks/checkpoints/workspace_checkpoints.hpp"
// The file library, chat attachments and safe links.
#include "agents/chat_attachments/commands/commands.hpp"
#include "resources/commands/commands.hpp"
#include "resources/safe_links/commands/commands.hpp"
// The GitHub link, and the agent bundle and skill views.
#include "agents/bundles/commands/bindings.hpp"
#include "projects/github/commands/bindings.hpp"
// Project previews.
#include "previews/commands/commands.hpp"
// MCP server connections.
#include "agents/mcp/commands/bindings.hpp"
// Local media playback.
#include "media/playback/serving/playback.hpp"
// Image generation and file analysis.
#include "media/generation/media_generation.hpp"
#include "media/images/commands/commands.hpp"
// Product operations: reporting choices and usage events; feedback and help.
#include "product/feedback/feedback.hpp"
#include "product/operations/commands/commands.hpp"
// The import workflow.
#include "imports/workflow_commands/bindings.hpp"
// The import workflow's pages of reviewed files.
#include "imports/workflow_commands/files/bindings.hpp"
// Restart preparation.
#include "updates/installation/apply/update_install.hpp"
#include "updates/restart/commands/restart_commands.hpp"
// Agent runs, provider availability, agent settings and costs.
#include "agents/costs/costs.hpp"
#include "agents/execution_settings/execution_settings.hpp"
#include "agents/runtime_settings/agent_runtime_settings.hpp"
#include "providers/availability/availability.hpp"
#include "providers/external/runs.hpp"
// Coding-agent command lines: readiness, install and sign-in.
#include "providers/install/provider_install.hpp"
#include "providers/readiness/provider_readiness.hpp"
#include "providers/sign_in/provider_sign_in.hpp"
// Phone previews and mobile QA.
#include "previews/mobile_qa/bindings.hpp"
#include "previews/test_apps/bindings.hpp"
// Project and task removals.
#include "projects/deletion/commands/commands.hpp"
// Maintenance requests.
#include "maintenance/requests/requests.hpp"

namespace caldermoss::app_commands {

std::span<const Binding> commands() {
  static const std::vector<Binding> table = [] {
    std::vector<Binding> all;
    for (std::span<const Binding> feature : {
             imports::commands::bindings(),
             // The import workflow.
             imports::workflow_commands::bindings(),
             // The import workflow's pages of reviewed files.
             imports::workflow_commands::files::bindings(),
             project_secrets::commands::bindings(),
             tasks::commands::bindings(),
             // Outside-service keys.
             provider_keys::commands::bindings(),
             runtime::commands::bindings(),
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
             updates::update_commands::bindings(),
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
             updates::restart_commands::bindings(),
             updates::update_install::bindings(),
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
             previews::commands::bindings(),
             // Phone previews and mobile QA.
             previews::test_apps::bindings(),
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
