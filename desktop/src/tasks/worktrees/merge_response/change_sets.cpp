/*
 * Reads four records of a task's change from JSON into plain structs and writes them back under
 * the same member names. Each reader hands its name list to Fields, then fills the struct member
 * by member and returns the first failure, so a half-filled struct never gets out. The change set
 * is the one record whose shape differs: four of its members are nested one-member objects, which
 * the reader flattens into fields and to_json wraps again through lone.
 */
#include "tasks/worktrees/merge_response/change_sets.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "result/try.hpp"
#include "tasks/worktrees/record_fields/record_fields.hpp"

namespace caldermoss::task_worktrees::merge_response {
namespace {

using record_fields::Fields;
using record_fields::nullable;
using record_fields::Unknown;

// The spellings here are repeated by hand in the reader and in to_json, and the compiler does not
// compare them. A renamed member has to change in all three places.
constexpr std::array<std::string_view, 5> kChangeSetNames = {
    "runId", "sourceWorkspace", "targetProject", "fileCounts", "evidenceSummary"};
constexpr std::array<std::string_view, 1> kHeadRef = {"headRef"};
constexpr std::array<std::string_view, 1> kBranchName = {"branchName"};
constexpr std::array<std::string_view, 1> kTotal = {"total"};
constexpr std::array<std::string_view, 1> kQaPassed = {"qaPassed"};
constexpr std::array<std::string_view, 6> kPreviewNames = {"previewId", "slug",       "displayName",
                                                           "kind",      "changeType", "status"};
constexpr std::array<std::string_view, 5> kReviewCopyNames = {"files", "additions", "deletions",
                                                              "partial", "savedAt"};
constexpr std::array<std::string_view, 3> kTargetDiffNames = {"fileCount", "files", "truncated"};

// The one-member records of a change set.
Read<std::optional<std::string>> lone_text(const json::Value& value, const std::string& path,
                                           const std::array<std::string_view, 1>& name) {
  // The same one-element array gives both the names handed to Fields and the name looked up, so
  // the two cannot drift apart.
  CALDERMOSS_TRY(f, Fields::of(value, name, path));
  return f.optional_text(name[0]);
}

// The inverse of the flattening in read_host_change_set: lone("total", 7) gives {"total": 7}. The
// member is written even when the value is null.
json::Value lone(std::string_view name, json::Value value) {
  json::Value out = json::Value::object();
  out[std::string(name)] = std::move(value);
  return out;
}

}  // namespace

Read<TaskHostChangeSetResponse> read_host_change_set(const json::Value& value,
                                                     const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kChangeSetNames, path));
  TaskHostChangeSetResponse c;
  CALDERMOSS_TRY_ASSIGN(c.run_id, f.text("runId"));
  // An absent headRef is not a failure; it leaves source_head_ref empty. The lambda is there to
  // bind the member name, since record calls its reader with just a value and a path.
  CALDERMOSS_TRY_ASSIGN(c.source_head_ref,
                        f.record("sourceWorkspace", [](const json::Value& v, const std::string& p) {
                          return lone_text(v, p, kHeadRef);
                        }));
  CALDERMOSS_TRY_ASSIGN(c.target_branch_name,
                        f.record("targetProject", [](const json::Value& v, const std::string& p) {
                          return lone_text(v, p, kBranchName);
                        }));
  // Only the total is kept from fileCounts. The return type is spelled out because the early
  // return inside the macro and the final return need not have the same type, which deduction
  // would demand.
  CALDERMOSS_TRY_ASSIGN(
      c.file_total,
      f.record("fileCounts", [](const json::Value& v, const std::string& p) -> Read<std::uint64_t> {
        CALDERMOSS_TRY(counts, Fields::of(v, kTotal, p));
        return counts.count("total");
      }));
  // Three results are possible: passed, failed, or no value held. Code using qa_passed must test
  // for a value first, or a missing verdict would be taken for a failed one.
  CALDERMOSS_TRY_ASSIGN(
      c.qa_passed,
      f.record("evidenceSummary",
               [](const json::Value& v, const std::string& p) -> Read<std::optional<bool>> {
                 CALDERMOSS_TRY(evidence, Fields::of(v, kQaPassed, p));
                 return evidence.optional_flag("qaPassed");
               }));
  return c;
}

