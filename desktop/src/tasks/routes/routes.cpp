#include "tasks/routes/routes.hpp"

#include <fmt/format.h>

#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::tasks::routes {

namespace {

using sidecar::loopback_client::encode_component;

// Appends "name=value" with the right separator when the trimmed value is not empty.
class Query {
 public:
  explicit Query(std::string path) : path_(std::move(path)) {}

  void text(std::string_view name, const std::optional<std::string>& value) {
    if (!value)
      return;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty())
      return;
    raw(name, encode_component(trimmed));
  }
  void number(std::string_view name, std::optional<std::uint32_t> value) {
    if (value && *value != 0)
      raw(name, fmt::format("{}", *value));
  }
  std::string done() && { return std::move(path_); }

 private:
  void raw(std::string_view name, std::string_view encoded) {
    path_ += first_ ? '?' : '&';
    first_ = false;
    path_ += name;
    path_ += '=';
    path_ += encoded;
  }

  std::string path_;
  bool first_ = true;
};

std::string project_path(std::string_view project_id) {
  return "/projects/" + encode_component(project_id);
}

}  // namespace

std::string project_tasks_path(std::string_view project_id, const std::optional<std::string>& query,
                               const std::optional<std::string>& status) {
  Query q(project_path(project_id) + "/tasks");
  q.text("query", query);
  q.text("status", status);
  return std::move(q).done();
}

std::string task_path(std::string_view task_id, std::string_view action) {
  std::string path = "/tasks/" + encode_component(task_id);
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

std::string task_results_path(const TaskResultFilters& f) {
  Query q("/task-results");
  q.text("projectId", f.project_id);
  q.text("taskId", f.task_id);
  q.text("runId", f.run_id);
  q.text("resultId", f.result_id);
  q.text("deliverableId", f.deliverable_id);
  q.text("projectResourceId", f.project_resource_id);
  q.text("repoPath", f.repo_path);
  q.number("limit", f.limit);
  return std::move(q).done();
}

std::string project_execution_graph_path(std::string_view project_id,
                                         std::optional<std::uint32_t> max_nodes) {
  Query q(project_path(project_id) + "/execution-graph");
  q.number("maxNodes", max_nodes);
  return std::move(q).done();
}

std::string project_execution_plan_path(std::string_view project_id, std::string_view segment) {
  return project_path(project_id) + "/execution-plan/" + std::string(segment);
}

std::string project_execution_plan_task_path(std::string_view project_id, std::string_view task_id,
                                             std::string_view action) {
  return project_execution_plan_path(
      project_id, "tasks/" + encode_component(task_id) + "/" + std::string(action));
}

}  // namespace caldermoss::tasks::routes
