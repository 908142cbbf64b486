#pragma once

// Agent runs kept by the agent service: started from a prompt, read, cancelled, and a project's
// task runs listed and queued. A cancel may need native cleanup first: when the agent service
// asks for a receipt, the task's native process owners are recovered here and their settlement
// is reported back before the page gets its answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "providers/external/provider_status.hpp"
#include "providers/external/run_records.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::external_agent_provider {

inline constexpr std::string_view kTaskProjectUnavailableText = "Task project unavailable.";
inline constexpr std::string_view kTaskUnavailableText = "Task unavailable.";
inline constexpr std::string_view kCleanupUnconfirmedText =
    "Native cleanup is still unconfirmed. Restart this computer, reopen the task, and check "
    "shutdown again.";
inline constexpr std::string_view kCleanupEvidenceUnavailableText =
    "Native cleanup evidence is unavailable.";

// Recovers the native process owners of one task's run and answers the settlements it
// confirmed, each as the JSON the agent service takes (none when it could not be written), or
// the recovery's own failure text. The shell fills it from the imported-command job owner; left
// empty, nothing is ever confirmed.
class TaskOwnerRecovery {
 public:
  using Settlement = std::optional<json::Value>;
  using Recover = std::function<std::expected<std::vector<Settlement>, std::string>(
      const std::string& project_id, const std::string& task_id, const std::string& run_id)>;

  TaskOwnerRecovery() = default;
  explicit TaskOwnerRecovery(Recover recover) : recover_(std::move(recover)) {}

  std::expected<std::vector<Settlement>, std::string> recover(const std::string& project_id,
                                                              const std::string& task_id,
                                                              const std::string& run_id) const;

 private:
  Recover recover_;
};

std::expected<json::Value, std::string> launch_external_agent_provider_run(
    const sidecar::SidecarSupervisor& supervisor, ExternalAgentProviderId provider,
    std::string mode, std::string prompt, std::optional<std::string> project_id,
    std::optional<std::string> task_id);

std::expected<json::Value, std::string> get_external_agent_run_record(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id);

std::expected<json::Value, std::string> cancel_external_agent_provider_run(
    const sidecar::SidecarSupervisor& supervisor, const TaskOwnerRecovery& owners,
    std::string run_id, std::optional<bool> force_input_handoff);

// "?taskId=..&status=..&limit=.." from the filters that have something in them, or "".
std::string task_run_query(const std::optional<std::string>& task_id,
                           const std::optional<std::string>& status,
                           std::optional<std::uint32_t> limit);

std::expected<json::Value, std::string> list_project_task_runs(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    std::optional<std::string> task_id, std::optional<std::string> status,
    std::optional<std::uint32_t> limit);

std::expected<json::Value, std::string> enqueue_task_run(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id,
    std::optional<std::string> repair_run_id, std::optional<std::string> repair_worktree_id,
    std::optional<bool> fresh_workspace, std::optional<std::string> expected_recovery_version);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::external_agent_provider
