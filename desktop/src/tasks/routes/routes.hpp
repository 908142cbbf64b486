#pragma once

// The agent-service paths of the task interface. Identifiers are encoded as one path segment and
// otherwise left as given; optional query texts are trimmed and left out when blank.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::tasks::routes {

// "/projects/<id>/tasks", then `query` and `status` when not blank.
std::string project_tasks_path(std::string_view project_id, const std::optional<std::string>& query,
                               const std::optional<std::string>& status);

// "/tasks/<id>" and, when `action` is not empty, "/" and the action as it stands.
std::string task_path(std::string_view task_id, std::string_view action = {});

struct TaskResultFilters {
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> run_id;
  std::optional<std::string> result_id;
  std::optional<std::string> deliverable_id;
  std::optional<std::string> project_resource_id;
  std::optional<std::string> repo_path;
  std::optional<std::uint32_t> limit;  // 0 counts as not given
};
// "/task-results" with the filters that are not blank, then the limit.
std::string task_results_path(const TaskResultFilters& filters);

// "/projects/<id>/execution-graph", with "?maxNodes=N" for a limit other than 0.
std::string project_execution_graph_path(std::string_view project_id,
                                         std::optional<std::uint32_t> max_nodes);

// "/projects/<id>/execution-plan/<segment>".
std::string project_execution_plan_path(std::string_view project_id, std::string_view segment);
// "/projects/<id>/execution-plan/tasks/<task>/<action>".
std::string project_execution_plan_task_path(std::string_view project_id, std::string_view task_id,
                                             std::string_view action);

}  // namespace caldermoss::tasks::routes
