/*
 * Turns run records between JSON and `LocalRunRecord`, one at a time or as a list under "runs". A
 * single table describes a record for reading and writing, and the list table nests it, so a field
 * added there takes effect in both forms. Status goes through its own converter because it accepts
 * one word more than it writes.
 */
#include "providers/external/run_records.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::external_agent_provider {

namespace {

namespace record = json::record;
using record::Any;
using record::Text;

// "continued" is an older agent service's word for a run that succeeded.
struct RunStatus {
  using type = AgentRunStatus;
  // The older word is tested before the name table, which does not hold it. So "continued" gives
  // `succeeded`, "failed" gives `failed`, and an unlisted word such as "done" is an error at
  // `path`, not a default.
  static std::expected<AgentRunStatus, json::ReadError> read(const json::Value& v,
                                                             std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    if (text == "continued")
      return AgentRunStatus::succeeded;
    if (auto status = named_enum::from_string<AgentRunStatus>(text))
      return *status;
    return std::unexpected(json::ReadError::invalid(std::string(path), "unknown name"));
  }
  // Writes from the name table, so a run read as "continued" leaves as "succeeded" and the older
  // word goes no further.
  static void write(AgentRunStatus status, json::Value& out) {
    out = std::string(named_enum::to_string(status));
  }
};

// Unknown members are skipped and so not written back: a new member needs a field and a table
// entry to get through.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using R = LocalRunRecord;
// The required entries go to plain fields and the `or_null` ones to optionals; keep the two in
// step. `Any` entries stay as raw JSON without a check of their inner shape.
constexpr auto kRun = record::fields<R>(
    kForm, record::required<Text>("runId", &R::run_id),
    record::or_null<Text>("projectId", &R::project_id),
    record::or_null<Text>("taskId", &R::task_id),
    record::required<Any>("agentBundle", &R::agent_bundle),
    record::required<record::Name<ExternalAgentProviderId>>("provider", &R::provider),
    record::or_null<Text>("modelId", &R::model_id),
    record::or_null<Text>("reasoningEffort", &R::reasoning_effort),
    record::required<RunStatus>("status", &R::status),
    record::required<record::List<Any>>("artifacts", &R::artifacts),
    record::or_null<Text>("executionProfile", &R::execution_profile),
    record::or_null<Text>("workspaceGrantId", &R::workspace_grant_id),
    record::or_null<Text>("worktreeId", &R::worktree_id),
    record::or_null<Text>("checkpointId", &R::checkpoint_id),
    record::or_null<Text>("checkpointState", &R::checkpoint_state),
    record::or_null<Text>("planRunId", &R::plan_run_id),
    record::or_null<Any>("hitlContinuation", &R::hitl_continuation),
    record::or_null<Text>("queuePhase", &R::queue_phase),
    record::or_null<Text>("completionPhase", &R::completion_phase),
    record::or_null<Any>("metadata", &R::metadata),
    record::or_null<Text>("startedAt", &R::started_at),
    record::or_null<Text>("completedAt", &R::completed_at),
    record::or_null<Text>("failureReason", &R::failure_reason),
    record::or_null<Text>("createdAt", &R::created_at),
    record::or_null<Text>("updatedAt", &R::updated_at));

// Exists so that the "runs" wrapper can be read and written by a table like any other record.
struct RunList {
  std::vector<LocalRunRecord> runs;
};
constexpr auto kRunList = record::fields<RunList>(
    kForm, record::required<record::List<record::Of<kRun>>>("runs", &RunList::runs));

}  // namespace

std::expected<LocalRunRecord, json::ReadError> read_run_record(const json::Value& value) {
  return record::read(kRun, value);
}

std::expected<std::vector<LocalRunRecord>, json::ReadError> read_run_list(
    const json::Value& value) {
  CALDERMOSS_TRY(list, record::read(kRunList, value));
  return std::move(list.runs);
}

json::Value to_json(const LocalRunRecord& run) {
  return record::write(kRun, run);
}

// Answers an object with the member "runs", the same form `read_run_list` takes, and not a bare
// array. The runs are copied into the temporary wrapper.
json::Value to_json(const std::vector<LocalRunRecord>& runs) {
  return record::write(kRunList, RunList{runs});
}

}  // namespace caldermoss::external_agent_provider
