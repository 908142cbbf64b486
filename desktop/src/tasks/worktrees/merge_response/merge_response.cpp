/*
 * Reads the reply to a merge in two steps: read_merge_response settles its shape, then
 * check_merge_response tests the outcome against the worktree's own states. The consistent
 * overload for the variant's alternative holds the rules for that outcome. Only the checked type
 * can be passed to to_json, so a contradictory reply cannot be written out by way of this code.
 */
#include "tasks/worktrees/merge_response/merge_response.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "tasks/worktrees/record_fields/record_fields.hpp"
#include "text/text.hpp"

namespace caldermoss::task_worktrees::merge_response {
namespace {

using record_fields::Fields;

constexpr std::array<std::string_view, 4> kNames = {"outcome", "worktree", "integrationRunId",
                                                    "integrationContinuationError"};

bool consistent(const MergedWorktree& merged) {
  const TaskWorktreeResponse& w = merged.worktree;
  // A deleted worktree counts as merged only when cleanup has finished; deleted with any other
  // cleanup state fails. With status merged, the cleanup state is not looked at.
  const bool gone = w.status == TaskWorktreeStatus::deleted &&
                    w.cleanup_state == TaskWorktreeCleanupState::cleaned;
  return (w.status == TaskWorktreeStatus::merged || gone) &&
         w.merge_apply_state == TaskWorktreeMergeApplyState::merged && !w.merge_blocker_code &&
         !w.repair_action;
}

bool consistent(const BlockedWorktree& blocked) {
  const TaskWorktreeResponse& w = blocked.worktree;
  // Neither status nor cleanup_state is tested for a blocked outcome; the apply state and the
  // blocker decide.
  if (w.merge_apply_state != TaskWorktreeMergeApplyState::blocked || !w.merge_blocker_code)
    return false;
  // A protected completion has nothing to repair; otherwise the page needs a repair to offer.
  if (w.completion_protected)
    return !w.repair_action;
  // A repair text of spaces alone trims to nothing and is refused like a missing one.
  return w.repair_action && !text::trim(*w.repair_action).empty();
}

}  // namespace

Read<UncheckedTaskWorktreeMergeResponse> read_merge_response(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::wrong_type, "expected an object", ""});
  }
  CALDERMOSS_TRY(f, Fields::of(value, kNames, ""));
  CALDERMOSS_TRY(outcome, f.text("outcome"));
  // Read before the outcome is judged, so with both a bad worktree and an unknown outcome the
  // worktree's failure is the one reported.
  CALDERMOSS_TRY(worktree, f.record("worktree", read_worktree));
  // The integration members are not read for a merged outcome, and MergedWorktree has no place for
  // them.
  if (outcome == "merged")
    return UncheckedTaskWorktreeMergeResponse{MergedWorktree{std::move(worktree)}};
  if (outcome != "blocked")
    return std::unexpected(json::ReadError::invalid("outcome", "not a known outcome"));
  BlockedWorktree blocked{std::move(worktree), {}, {}};
  CALDERMOSS_TRY_ASSIGN(blocked.integration_run_id, f.optional_text("integrationRunId"));
  CALDERMOSS_TRY_ASSIGN(blocked.integration_continuation_error,
                        f.optional_text("integrationContinuationError"));
  return UncheckedTaskWorktreeMergeResponse{std::move(blocked)};
}

std::expected<TaskWorktreeMergeResponse, std::string> check_merge_response(
    UncheckedTaskWorktreeMergeResponse unchecked) {
  // The visit picks the overload by the alternative held. It must come before the move below,
  // which empties the worktree it inspects.
  const bool ok =
      std::visit([](const auto& outcome) { return consistent(outcome); }, unchecked.outcome);
  if (!ok)
    return std::unexpected(std::string(kInconsistentMergeText));
  return TaskWorktreeMergeResponse(std::move(unchecked.outcome));
}

Read<TaskWorktreeMergeResponse> read_checked_merge_response(const json::Value& value) {
  CALDERMOSS_TRY(unchecked, read_merge_response(value));
  auto checked = check_merge_response(std::move(unchecked));
  // The path is empty because the contradiction lies between members of the reply, not in a single
  // one.
  if (!checked)
    return std::unexpected(json::ReadError::invalid("", checked.error()));
  return std::move(*checked);
}

json::Value to_json(const TaskWorktreeMergeResponse& response) {
  json::Value out = json::Value::object();
  if (const auto* merged = std::get_if<MergedWorktree>(&response.outcome())) {
    out["outcome"] = "merged";
    out["worktree"] = to_json(merged->worktree);
    return out;
  }
  // With two alternatives, not merged means blocked. A third one would make this get throw, so it
  // would need its own branch above.
  const auto& blocked = std::get<BlockedWorktree>(response.outcome());
  out["outcome"] = "blocked";
  out["worktree"] = to_json(blocked.worktree);
  // Left out when not held, unlike most optional worktree members, which are written as null.
  if (blocked.integration_run_id)
    out["integrationRunId"] = *blocked.integration_run_id;
  if (blocked.integration_continuation_error)
    out["integrationContinuationError"] = *blocked.integration_continuation_error;
  return out;
}

}  // namespace caldermoss::task_worktrees::merge_response
