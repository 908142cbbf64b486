/*
 * Turns command arguments into a request to the agent service and its reply into JSON or an error
 * text. A handler takes its path from the route builders and its body, if it has one, from a
 * contract struct or a small JSON value. Task, graph and stage replies go through typed(), which
 * reads them into a record and writes that record out again; results, capacity and plan-run
 * replies go straight through the plain get and post helpers. Handlers keep no state between
 * calls, apart from constant null bodies.
 */
#include "tasks/commands/commands.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "tasks/contracts/contracts.hpp"
#include "tasks/plan_stages/plan_stages.hpp"
#include "tasks/routes/routes.hpp"

namespace caldermoss::tasks::commands {

namespace {

namespace http = sidecar::supervisor_http;
using contracts::TaskMutationRequest;
using http::Method;

// One exchange whose reply is read by `read` and written back in its fixed form.
template <class F>
Result typed(const SidecarSupervisor& s, Method method, const std::string& path,
             const json::Value* body, F&& read) {
  using Record = typename std::invoke_result_t<F, const json::Value&>::value_type;
  // Record is deduced from the reader's return type, so the reader alone decides which record is
  // expected and callers never name it.
  auto record = http::request_json<Record>(s, method, path, body, std::forward<F>(read));
  if (!record) {
    // Without a deadline an exchange cannot elapse.
    if (auto* text = std::get_if<std::string>(&record.error()))
      return std::unexpected(std::move(*text));
    // The error is a variant, while Result carries only text. The alternative that is not a string
    // is therefore replaced by the client's general transport error.
    return std::unexpected(sidecar::loopback_client::request_transport_error());
  }
  // The overload is found through the record's type. A new typed reply needs both a reader and a
  // to_json for the record it yields.
  return to_json(*record);
}

// Shared by the commands whose reply is a single task. A null body pointer means the request has
// none, as when a task is fetched.
Result task_reply(const SidecarSupervisor& s, Method method, const std::string& path,
                  const json::Value* body) {
  // The lambda is needed because read_task_record has a second, defaulted parameter. Default
  // arguments are lost when a function is passed as a value, so typed() could not call it with the
  // JSON value alone.
  return typed(s, method, path, body,
               [](const json::Value& v) { return contracts::read_task_record(v); });
}

// Copies the optional task fields shared by create and update. The title is left to the callers,
// since create demands one and update does not.
void fill(TaskMutationRequest& request, TaskFields fields) {
  // The request's description has two optional levels. Assigning an empty optional text would fill
  // the outer one and turn "not set" into "set to null", so the assignment happens only when there
  // is a value.
  if (fields.description)
    request.description = std::move(fields.description);
  request.status = fields.status;
  request.complexity = fields.complexity;
  request.assigned_agent_type = std::move(fields.assigned_agent_type);
  request.requirements = std::move(fields.requirements);
  request.tags = std::move(fields.tags);
  request.blocker_task_ids = std::move(fields.blocker_task_ids);
  // Guarded for the same reason as the description: cancellation_reason is also a NullableText.
  if (fields.cancellation_reason)
    request.cancellation_reason = std::move(fields.cancellation_reason);
  request.stage_id = std::move(fields.stage_id);
}

// Posts to one of the plan's action paths. The segment picks the action, and the body is JSON null
// because these actions take no arguments beyond the project id.
Result plan_run(const SidecarSupervisor& s, const std::string& project_id,
                std::string_view segment) {
  static const json::Value kNull = nullptr;
  return http::post_sidecar_json(s, routes::project_execution_plan_path(project_id, segment),
                                 kNull);
}

}  // namespace

Result get_project_tasks(const SidecarSupervisor& s, std::string project_id,
                         std::optional<std::string> query, std::optional<std::string> status) {
  return typed(s, Method::get, routes::project_tasks_path(project_id, query, status), nullptr,
               contracts::read_task_list);
}

Result get_project_task(const SidecarSupervisor& s, std::string task_id) {
  return task_reply(s, Method::get, routes::task_path(task_id), nullptr);
}

// The title is a plain string here, so it is set in every create request. The path builder is the
// one used for listing, called with neither query nor status.
Result create_project_task(const SidecarSupervisor& s, std::string project_id, std::string title,
                           TaskFields fields) {
  TaskMutationRequest request;
  request.title = std::move(title);
  fill(request, std::move(fields));
  const json::Value body = to_json(request);
  return task_reply(s, Method::post, routes::project_tasks_path(project_id, {}, {}), &body);
}

// A title that is not given stays unset in the request, and a missing clear_description counts as
// false.
Result update_project_task(const SidecarSupervisor& s, std::string task_id,
                           std::optional<std::string> title, std::optional<bool> clear_description,
                           TaskFields fields) {
  TaskMutationRequest request;
  request.title = std::move(title);
  const bool clear = clear_description.value_or(false);
  fill(request, std::move(fields));
  // Runs after fill() so that clearing wins: with clear_description true and description "new
  // text", the request ends up holding null. The explicit empty optional text matters, because
  // assigning std::nullopt would reset the outer level and mean "not set".
  if (clear)
    request.description = std::optional<std::string>{};
  const json::Value body = to_json(request);
  return task_reply(s, Method::patch, routes::task_path(task_id), &body);
}

Result cancel_project_task(const SidecarSupervisor& s, std::string task_id,
                           std::optional<std::string> cancellation_reason) {
  const json::Value body = to_json(contracts::CancelTaskRequest{std::move(cancellation_reason)});
  return task_reply(s, Method::post, routes::task_path(task_id, "cancel"), &body);
}

Result update_project_task_dependencies(const SidecarSupervisor& s, std::string task_id,
                                        std::vector<std::string> blocker_task_ids,
                                        std::vector<std::string> blocked_task_ids,
                                        std::optional<std::vector<std::string>> input_task_ids) {
  // The struct is filled by position, and its order differs from the parameters: inputs come
  // first, then blockers, then blocked tasks. The last two have the same type, so the compiler
  // would not notice a swap.
  const json::Value body = to_json(contracts::TaskDependenciesRequest{
      std::move(input_task_ids), std::move(blocker_task_ids), std::move(blocked_task_ids)});
  return task_reply(s, Method::put, routes::task_path(task_id, "dependencies"), &body);
}

Result list_task_results(const SidecarSupervisor& s, std::optional<std::string> project_id,
                         std::optional<std::string> task_id, std::optional<std::string> run_id,
                         std::optional<std::string> result_id,
                         std::optional<std::string> deliverable_id,
                         std::optional<std::string> project_resource_id,
                         std::optional<std::string> repo_path, std::optional<std::uint32_t> limit) {
  // Filled by position with seven optional texts in a row, so this order must match the members of
  // TaskResultFilters. A misplaced id would still compile.
  const routes::TaskResultFilters filters{std::move(project_id),     std::move(task_id),
                                          std::move(run_id),         std::move(result_id),
                                          std::move(deliverable_id), std::move(project_resource_id),
                                          std::move(repo_path),      limit};
  return http::get_sidecar_json(s, routes::task_results_path(filters));
}

Result get_task_execution_capacity(const SidecarSupervisor& s) {
  return http::get_sidecar_json(s, "/agent-providers/task-execution-capacity");
}

Result get_project_execution_graph(const SidecarSupervisor& s, std::string project_id,
                                   std::optional<std::uint32_t> max_nodes) {
  return typed(s, Method::get, routes::project_execution_graph_path(project_id, max_nodes), nullptr,
               contracts::read_execution_graph);
}

Result delete_project_plan_stage(const SidecarSupervisor& s, std::string project_id,
                                 std::string stage_id) {
  // Building this path can fail. The error then ends the command before a request is sent.
  CALDERMOSS_TRY(path, plan_stages::plan_stage_path(project_id, stage_id));
  return typed(s, Method::delete_, path, nullptr,
               [](const json::Value& v) { return plan_stages::read_plan_stages(v); });
}

// Reads from the same path that start_project_execution_plan_run posts to; only the method tells
// reading a run from starting one.
Result get_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id) {
  return http::get_sidecar_json(s, routes::project_execution_plan_path(project_id, "run"));
}

