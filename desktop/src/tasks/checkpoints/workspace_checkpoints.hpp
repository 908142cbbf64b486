#pragma once

// Checkpoints of a project's workspace, which the agent service takes before a task runs: open
// one for a run, complete it, read it by id or by run. What a checkpoint holds and which
// statuses it accepts are the agent service's; replies are passed on as they came.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/worktrees/forwarding/forwarding.hpp"

namespace caldermoss::workspace_checkpoints {

using task_worktrees::forwarding::Metadata;
using task_worktrees::forwarding::Segment;

// {runId, taskId?, metadata}
json::Value create_checkpoint_request(std::string run_id, std::optional<std::string> task_id,
                                      Metadata metadata);
// {status?, metadata}
json::Value complete_checkpoint_request(std::optional<std::string> status, Metadata metadata);

std::expected<json::Value, std::string> create_workspace_checkpoint(
    Segment project_id, std::string run_id, std::optional<std::string> task_id, Metadata metadata,
    const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> complete_workspace_checkpoint(
    Segment checkpoint_id, std::optional<std::string> status, Metadata metadata,
    const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> get_workspace_checkpoint(
    Segment checkpoint_id, const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> get_workspace_checkpoint_for_run(
    std::string run_id, const sidecar::SidecarSupervisor& supervisor);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::workspace_checkpoints
