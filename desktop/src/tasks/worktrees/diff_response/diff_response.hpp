#pragma once

// What is uncommitted in a task's worktree, as the agent service counted and listed it. The
// application carries these records to the page and computes nothing from them: counts, list
// length and paths are the agent service's.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::task_worktrees::diff_response {

template <class T>
using Read = std::expected<T, json::ReadError>;

enum class WorkspaceGitChangeStatus : std::uint8_t { modified, added, deleted, renamed, untracked };
inline constexpr auto kWorkspaceGitChangeStatusNames =
    named_enum::name_table<WorkspaceGitChangeStatus::untracked>(
        {"modified", "added", "deleted", "renamed", "untracked"});
constexpr const auto& enum_names(WorkspaceGitChangeStatus) {
  return kWorkspaceGitChangeStatusNames;
}

struct WorkspaceGitFileCounts {
  std::uint64_t changed = 0;
  std::uint64_t added = 0;
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  std::uint64_t renamed = 0;
  std::uint64_t untracked = 0;
  std::uint64_t binary = 0;
  std::uint64_t generated = 0;
  std::uint64_t total = 0;
};

struct WorkspaceGitFileChange {
  std::string path;
  std::optional<std::string> previous_path;
  WorkspaceGitChangeStatus status = WorkspaceGitChangeStatus::modified;
  bool staged = false;
  bool unstaged = false;
  std::optional<std::string> mode;
  std::optional<std::string> previous_mode;
  std::optional<std::string> object_id;
  std::optional<std::string> previous_object_id;
};

struct WorkspaceGitDiffSummary {
  bool clean = true;
  WorkspaceGitFileCounts file_counts;
  std::vector<WorkspaceGitFileChange> files;
  bool truncated = false;
};

Read<WorkspaceGitFileCounts> read_file_counts(const json::Value& value, const std::string& path);
Read<WorkspaceGitFileChange> read_file_change(const json::Value& value, const std::string& path);
Read<WorkspaceGitDiffSummary> read_diff_summary(const json::Value& value, const std::string& path);

// Every member every time, absent texts as null.
json::Value to_json(const WorkspaceGitFileCounts& counts);
json::Value to_json(const WorkspaceGitFileChange& change);
json::Value to_json(const WorkspaceGitDiffSummary& summary);

}  // namespace caldermoss::task_worktrees::diff_response
