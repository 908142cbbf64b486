#include <nlohmann/json.hpp>

#include "tasks/contracts/contracts.hpp"
#include "tasks/contracts/writing.hpp"

namespace caldermoss::tasks::contracts {

namespace {

namespace record = json::record;
using record::absent_or;
using record::Enum;
using record::Nullable;
using record::optional;
using record::Text;
using record::Texts;

constexpr record::Options kBody{.array_form = false, .located = true};

using Requirements = record::List<record::Calls<&read_task_requirement>>;

// Each member is sent only when it changes; a text set to null clears it.
using M = TaskMutationRequest;
constexpr auto kMutation = record::fields<M>(
    kBody, optional<Text>("title", &M::title), optional<Text>("stageId", &M::stage_id),
    absent_or<Nullable<Text>>("description", &M::description),
    optional<Enum<TaskStatus>>("status", &M::status),
    optional<Enum<TaskComplexity>>("complexity", &M::complexity),
    optional<Text>("assignedAgentType", &M::assigned_agent_type),
    optional<Requirements>("requirements", &M::requirements), optional<Texts>("tags", &M::tags),
    optional<Texts>("blockerTaskIds", &M::blocker_task_ids),
    absent_or<Nullable<Text>>("cancellationReason", &M::cancellation_reason));

constexpr auto kCancel = record::fields<CancelTaskRequest>(
    kBody, record::or_null<Text>("cancellationReason", &CancelTaskRequest::cancellation_reason));

using D = TaskDependenciesRequest;
constexpr auto kDependencies =
    record::fields<D>(kBody, optional<Texts>("inputTaskIds", &D::input_task_ids),
                      record::required<Texts>("blockerTaskIds", &D::blocker_task_ids),
                      record::required<Texts>("blockedTaskIds", &D::blocked_task_ids));

// Present and null: the attempt never got a run.
struct NoRun {
  using type = std::nullptr_t;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (!v.is_null()) {
      return std::unexpected(json::ReadError{json::ReadErrorKind::invalid_value,
                                             "an unreserved retry names no run",
                                             std::string(path)});
    }
    return nullptr;
  }
  static void write(type, json::Value& out) { out = nullptr; }
};

using U = UnreservedPlanTaskRetry;
constexpr auto kRetry = record::fields<U>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<Text>("expectedPlanRunId", &U::expected_plan_run_id),
    record::required<record::U64>("expectedAttempt", &U::expected_attempt),
    record::required<NoRun>("expectedRunId", &U::expected_run_id));

using R = ResumeExecutionPlanTaskRequest;
constexpr auto kResume =
    record::fields<R>(kBody, optional<Text>("expectedRunId", &R::expected_run_id),
                      optional<record::Of<kRetry>>("retry", &R::retry));

}  // namespace

json::Value to_json(const TaskMutationRequest& request) {
  return record::write(kMutation, request);
}

json::Value to_json(const CancelTaskRequest& request) {
  return record::write(kCancel, request);
}

json::Value to_json(const TaskDependenciesRequest& request) {
  return record::write(kDependencies, request);
}

std::expected<UnreservedPlanTaskRetry, json::ReadError> read_unreserved_retry(
    const json::Value& value) {
  return record::read(kRetry, value);
}

json::Value to_json(const UnreservedPlanTaskRetry& retry) {
  return record::write(kRetry, retry);
}

json::Value to_json(const ResumeExecutionPlanTaskRequest& request) {
  return record::write(kResume, request);
}

}  // namespace caldermoss::tasks::contracts