Read<TaskPreviewChangeResponse> read_preview_change(const json::Value& value,
                                                    const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kPreviewNames, path));
  TaskPreviewChangeResponse c;
  CALDERMOSS_TRY_ASSIGN(c.preview_id, f.optional_text("previewId"));
  CALDERMOSS_TRY_ASSIGN(c.slug, f.text("slug"));
  CALDERMOSS_TRY_ASSIGN(c.display_name, f.text("displayName"));
  // The three choices go through their enums' name tables, so a new kind, change type or status
  // needs its enumerator and its name added in the header before it can be read here.
  CALDERMOSS_TRY_ASSIGN(c.kind, f.choice<ProjectPreviewKind>("kind"));
  CALDERMOSS_TRY_ASSIGN(c.change_type, f.choice<TaskPreviewChangeType>("changeType"));
  CALDERMOSS_TRY_ASSIGN(c.status, f.choice<TaskPreviewChangeStatus>("status"));
  return c;
}

Read<TaskReviewCopySummary> read_review_copy(const json::Value& value, const std::string& path) {
  // The other readers here leave out this last argument; passing Unknown::refuse makes this record
  // the strict one, so a new member must be added to kReviewCopyNames before the agent service may
  // send it.
  CALDERMOSS_TRY(f, Fields::of(value, kReviewCopyNames, path, Unknown::refuse));
  TaskReviewCopySummary c;
  CALDERMOSS_TRY_ASSIGN(c.files, f.count("files"));
  CALDERMOSS_TRY_ASSIGN(c.additions, f.count("additions"));
  CALDERMOSS_TRY_ASSIGN(c.deletions, f.count("deletions"));
  CALDERMOSS_TRY_ASSIGN(c.partial, f.flag("partial"));
  CALDERMOSS_TRY_ASSIGN(c.saved_at, f.text("savedAt"));
  return c;
}

Read<TaskTargetWorkspaceDiffResponse> read_target_workspace_diff(const json::Value& value,
                                                                 const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kTargetDiffNames, path));
  TaskTargetWorkspaceDiffResponse d;
  // The count and the list are read independently and not compared. A fileCount of 12 with three
  // paths is accepted as it stands.
  CALDERMOSS_TRY_ASSIGN(d.file_count, f.count("fileCount"));
  CALDERMOSS_TRY_ASSIGN(d.files, f.texts("files"));
  CALDERMOSS_TRY_ASSIGN(d.truncated, f.flag("truncated"));
  return d;
}

json::Value to_json(const TaskHostChangeSetResponse& c) {
  json::Value out = json::Value::object();
  out["runId"] = c.run_id;
  // Rebuilds the nesting that the reader removed. With no head ref held, the page gets {"headRef":
  // null} inside sourceWorkspace, not a null sourceWorkspace.
  out["sourceWorkspace"] = lone("headRef", nullable(c.source_head_ref));
  out["targetProject"] = lone("branchName", nullable(c.target_branch_name));
  out["fileCounts"] = lone("total", json::Value(c.file_total));
  out["evidenceSummary"] = lone("qaPassed", nullable(c.qa_passed));
  return out;
}

json::Value to_json(const TaskPreviewChangeResponse& c) {
  json::Value out = json::Value::object();
  out["previewId"] = nullable(c.preview_id);
  out["slug"] = c.slug;
  out["displayName"] = c.display_name;
  out["kind"] = record_fields::choice_value(c.kind);
  out["changeType"] = record_fields::choice_value(c.change_type);
  out["status"] = record_fields::choice_value(c.status);
  return out;
}

json::Value to_json(const TaskReviewCopySummary& c) {
  json::Value out = json::Value::object();
  out["files"] = c.files;
  out["additions"] = c.additions;
  out["deletions"] = c.deletions;
  out["partial"] = c.partial;
  out["savedAt"] = c.saved_at;
  return out;
}

json::Value to_json(const TaskTargetWorkspaceDiffResponse& d) {
  json::Value out = json::Value::object();
  // Written from the stored count, not from the length of files, which would lose the real number
  // when fewer paths are listed.
  out["fileCount"] = d.file_count;
  out["files"] = d.files;
  out["truncated"] = d.truncated;
  return out;
}

}  // namespace caldermoss::task_worktrees::merge_response
