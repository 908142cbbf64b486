/*
 * Turns the follow-up record into JSON and back through one table of fields, so reading and
 * writing share the same names and kinds. Reading settles the members and their types, while the
 * forms of the ids and the rules between members are left to valid(). Reading does not call
 * valid(), so a caller has to run it on what it has read.
 */
#include "imports/review_continuation/review_continuation.hpp"

#include <array>

#include "imports/types/records_json.hpp"
#include "json/record.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::review_continuation {
namespace {

using json::ReadError;
using json::Value;

constexpr std::array<std::string_view, 7> kStatuses{
    "not_required", "pending", "blocked", "claimed", "bound", "completed", "cancelled"};
// A run id is this prefix of 9 characters and a UUID text of 36, so 45 characters in all.
constexpr std::string_view kRunPrefix = "task-run-";

namespace record = json::record;
using record::nullable;
using record::required;

// Read with the strict reader's wording.
constexpr auto kContinuation = record::fields<ReviewContinuation>(
    record::Options{.array_form = false, .located = true},
    required<record::Text>("status", &ReviewContinuation::status),
    required<record::Name<FollowUpDecision, "not one of the accepted names">>(
        "decision", &ReviewContinuation::decision),
    nullable<record::Text>("taskId", &ReviewContinuation::task_id),
    nullable<record::Text>("runId", &ReviewContinuation::run_id),
    nullable<record::Via<types::SafeErrorForm>>("blocker", &ReviewContinuation::blocker),
    required<record::Bool>("decisionMutable", &ReviewContinuation::decision_mutable),
    required<record::Bool>("decisionRecorded", &ReviewContinuation::decision_recorded),
    nullable<record::Name<PmHandoffStatus, "not one of the accepted names">>(
        "pmHandoffStatus", &ReviewContinuation::pm_handoff_status));

}  // namespace

bool ReviewContinuation::valid() const {
  bool known = false;
  // The words are compared exactly, letter case included. A default-constructed record has an
  // empty status and so is not valid.
  for (std::string_view s : kStatuses)
    known = known || s == status;
  if (!known)
    return false;
  if (task_id && !safe_text::uuid(*task_id))
    return false;
  // The tests run from left to right, so by the time substr cuts at 9 the text is known to be 45
  // characters long and to begin with the prefix.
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
  return record::read_at(kContinuation, value, path);
}

void write_continuation(const ReviewContinuation& continuation, Value& out) {
  record::write(kContinuation, continuation, out);
}

}  // namespace caldermoss::imports::review_continuation
