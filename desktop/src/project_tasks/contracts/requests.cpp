/*
 * Builds the JSON bodies of task requests from typed records, and reads back one of them, the
 * unreserved retry. The bodies keep "not given" apart from "given as null or empty": an unset
 * optional leaves its member out, while a set one is written whatever it holds.
 */
#include <array>
#include <nlohmann/json.hpp>

#include "project_tasks/contracts/contracts.hpp"
#include "project_tasks/contracts/writing.hpp"
#include "result/try.hpp"

namespace caldermoss::project_tasks::contracts {

namespace {

// Two levels of absence: unset text adds no member, while set text goes through or_null, so an
// explicit null can still be sent.
void put_nullable(json::Value& out, std::string_view name, const NullableText& text) {
  if (text)
    out[std::string(name)] = writing::or_null(*text);
}

}  // namespace

json::Value to_json(const TaskMutationRequest& q) {
  json::Value out = json::Value::object();
  if (q.title)
    out["title"] = *q.title;
  if (q.stage_id)
    out["stageId"] = *q.stage_id;
  put_nullable(out, "description", q.description);
  if (q.status)
    out["status"] = writing::name(*q.status);
  if (q.complexity)
    out["complexity"] = writing::name(*q.complexity);
  if (q.assigned_agent_type)
    out["assignedAgentType"] = *q.assigned_agent_type;
  if (q.requirements)
    out["requirements"] = writing::list(*q.requirements);
  // A set but empty list is written as [], which differs from leaving the member out.
  if (q.tags)
    out["tags"] = *q.tags;
  if (q.blocker_task_ids)
    out["blockerTaskIds"] = *q.blocker_task_ids;
  put_nullable(out, "cancellationReason", q.cancellation_reason);
  return out;
}

json::Value to_json(const CancelTaskRequest& request) {
  json::Value out = json::Value::object();
  out["cancellationReason"] = writing::or_null(request.cancellation_reason);
  return out;
}

json::Value to_json(const TaskDependenciesRequest& request) {
  json::Value out = json::Value::object();
  if (request.input_task_ids)
    out["inputTaskIds"] = *request.input_task_ids;
  // Both lists are written even when empty, unlike inputTaskIds.
  out["blockerTaskIds"] = request.blocker_task_ids;
  out["blockedTaskIds"] = request.blocked_task_ids;
  return out;
}

std::expected<UnreservedPlanTaskRetry, json::ReadError> read_unreserved_retry(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  UnreservedPlanTaskRetry retry;
  CALDERMOSS_TRY_ASSIGN(retry.expected_plan_run_id, r.string("expectedPlanRunId"));
  CALDERMOSS_TRY_ASSIGN(retry.expected_attempt, r.u64("expectedAttempt"));
  // The member has to be present and null. Leaving it out fails here, and a value such as "r1"
  // fails below with invalid_value.
  CALDERMOSS_TRY(run, r.value("expectedRunId"));
  if (!run->is_null()) {
    return std::unexpected(json::ReadError{json::ReadErrorKind::invalid_value,
                                           "an unreserved retry names no run", "expectedRunId"});
  }
  return retry;
}

json::Value to_json(const UnreservedPlanTaskRetry& retry) {
  json::Value out = json::Value::object();
  out["expectedPlanRunId"] = retry.expected_plan_run_id;
  out["expectedAttempt"] = retry.expected_attempt;
  out["expectedRunId"] = nullptr;
  return out;
}

json::Value to_json(const ResumeExecutionPlanTaskRequest& request) {
  // Starting from object() makes a request with neither field set come out as {}; a
  // default-constructed value would be null.
  json::Value out = json::Value::object();
  if (request.expected_run_id)
    out["expectedRunId"] = *request.expected_run_id;
  if (request.retry)
    out["retry"] = to_json(*request.retry);
  return out;
}

}  // namespace caldermoss::project_tasks::contracts
