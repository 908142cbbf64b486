/*
 * Converts a git diff summary between JSON and typed records, in both directions.
 * read_diff_summary is the outer reader and passes the counts and file readers to Fields as
 * callbacks, each getting a path that locates its value. The first member that cannot be read ends
 * the whole read with its error, so no partly filled record is returned. The writers rebuild the
 * same member names, and the counts share one pair of tables for reading and writing.
 */
#include "tasks/worktrees/diff_response/diff_response.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "tasks/worktrees/record_fields/record_fields.hpp"

namespace caldermoss::task_worktrees::diff_response {
namespace {

using record_fields::Fields;
using record_fields::nullable;

// Paired by index with kCountMembers: entry 5 is "untracked" here and the `untracked` member
// there. Both tables must change together and in the same order.
constexpr std::array<std::string_view, 9> kCountNames = {"changed", "added",     "modified",
                                                         "deleted", "renamed",   "untracked",
                                                         "binary",  "generated", "total"};

constexpr std::array<std::string_view, 9> kChangeNames = {
    "path", "previousPath", "status",   "staged",          "unstaged",
    "mode", "previousMode", "objectId", "previousObjectId"};

constexpr std::array<std::string_view, 4> kSummaryNames = {"clean", "fileCounts", "files",
                                                           "truncated"};

// This table's length is taken from its initialisers and is not checked against kCountNames, whose
// size bounds the loops. One entry too few would make them read past its end; two swapped entries
// would exchange counts silently, as all have the same type.
std::uint64_t WorkspaceGitFileCounts::*const kCountMembers[] = {
    &WorkspaceGitFileCounts::changed,  &WorkspaceGitFileCounts::added,
    &WorkspaceGitFileCounts::modified, &WorkspaceGitFileCounts::deleted,
    &WorkspaceGitFileCounts::renamed,  &WorkspaceGitFileCounts::untracked,
    &WorkspaceGitFileCounts::binary,   &WorkspaceGitFileCounts::generated,
    &WorkspaceGitFileCounts::total};

}  // namespace

Read<WorkspaceGitFileCounts> read_file_counts(const json::Value& value, const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kCountNames, path));
  WorkspaceGitFileCounts counts;
  // Each pass reads the count named at i into the member at i, stopping at the first that fails.
  for (std::size_t i = 0; i < kCountNames.size(); ++i)
    CALDERMOSS_TRY_ASSIGN(counts.*kCountMembers[i], f.count(kCountNames[i]));
  return counts;
}

// The previous path, both modes and both object ids may be missing from a change; path, status and
// the two flags are read as required values.
Read<WorkspaceGitFileChange> read_file_change(const json::Value& value, const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kChangeNames, path));
  WorkspaceGitFileChange c;
  CALDERMOSS_TRY_ASSIGN(c.path, f.text("path"));
  CALDERMOSS_TRY_ASSIGN(c.previous_path, f.optional_text("previousPath"));
  CALDERMOSS_TRY_ASSIGN(c.status, f.choice<WorkspaceGitChangeStatus>("status"));
  CALDERMOSS_TRY_ASSIGN(c.staged, f.flag("staged"));
  CALDERMOSS_TRY_ASSIGN(c.unstaged, f.flag("unstaged"));
  CALDERMOSS_TRY_ASSIGN(c.mode, f.optional_text("mode"));
  CALDERMOSS_TRY_ASSIGN(c.previous_mode, f.optional_text("previousMode"));
  CALDERMOSS_TRY_ASSIGN(c.object_id, f.optional_text("objectId"));
  CALDERMOSS_TRY_ASSIGN(c.previous_object_id, f.optional_text("previousObjectId"));
  return c;
}

Read<WorkspaceGitDiffSummary> read_diff_summary(const json::Value& value, const std::string& path) {
  CALDERMOSS_TRY(f, Fields::of(value, kSummaryNames, path));
  WorkspaceGitDiffSummary s;
  CALDERMOSS_TRY_ASSIGN(s.clean, f.flag("clean"));
  // Nested values go through their own readers, so a single bad file entry or count fails the
  // whole summary.
  CALDERMOSS_TRY_ASSIGN(s.file_counts, f.record("fileCounts", read_file_counts));
  CALDERMOSS_TRY_ASSIGN(s.files, f.records("files", read_file_change));
  CALDERMOSS_TRY_ASSIGN(s.truncated, f.flag("truncated"));
  return s;
}

// Looping over the same tables as read_file_counts keeps the written names and the read names from
// drifting apart.
json::Value to_json(const WorkspaceGitFileCounts& counts) {
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < kCountNames.size(); ++i)
    out[std::string(kCountNames[i])] = counts.*kCountMembers[i];
  return out;
}

json::Value to_json(const WorkspaceGitFileChange& c) {
  json::Value out = json::Value::object();
  out["path"] = c.path;
  // Optional members are written even when they have no value, so the page gets the same nine
  // names for each change.
  out["previousPath"] = nullable(c.previous_path);
  out["status"] = record_fields::choice_value(c.status);
  out["staged"] = c.staged;
  out["unstaged"] = c.unstaged;
  out["mode"] = nullable(c.mode);
  out["previousMode"] = nullable(c.previous_mode);
  out["objectId"] = nullable(c.object_id);
  out["previousObjectId"] = nullable(c.previous_object_id);
  return out;
}

json::Value to_json(const WorkspaceGitDiffSummary& s) {
  json::Value out = json::Value::object();
  out["clean"] = s.clean;
  out["fileCounts"] = to_json(s.file_counts);
  // Starting from an explicit array matters when there are no files: a default JSON value would go
  // out as null, this one as [].
  json::Value files = json::Value::array();
  for (const auto& c : s.files)
    files.push_back(to_json(c));
  out["files"] = std::move(files);
  out["truncated"] = s.truncated;
  return out;
}

}  // namespace caldermoss::task_worktrees::diff_response
