/*
 * Converts the full worktree record between JSON and TaskWorktreeResponse. read_worktree takes the
 * members in turn, hands nested records to the readers for diffs, change sets, previews and
 * recovery, and stops at the first failure. It checks members one at a time; whether they agree
 * with each other is tested later by check_merge_response. to_json writes the record back, with
 * two treatments for missing values: some members become null, others are left out, and each
 * member has to keep the treatment it has here.
 */
#include "tasks/worktrees/merge_response/worktree.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "result/try.hpp"
#include "tasks/worktrees/record_fields/record_fields.hpp"

namespace caldermoss::task_worktrees::merge_response {
namespace {

using record_fields::Fields;
using record_fields::nullable;

// The size is written by hand. A name added without raising 30 does not compile, but a name
// removed without lowering it does, and leaves an empty name at the end of the array.
constexpr std::array<std::string_view, 30> kNames = {
    "worktreeId",
    "projectId",
    "taskId",
    "runId",
    "branchName",
    "baseRef",
    "displayPath",
    "status",
    "dirtySummary",
    "completionPolicy",
    "mergeApplyState",
    "cleanupState",
    "hostChangeSetId",
    "hostChangeSet",
    "targetWorkspaceDiff",
    "mergeBlockerCode",
    "repairAction",
    "completedWithoutFileChanges",
    "launchFailedBeforeProviderSpawn",
    "systemIntegration",
    "completionProtected",
    "completionRecovery",
    "completionDisposition",
    "integrationAttempted",
    "reviewCopy",
    "previewChanges",
    "createdAt",
    "updatedAt",
    "lastCheckedAt",
    "cleanedAt",
};

// For a record whose member must appear even when nothing is held. The null is wrapped in
// json::Value so that both arms of the conditional have the same type.
template <class T>
json::Value nullable_record(const std::optional<T>& record) {
  return record ? to_json(*record) : json::Value(nullptr);
}

}  // namespace

// Has the signature that Fields::record expects of a reader, so read_merge_response passes it by
// name for the worktree member. The path is handed on to Fields.
Read<TaskWorktreeResponse> read_worktree(const json::Value& value, const std::string& path) {
  using recovery_response::CompletionDisposition;
  CALDERMOSS_TRY(f, Fields::of(value, kNames, path));
  TaskWorktreeResponse w;
  CALDERMOSS_TRY_ASSIGN(w.worktree_id, f.text("worktreeId"));
  CALDERMOSS_TRY_ASSIGN(w.project_id, f.text("projectId"));
  CALDERMOSS_TRY_ASSIGN(w.task_id, f.text("taskId"));
  CALDERMOSS_TRY_ASSIGN(w.run_id, f.text("runId"));
  CALDERMOSS_TRY_ASSIGN(w.branch_name, f.optional_text("branchName"));
  CALDERMOSS_TRY_ASSIGN(w.base_ref, f.text("baseRef"));
  CALDERMOSS_TRY_ASSIGN(w.display_path, f.text("displayPath"));
  CALDERMOSS_TRY_ASSIGN(w.status, f.choice<TaskWorktreeStatus>("status"));
  CALDERMOSS_TRY_ASSIGN(w.dirty_summary,
                        f.record("dirtySummary", diff_response::read_diff_summary));
  CALDERMOSS_TRY_ASSIGN(w.completion_policy, f.choice<TaskCompletionPolicy>("completionPolicy"));
  CALDERMOSS_TRY_ASSIGN(w.merge_apply_state,
                        f.choice<TaskWorktreeMergeApplyState>("mergeApplyState"));
  CALDERMOSS_TRY_ASSIGN(w.cleanup_state, f.choice<TaskWorktreeCleanupState>("cleanupState"));
  CALDERMOSS_TRY_ASSIGN(w.host_change_set_id, f.optional_text("hostChangeSetId"));
  CALDERMOSS_TRY_ASSIGN(w.host_change_set,
                        f.optional_record("hostChangeSet", read_host_change_set));
  CALDERMOSS_TRY_ASSIGN(w.target_workspace_diff,
                        f.optional_record("targetWorkspaceDiff", read_target_workspace_diff));
  // Blocker and repair are both optional here, and neither is tested against mergeApplyState. A
  // blocked worktree without a blocker is read successfully and refused only by
  // check_merge_response.
  CALDERMOSS_TRY_ASSIGN(w.merge_blocker_code,
                        f.optional_choice<TaskWorktreeMergeBlockerCode>("mergeBlockerCode"));
  CALDERMOSS_TRY_ASSIGN(w.repair_action, f.optional_text("repairAction"));
  CALDERMOSS_TRY_ASSIGN(w.completed_without_file_changes, f.flag("completedWithoutFileChanges"));
  CALDERMOSS_TRY_ASSIGN(w.launch_failed_before_provider_spawn,
                        f.flag("launchFailedBeforeProviderSpawn"));
  // Falls back to false when the agent service does not send it. to_json writes the flag
  // regardless, so a member missing from the reply reaches the page as false.
  CALDERMOSS_TRY_ASSIGN(w.system_integration, f.flag_or("systemIntegration", false));
  // The fallback matters to the merge check: a blocked worktree that does not say it is protected
  // is treated as unprotected and must then carry a repair that is not blank.
  CALDERMOSS_TRY_ASSIGN(w.completion_protected, f.flag_or("completionProtected", false));
  CALDERMOSS_TRY_ASSIGN(
      w.completion_recovery,
      f.optional_record("completionRecovery", recovery_response::read_recovery_view));
  CALDERMOSS_TRY_ASSIGN(w.completion_disposition,
                        f.optional_choice<CompletionDisposition>("completionDisposition"));
  // Kept optional, where the two flags above fall back to false, so that not stated stays distinct
  // from a stated false.
  CALDERMOSS_TRY_ASSIGN(w.integration_attempted, f.optional_flag("integrationAttempted"));
  CALDERMOSS_TRY_ASSIGN(w.review_copy, f.optional_record("reviewCopy", read_review_copy));
  CALDERMOSS_TRY_ASSIGN(w.preview_changes, f.records("previewChanges", read_preview_change, true));
  CALDERMOSS_TRY_ASSIGN(w.created_at, f.text("createdAt"));
  CALDERMOSS_TRY_ASSIGN(w.updated_at, f.text("updatedAt"));
  CALDERMOSS_TRY_ASSIGN(w.last_checked_at, f.optional_text("lastCheckedAt"));
  CALDERMOSS_TRY_ASSIGN(w.cleaned_at, f.optional_text("cleanedAt"));
  return w;
}

json::Value to_json(const TaskWorktreeResponse& w) {
  using record_fields::choice_value;
  json::Value out = json::Value::object();
  out["worktreeId"] = w.worktree_id;
  out["projectId"] = w.project_id;
  out["taskId"] = w.task_id;
  out["runId"] = w.run_id;
  // Null when no branch is held, so the page finds the member either way. The same holds for the
  // other values written through nullable.
  out["branchName"] = nullable(w.branch_name);
  out["baseRef"] = w.base_ref;
  out["displayPath"] = w.display_path;
  out["status"] = choice_value(w.status);
  out["dirtySummary"] = diff_response::to_json(w.dirty_summary);
  out["completionPolicy"] = choice_value(w.completion_policy);
  out["mergeApplyState"] = choice_value(w.merge_apply_state);
  out["cleanupState"] = choice_value(w.cleanup_state);
  out["hostChangeSetId"] = nullable(w.host_change_set_id);
  out["hostChangeSet"] = nullable_record(w.host_change_set);
  // Left out when not held, where hostChangeSet just above is written as null. Code that reads the
  // output must allow for both forms.
  if (w.target_workspace_diff)
    out["targetWorkspaceDiff"] = to_json(*w.target_workspace_diff);
  out["mergeBlockerCode"] = nullable(w.merge_blocker_code);
  out["repairAction"] = nullable(w.repair_action);
  out["completedWithoutFileChanges"] = w.completed_without_file_changes;
  out["launchFailedBeforeProviderSpawn"] = w.launch_failed_before_provider_spawn;
  out["systemIntegration"] = w.system_integration;
  out["completionProtected"] = w.completion_protected;
  if (w.completion_recovery)
    out["completionRecovery"] = recovery_response::to_json(*w.completion_recovery);
  if (w.completion_disposition)
    out["completionDisposition"] = choice_value(*w.completion_disposition);
  // Tests whether a value is held, not whether it is true: a held false is still written, and only
  // an unstated value leaves the member out.
  if (w.integration_attempted)
    out["integrationAttempted"] = *w.integration_attempted;
  if (w.review_copy)
    out["reviewCopy"] = to_json(*w.review_copy);
  // An empty list writes no member at all, not []. With two changes held, the member is an array
  // of two objects in the order they were read.
  if (!w.preview_changes.empty()) {
    json::Value changes = json::Value::array();
    for (const auto& c : w.preview_changes)
      changes.push_back(to_json(c));
    out["previewChanges"] = std::move(changes);
  }
  out["createdAt"] = w.created_at;
  out["updatedAt"] = w.updated_at;
  // Back to null for missing values: a worktree not yet checked or cleaned still shows both time
  // members.
  out["lastCheckedAt"] = nullable(w.last_checked_at);
  out["cleanedAt"] = nullable(w.cleaned_at);
  return out;
}

}  // namespace caldermoss::task_worktrees::merge_response