Result start_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id) {
  return plan_run(s, project_id, "run");
}

Result pause_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id) {
  return plan_run(s, project_id, "pause");
}

Result resume_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id) {
  return plan_run(s, project_id, "resume");
}

Result stop_project_execution_plan_run(const SidecarSupervisor& s, std::string project_id) {
  return plan_run(s, project_id, "stop");
}

Result pause_project_execution_plan_task(const SidecarSupervisor& s, std::string project_id,
                                         std::string task_id) {
  // The body is passed by reference to a JSON value. A static constant serves every call and is
  // initialised once.
  static const json::Value kNull = nullptr;
  return http::post_sidecar_json(
      s, routes::project_execution_plan_task_path(project_id, task_id, "pause"), kNull);
}

Result resume_project_execution_plan_task(const SidecarSupervisor& s, std::string project_id,
                                          std::string task_id,
                                          std::optional<std::string> expected_run_id,
                                          OptionalRetry retry) {
  // Both members are optional and are handed on independently. The retry arrives in a wrapper, so
  // its inner value is what goes into the request.
  const json::Value body = to_json(contracts::ResumeExecutionPlanTaskRequest{
      std::move(expected_run_id), std::move(retry.value)});
  return http::post_sidecar_json(
      s, routes::project_execution_plan_task_path(project_id, task_id, "resume"), body);
}

// One command covers two steps. Without a review id it fetches the additions; with one it posts
// that id to the same path, so an id of "r7" sends {"reviewId": "r7"}.
Result review_project_execution_plan_additions(const SidecarSupervisor& s, std::string project_id,
                                               std::optional<std::string> expected_review_id) {
  const std::string path = routes::project_execution_plan_path(project_id, "additions");
  // Tests for presence, not content: an empty string still counts as an id and takes the posting
  // branch.
  if (!expected_review_id)
    return http::get_sidecar_json(s, path);
  json::Value body = json::Value::object();
  body["reviewId"] = std::move(*expected_review_id);
  return http::post_sidecar_json(s, path, body);
}

}  // namespace caldermoss::tasks::commands
