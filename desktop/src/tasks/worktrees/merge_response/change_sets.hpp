#pragma once

// What a task changed and where that change is to land: its change set, the Preview settings it
// adds or changes, the saved review copy and the files in the project's own workspace that stand
// in its way. The agent service builds all four; the application checks their shape only and
// compares nothing across them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::task_worktrees::merge_response {

template <class T>
using Read = std::expected<T, json::ReadError>;

enum class ProjectPreviewKind : std::uint8_t { web, api, docs, admin, slides, db, worker, other };
inline constexpr auto kProjectPreviewKindNames = named_enum::name_table<ProjectPreviewKind::other>(
    {"web", "api", "docs", "admin", "slides", "db", "worker", "other"});
constexpr const auto& enum_names(ProjectPreviewKind) {
  return kProjectPreviewKindNames;
}

enum class TaskPreviewChangeType : std::uint8_t { create, update };
inline constexpr auto kTaskPreviewChangeTypeNames =
    named_enum::name_table<TaskPreviewChangeType::update>({"create", "update"});
constexpr const auto& enum_names(TaskPreviewChangeType) {
  return kTaskPreviewChangeTypeNames;
}

enum class TaskPreviewChangeStatus : std::uint8_t { proposed, applied, discarded };
inline constexpr auto kTaskPreviewChangeStatusNames =
    named_enum::name_table<TaskPreviewChangeStatus::discarded>(
        {"proposed", "applied", "discarded"});
constexpr const auto& enum_names(TaskPreviewChangeStatus) {
  return kTaskPreviewChangeStatusNames;
}

struct TaskHostChangeSetResponse {
  std::string run_id;
  std::optional<std::string> source_head_ref;     // sourceWorkspace.headRef
  std::optional<std::string> target_branch_name;  // targetProject.branchName
  std::uint64_t file_total = 0;                   // fileCounts.total
  std::optional<bool> qa_passed;                  // evidenceSummary.qaPassed: no verdict when none
};

struct TaskPreviewChangeResponse {
  std::optional<std::string> preview_id;
  std::string slug;
  std::string display_name;
  ProjectPreviewKind kind = ProjectPreviewKind::other;
  TaskPreviewChangeType change_type = TaskPreviewChangeType::create;
  TaskPreviewChangeStatus status = TaskPreviewChangeStatus::proposed;
};

struct TaskReviewCopySummary {
  std::uint64_t files = 0;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool partial = false;
  std::string saved_at;
};

struct TaskTargetWorkspaceDiffResponse {
  std::uint64_t file_count = 0;
  std::vector<std::string> files;  // may list fewer than file_count
  bool truncated = false;
};

Read<TaskHostChangeSetResponse> read_host_change_set(const json::Value& value,
                                                     const std::string& path);
Read<TaskPreviewChangeResponse> read_preview_change(const json::Value& value,
                                                    const std::string& path);
// Refuses members it does not know.
Read<TaskReviewCopySummary> read_review_copy(const json::Value& value, const std::string& path);
Read<TaskTargetWorkspaceDiffResponse> read_target_workspace_diff(const json::Value& value,
                                                                 const std::string& path);

// Absent values as null, never left out.
json::Value to_json(const TaskHostChangeSetResponse& change_set);
json::Value to_json(const TaskPreviewChangeResponse& change);
json::Value to_json(const TaskReviewCopySummary& copy);
json::Value to_json(const TaskTargetWorkspaceDiffResponse& diff);

}  // namespace caldermoss::task_worktrees::merge_response
