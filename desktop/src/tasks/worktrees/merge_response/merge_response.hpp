#pragma once

// The agent service's answer to a merge: merged, or blocked with what stopped it, each with the
// worktree as it now stands. It reaches the page only once the outcome agrees with the
// worktree's own states.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "tasks/worktrees/merge_response/worktree.hpp"

namespace caldermoss::task_worktrees::merge_response {

inline constexpr std::string_view kInconsistentMergeText =
    "Task worktree merge result is inconsistent.";

struct MergedWorktree {
  TaskWorktreeResponse worktree;
};

struct BlockedWorktree {
  TaskWorktreeResponse worktree;
  std::optional<std::string> integration_run_id;
  std::optional<std::string> integration_continuation_error;
};

// As read, before the outcome was checked against the worktree.
struct UncheckedTaskWorktreeMergeResponse {
  std::variant<MergedWorktree, BlockedWorktree> outcome;
};

// Only made by check_merge_response.
class TaskWorktreeMergeResponse {
 public:
  const std::variant<MergedWorktree, BlockedWorktree>& outcome() const { return outcome_; }

 private:
  friend std::expected<TaskWorktreeMergeResponse, std::string> check_merge_response(
      UncheckedTaskWorktreeMergeResponse unchecked);
  explicit TaskWorktreeMergeResponse(std::variant<MergedWorktree, BlockedWorktree> outcome)
      : outcome_(std::move(outcome)) {}

  std::variant<MergedWorktree, BlockedWorktree> outcome_;
};

// The reply object: `outcome` anywhere among its members, then the variant's fields; other
// members are skipped.
Read<UncheckedTaskWorktreeMergeResponse> read_merge_response(const json::Value& value);

// Merged: the worktree merged (or deleted and cleaned), its changes merged, no blocker and no
// repair. Blocked: its merge blocked with a blocker, and a repair offered exactly when the
// completion is not protected. Anything else is refused with kInconsistentMergeText.
std::expected<TaskWorktreeMergeResponse, std::string> check_merge_response(
    UncheckedTaskWorktreeMergeResponse unchecked);

// Both steps at once, for the reply reader: any failure is a read failure.
Read<TaskWorktreeMergeResponse> read_checked_merge_response(const json::Value& value);

// `outcome` first, then the worktree; a blocked outcome's integration members only when held.
json::Value to_json(const TaskWorktreeMergeResponse& response);

}  // namespace caldermoss::task_worktrees::merge_response
