#pragma once

// A project-wide view the agent service assembles: the task workspace snapshot (optionally
// narrowed by a search text, a task status and a recovery entity) and whether the workspace is
// ready for git work. Both replies are passed on as they came.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/worktrees/forwarding/forwarding.hpp"

namespace caldermoss::task_workspace_snapshot {

using task_worktrees::forwarding::Segment;

// The snapshot route; each filter trimmed, and left out when nothing is left of it.
std::string snapshot_path(const Segment& project_id, const std::optional<std::string>& query,
                          const std::optional<std::string>& status,
                          const std::optional<std::string>& recovery_entity_id);

std::expected<json::Value, std::string> get_project_task_workspace_snapshot(
    Segment project_id, std::optional<std::string> query, std::optional<std::string> status,
    std::optional<std::string> recovery_entity_id, const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> get_project_workspace_git_readiness(
    Segment project_id, const sidecar::SidecarSupervisor& supervisor);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::task_workspace_snapshot
