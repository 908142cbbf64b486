/*
 * Reads, checks and writes the state of a review's follow-up: its status, decision, task, run and
 * blocker. The reader fixes the shape and the enum names but keeps the status as plain text.
 * valid() then tests the status against the known list and checks how the fields fit together;
 * neither the reader nor the writer calls it.
 */
#include "project_imports/review_continuation/review_continuation.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "project_imports/types/records_json.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::review_continuation {
namespace {

using json::ReadError;
using json::Value;

constexpr std::array<std::string_view, 7> kStatuses{
    "not_required", "pending", "blocked", "claimed", "bound", "completed", "cancelled"};
constexpr std::string_view kRunPrefix = "task-run-";

std::expected<std::string, ReadError> text_of(const Value& v, std::string_view path) {
  return json::as_string(v, path);
}

}  // namespace

// Absent optional fields pass, so a record with a known status and no task, run or blocker is
// valid whatever its decision flags say.
bool ReviewContinuation::valid() const {
  bool known = false;
  for (std::string_view s : kStatuses)
    known = known || s == status;
  if (!known)
    return false;
  if (task_id && !safe_text::uuid(*task_id))
    return false;
  // A run id is the 9-character prefix followed by a 36-character UUID, 45 characters in all.
  // Length and prefix are tested first, so substr starts inside the text and sees the UUID alone.
  if (run_id && (run_id->size() != kRunPrefix.size() + 36 || !run_id->starts_with(kRunPrefix) ||
                 !safe_text::uuid(std::string_view(*run_id).substr(kRunPrefix.size()))))
    return false;
  if (blocker && !blocker->valid())
    return false;
  // A follow-up carried by a task has a settled decision.
  if (task_id && (decision_mutable || !decision_recorded))
    return false;
  return true;
}

std::expected<ReviewContinuation, ReadError> read_continuation(const Value& value,
                                                               std::string_view path) {
  CALDERMOSS_TRY(r,
                 json::ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  ReviewContinuation c;
  // Any string is accepted here; an unknown status is caught only by valid().
  CALDERMOSS_TRY_ASSIGN(c.status, r.string("status"));
  CALDERMOSS_TRY(decision, r.value("decision"));
  CALDERMOSS_TRY_ASSIGN(c.decision,
                        types::read_enum<FollowUpDecision>(*decision, r.member_path("decision")));
  // These fields may be null, and null becomes an empty optional. The writer gives null back for
  // an empty one, so the member names stay the same in both directions.
  CALDERMOSS_TRY_ASSIGN(c.task_id, types::required_nullable<std::string>(r, "taskId", text_of));
  CALDERMOSS_TRY_ASSIGN(c.run_id, types::required_nullable<std::string>(r, "runId", text_of));
  CALDERMOSS_TRY_ASSIGN(c.blocker, types::required_nullable<types::SafeError>(
                                       r, "blocker", [](const Value& v, std::string_view p) {
                                         return types::SafeErrorForm::read(v, p);
                                       }));
  CALDERMOSS_TRY_ASSIGN(c.decision_mutable, r.boolean("decisionMutable"));
  CALDERMOSS_TRY_ASSIGN(c.decision_recorded, r.boolean("decisionRecorded"));
  CALDERMOSS_TRY_ASSIGN(c.pm_handoff_status,
                        types::required_nullable<PmHandoffStatus>(
                            r, "pmHandoffStatus", [](const Value& v, std::string_view p) {
                              return types::read_enum<PmHandoffStatus>(v, p);
                            }));
  // Runs after all eight members have been asked for; a member added to the writer must also be
  // read above, or this reader would reject the writer's own output.
  CALDERMOSS_CHECK(r.finish());
  return c;
}

// Writes every member even when it has no value, unlike a form that leaves empty ones out. The
// content is not checked, so an unknown status is written as it stands.
void write_continuation(const ReviewContinuation& c, Value& out) {
  out = Value::object();
  out["status"] = c.status;
  out["decision"] = std::string(named_enum::to_string(c.decision));
  out["taskId"] = c.task_id ? Value(*c.task_id) : Value(nullptr);
  out["runId"] = c.run_id ? Value(*c.run_id) : Value(nullptr);
  types::NullableForm<types::SafeErrorForm>::write(c.blocker, out["blocker"]);
  out["decisionMutable"] = c.decision_mutable;
  out["decisionRecorded"] = c.decision_recorded;
  out["pmHandoffStatus"] = c.pm_handoff_status
                               ? Value(std::string(named_enum::to_string(*c.pm_handoff_status)))
                               : Value(nullptr);
}

}  // namespace caldermoss::project_imports::review_continuation
