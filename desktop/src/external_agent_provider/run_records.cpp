/*
 * Converts local run records between the sidecar's JSON and typed records, singly or as a list.
 * Reading ignores unknown members and stops at the first bad one; writing puts out every known
 * member, with null where there is no value. Parts such as the agent bundle, the artifacts and the
 * metadata stay as raw JSON and pass through without their shape being checked here. The round
 * trip is not exact, because one status name is replaced while reading.
 */
#include "external_agent_provider/run_records.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::external_agent_provider {

namespace wire = json::members;
namespace {

using wire::name;
using wire::or_null;

// Takes a member of any JSON type, treating absent and null as no value. The value is copied, so
// the record does not depend on the document it was read from.
std::optional<json::Value> optional_any(json::ObjectReader& r, std::string_view member) {
  const json::Value* v = r.optional_value(member);
  if (v == nullptr || v->is_null())
    return std::nullopt;
  return *v;
}

// Accepts one name beyond those of the enumeration: "continued" is read as succeeded. When such a
// record is written again its status is the name of succeeded, so the original word is lost. Any
// other unknown name is an error that carries the path of the member.
std::expected<AgentRunStatus, json::ReadError> read_status(json::ObjectReader& r) {
  CALDERMOSS_TRY(text, r.string("status"));
  if (text == "continued")
    return AgentRunStatus::succeeded;
  if (auto status = named_enum::from_string<AgentRunStatus>(text))
    return *status;
  return std::unexpected(json::ReadError::invalid(r.member_path("status"), "unknown name"));
}

// The run id, agent bundle, provider, status and artifacts go through the required reads; the
// remaining members may be missing. A new optional member needs a line here and one in to_json,
// since nothing else carries it across.
std::expected<LocalRunRecord, json::ReadError> read_record(json::ObjectReader& r) {
  LocalRunRecord x;
  CALDERMOSS_TRY_ASSIGN(x.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(x.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(x.task_id, r.optional_string("taskId"));
  CALDERMOSS_TRY(bundle, r.value("agentBundle"));
  x.agent_bundle = *bundle;
  CALDERMOSS_TRY_ASSIGN(x.provider, wire::read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(x.model_id, r.optional_string("modelId"));
  CALDERMOSS_TRY_ASSIGN(x.reasoning_effort, r.optional_string("reasoningEffort"));
  CALDERMOSS_TRY_ASSIGN(x.status, read_status(r));
  CALDERMOSS_TRY(artifacts, r.array("artifacts"));
  // Elements are copied as they are and in their order, with no check on their type.
  for (std::size_t i = 0; i < artifacts.size(); ++i)
    x.artifacts.push_back(artifacts[i]);
  CALDERMOSS_TRY_ASSIGN(x.execution_profile, r.optional_string("executionProfile"));
  CALDERMOSS_TRY_ASSIGN(x.workspace_grant_id, r.optional_string("workspaceGrantId"));
  CALDERMOSS_TRY_ASSIGN(x.worktree_id, r.optional_string("worktreeId"));
  CALDERMOSS_TRY_ASSIGN(x.checkpoint_id, r.optional_string("checkpointId"));
  CALDERMOSS_TRY_ASSIGN(x.checkpoint_state, r.optional_string("checkpointState"));
  CALDERMOSS_TRY_ASSIGN(x.plan_run_id, r.optional_string("planRunId"));
  // No error check is needed, because optional_any accepts whatever it finds. The same holds for
  // metadata below.
  x.hitl_continuation = optional_any(r, "hitlContinuation");
  CALDERMOSS_TRY_ASSIGN(x.queue_phase, r.optional_string("queuePhase"));
  CALDERMOSS_TRY_ASSIGN(x.completion_phase, r.optional_string("completionPhase"));
  x.metadata = optional_any(r, "metadata");
  CALDERMOSS_TRY_ASSIGN(x.started_at, r.optional_string("startedAt"));
  CALDERMOSS_TRY_ASSIGN(x.completed_at, r.optional_string("completedAt"));
  CALDERMOSS_TRY_ASSIGN(x.failure_reason, r.optional_string("failureReason"));
  CALDERMOSS_TRY_ASSIGN(x.created_at, r.optional_string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(x.updated_at, r.optional_string("updatedAt"));
  return x;
}

}  // namespace

std::expected<LocalRunRecord, json::ReadError> read_run_record(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  return read_record(r);
}

// Expects an object with the list under "runs", not a bare array. One unreadable record fails the
// whole list, and the records already read are dropped.
std::expected<std::vector<LocalRunRecord>, json::ReadError> read_run_list(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(items, r.array("runs"));
  std::vector<LocalRunRecord> runs;
  runs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    CALDERMOSS_TRY(item, items.object(i));
    CALDERMOSS_TRY(record, read_record(item));
    runs.push_back(std::move(record));
  }
  return runs;
}

// Every member is written even without a value, so a reader of the result can count on all the
// names being there. For example, a record read without taskId is written with "taskId": null.
json::Value to_json(const LocalRunRecord& x) {
  json::Value out = json::Value::object();
  out["runId"] = x.run_id;
  out["projectId"] = or_null(x.project_id);
  out["taskId"] = or_null(x.task_id);
  out["agentBundle"] = x.agent_bundle;
  out["provider"] = name(x.provider);
  out["modelId"] = or_null(x.model_id);
  out["reasoningEffort"] = or_null(x.reasoning_effort);
  out["status"] = name(x.status);
  // Created as an array so that a run without artifacts gives [] and not null.
  json::Value artifacts = json::Value::array();
  for (const auto& a : x.artifacts)
    artifacts.push_back(a);
  out["artifacts"] = std::move(artifacts);
  out["executionProfile"] = or_null(x.execution_profile);
  out["workspaceGrantId"] = or_null(x.workspace_grant_id);
  out["worktreeId"] = or_null(x.worktree_id);
  out["checkpointId"] = or_null(x.checkpoint_id);
  out["checkpointState"] = or_null(x.checkpoint_state);
  out["planRunId"] = or_null(x.plan_run_id);
  // The raw JSON is written back unchanged; null stands for both an absent member and one that was
  // null when read.
  out["hitlContinuation"] = x.hitl_continuation.value_or(json::Value(nullptr));
  out["queuePhase"] = or_null(x.queue_phase);
  out["completionPhase"] = or_null(x.completion_phase);
  out["metadata"] = x.metadata.value_or(json::Value(nullptr));
  out["startedAt"] = or_null(x.started_at);
  out["completedAt"] = or_null(x.completed_at);
  out["failureReason"] = or_null(x.failure_reason);
  out["createdAt"] = or_null(x.created_at);
  out["updatedAt"] = or_null(x.updated_at);
  return out;
}

// Wraps the list in the same object that read_run_list expects, so no runs gives {"runs": []}.
json::Value to_json(const std::vector<LocalRunRecord>& runs) {
  json::Value list = json::Value::array();
  for (const auto& run : runs)
    list.push_back(to_json(run));
  json::Value out = json::Value::object();
  out["runs"] = std::move(list);
  return out;
}

}  // namespace caldermoss::external_agent_provider
