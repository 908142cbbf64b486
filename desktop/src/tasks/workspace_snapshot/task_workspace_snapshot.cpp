/*
 * Serves two read-only project commands by turning their arguments into a route and forwarding one
 * GET through the supervisor. The snapshot command builds its route in snapshot_path, which drops
 * filters that have no content; the readiness command has a fixed route below the project. The
 * binding table ties both to the names the page calls.
 */
#include "tasks/workspace_snapshot/task_workspace_snapshot.hpp"

#include <array>
#include <utility>
#include <vector>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "text/text.hpp"

namespace caldermoss::task_workspace_snapshot {

namespace forwarding = task_worktrees::forwarding;

std::string snapshot_path(const Segment& project_id, const std::optional<std::string>& query,
                          const std::optional<std::string>& status,
                          const std::optional<std::string>& recovery_entity_id) {
  std::vector<std::pair<std::string_view, std::string_view>> parts;
  // The pairs hold pointers to the caller's optionals, so `*value` is the optional and `**value`
  // its text. No filter text is copied while the list is built.
  for (const auto& [name, value] : {std::pair{"query", &query}, std::pair{"status", &status},
                                    std::pair{"recoveryEntityId", &recovery_entity_id}}) {
    if (!*value)
      continue;
    // With query " fix " and status "  ", only query=fix is kept. The view points into the
    // caller's string, which outlives the call.
    const std::string_view trimmed = text::trim(**value);
    if (!trimmed.empty())
      parts.emplace_back(name, trimmed);
  }
  return "/projects/" + project_id.encoded + "/task-workspace-snapshot" + forwarding::query(parts);
}

std::expected<json::Value, std::string> get_project_task_workspace_snapshot(
    Segment project_id, std::optional<std::string> query, std::optional<std::string> status,
    std::optional<std::string> recovery_entity_id, const sidecar::SidecarSupervisor& supervisor) {
  return forwarding::get(supervisor, snapshot_path(project_id, query, status, recovery_entity_id));
}

std::expected<json::Value, std::string> get_project_workspace_git_readiness(
    Segment project_id, const sidecar::SidecarSupervisor& supervisor) {
  return forwarding::get(supervisor,
                         "/projects/" + project_id.encoded + "/workspace/git-readiness");
}

namespace {

using command_binding::bind;

// Argument names stand in the order of the handler's parameters; the trailing supervisor is not a
// page argument and gets no name.
constexpr std::array kBindings{
    bind<&get_project_task_workspace_snapshot>(
        "get_project_task_workspace_snapshot",
        {"projectId", "query", "status", "recoveryEntityId"}),
    bind<&get_project_workspace_git_readiness>("get_project_workspace_git_readiness",
                                               {"projectId"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::task_workspace_snapshot
