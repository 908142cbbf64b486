/*
 * Models one worktree record as a plain struct, with a scoped enum for each closed set of words it
 * can hold. Each enum is followed by a table of its wire names and an enum_names overload that
 * hands that table to the named_enum helpers, so text and value are converted without a switch per
 * type. The struct owns its strings and nested records and points at nothing in the JSON it came
 * from. read_worktree and to_json are the two directions between that JSON and the struct.
 */
#pragma once

// The agent service's description of one task worktree. The application reads it into this
// record only inside a merge reply; every other command passes worktrees on as they came.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "tasks/worktrees/diff_response/diff_response.hpp"
#include "tasks/worktrees/merge_response/change_sets.hpp"
#include "tasks/worktrees/recovery_response/recovery_response.hpp"

namespace caldermoss::task_worktrees::merge_response {

enum class TaskCompletionPolicy : std::uint8_t { auto_merge_after_qa, review_before_merge };
// Names stand in enumerator order and the template argument is the last enumerator. A value
// appended to the enum therefore needs its name at the end of the list and itself as the new
// argument.
inline constexpr auto kTaskCompletionPolicyNames =
    named_enum::name_table<TaskCompletionPolicy::review_before_merge>(
        {"auto_merge_after_qa", "review_before_merge"});
// The parameter is unnamed because only its type matters: it selects this overload for the enum
// among the others of the same name.
constexpr const auto& enum_names(TaskCompletionPolicy) {
  return kTaskCompletionPolicyNames;
}

enum class TaskWorktreeStatus : std::uint8_t {
  creating,
  ready,
  running,
  dirty,
  merged,
  failed,
  deleted,
};
inline constexpr auto kTaskWorktreeStatusNames =
    named_enum::name_table<TaskWorktreeStatus::deleted>(
        {"creating", "ready", "running", "dirty", "merged", "failed", "deleted"});
constexpr const auto& enum_names(TaskWorktreeStatus) {
  return kTaskWorktreeStatusNames;
}

// Words repeat between these enums but their numbers differ: failed is 5 in TaskWorktreeStatus, 6
// here and 8 in TaskWorktreeMergeApplyState. Convert by name, never by casting one enum to
// another.
enum class TaskWorktreeCleanupState : std::uint8_t {
  not_ready,
  retained,
  eligible,
  cleaning,
  cleaned,
  blocked_dirty,
  failed,
  parked,
};
inline constexpr auto kTaskWorktreeCleanupStateNames =
    named_enum::name_table<TaskWorktreeCleanupState::parked>({"not_ready", "retained", "eligible",
                                                              "cleaning", "cleaned",
                                                              "blocked_dirty", "failed", "parked"});
constexpr const auto& enum_names(TaskWorktreeCleanupState) {
  return kTaskWorktreeCleanupStateNames;
}

enum class TaskWorktreeMergeApplyState : std::uint8_t {
  not_ready,
  ready_for_auto_merge,
  waiting_for_human,
  blocked,
  merged,
  applied,
  discarded,
  parked,
  failed,
};
inline constexpr auto kTaskWorktreeMergeApplyStateNames =
    named_enum::name_table<TaskWorktreeMergeApplyState::failed>(
        {"not_ready", "ready_for_auto_merge", "waiting_for_human", "blocked", "merged", "applied",
         "discarded", "parked", "failed"});
constexpr const auto& enum_names(TaskWorktreeMergeApplyState) {
  return kTaskWorktreeMergeApplyStateNames;
}

enum class TaskWorktreeMergeBlockerCode : std::uint8_t {
  target_workspace_dirty,
  target_branch_changed,
  target_history_rewritten,
  target_git_operation_active,
  task_worktree_uncommitted,
  change_set_stale,
  merge_conflict,
  merge_failed,
};
inline constexpr auto kTaskWorktreeMergeBlockerCodeNames =
    named_enum::name_table<TaskWorktreeMergeBlockerCode::merge_failed>(
        {"target_workspace_dirty", "target_branch_changed", "target_history_rewritten",
         "target_git_operation_active", "task_worktree_uncommitted", "change_set_stale",
         "merge_conflict", "merge_failed"});
constexpr const auto& enum_names(TaskWorktreeMergeBlockerCode) {
  return kTaskWorktreeMergeBlockerCodeNames;
}

struct TaskWorktreeResponse {
  std::string worktree_id;
  std::string project_id;
  std::string task_id;
  std::string run_id;
  std::optional<std::string> branch_name;
  std::string base_ref;
  std::string display_path;
  // The initial values here and below only keep a default-constructed record well defined; they
  // are not evidence of what a reply said.
  TaskWorktreeStatus status = TaskWorktreeStatus::creating;
  diff_response::WorkspaceGitDiffSummary dirty_summary;
  // The initializer matters: review_before_merge is enumerator 1, so zero-initialization alone
  // would give auto_merge_after_qa.
  TaskCompletionPolicy completion_policy = TaskCompletionPolicy::review_before_merge;
  TaskWorktreeMergeApplyState merge_apply_state = TaskWorktreeMergeApplyState::not_ready;
  TaskWorktreeCleanupState cleanup_state = TaskWorktreeCleanupState::not_ready;
  // The id and the embedded change set are separate optionals, so the type allows one without the
  // other. Test host_change_set itself before dereferencing it.
  std::optional<std::string> host_change_set_id;
  std::optional<TaskHostChangeSetResponse> host_change_set;
  std::optional<TaskTargetWorkspaceDiffResponse> target_workspace_diff;
  std::optional<TaskWorktreeMergeBlockerCode> merge_blocker_code;
  std::optional<std::string> repair_action;
  // These four are plain bools and cannot express "not stated"; once the record exists, false is
  // all that can be seen.
  bool completed_without_file_changes = false;
  bool launch_failed_before_provider_spawn = false;
  bool system_integration = false;
  bool completion_protected = false;
  std::optional<recovery_response::TaskCompletionRecoveryView> completion_recovery;
  std::optional<recovery_response::CompletionDisposition> completion_disposition;
  std::optional<bool> integration_attempted;  // false and none differ
  std::optional<TaskReviewCopySummary> review_copy;
  std::vector<TaskPreviewChangeResponse> preview_changes;  // in the order received
  // Times are held as text and the type promises no format, so nothing here makes them comparable
  // as times.
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> cleaned_at;
};

// The value-and-path signature is the shape that Fields::record and Fields::records call, which
// lets a reader like this one be passed to them for a nested worktree.
Read<TaskWorktreeResponse> read_worktree(const json::Value& value, const std::string& path);
json::Value to_json(const TaskWorktreeResponse& worktree);

}  // namespace caldermoss::task_worktrees::merge_response
