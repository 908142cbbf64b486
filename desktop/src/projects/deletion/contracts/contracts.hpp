#pragma once

// The records of project and task removals as the agent service sends them and as the page gets
// them. Reading is strict (an unknown or repeated member, a wrong type, a count past 32 bits or an
// unknown name fails the whole record); writing keeps the declared member order and leaves out
// what the page is not meant to see when it is empty.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::deletion::contracts {

inline constexpr std::string_view kStoredValuesPendingText =
    "Stored project values still need cleanup. Restart Caldermoss or try again.";

enum class RemovalKind : std::uint8_t { project, task };
inline constexpr auto kRemovalKindNames =
    named_enum::name_table<RemovalKind::task>({"project", "task"});
constexpr const auto& enum_names(RemovalKind) {
  return kRemovalKindNames;
}

// What happens to a removed project's own folder.
enum class FolderChoice : std::uint8_t { keep, delete_ };
inline constexpr auto kFolderChoiceNames =
    named_enum::name_table<FolderChoice::delete_>({"keep", "delete"});
constexpr const auto& enum_names(FolderChoice) {
  return kFolderChoiceNames;
}

enum class RemovalState : std::uint8_t { stopping, cleaned, attention };
inline constexpr auto kRemovalStateNames =
    named_enum::name_table<RemovalState::attention>({"stopping", "cleaned", "attention"});
constexpr const auto& enum_names(RemovalState) {
  return kRemovalStateNames;
}

enum class SavedWorkspaceChangeRisk : std::uint8_t { none, detected, possible };
inline constexpr auto kSavedWorkspaceChangeRiskNames =
    named_enum::name_table<SavedWorkspaceChangeRisk::possible>({"none", "detected", "possible"});
constexpr const auto& enum_names(SavedWorkspaceChangeRisk) {
  return kSavedWorkspaceChangeRiskNames;
}

// What removing one project or task would touch.
struct RemovalTarget {
  RemovalKind entityKind = RemovalKind::project;
  std::string entityId;
  std::string projectId;
  std::string title;
  std::uint32_t taskCount = 0;
  std::uint32_t activeRunCount = 0;
  std::uint32_t savedWorkspaceCount = 0;
  std::optional<SavedWorkspaceChangeRisk> savedWorkspaceChangeRisk;
  std::optional<std::string> projectFolderToken;

  bool operator==(const RemovalTarget&) const = default;
};

// The agent service's record of one removal.
struct RemovalReceipt {
  RemovalKind entityKind = RemovalKind::project;
  std::string entityId;
  std::string projectId;
  std::string title;
  std::uint32_t taskCount = 0;
  std::uint32_t activeRunCount = 0;
  std::uint32_t savedWorkspaceCount = 0;
  std::optional<SavedWorkspaceChangeRisk> savedWorkspaceChangeRisk;
  std::string removalId;
  RemovalState state = RemovalState::stopping;
  std::string message;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> acknowledgedAt;
  std::optional<bool> deleteProjectFiles;
  std::optional<bool> folderDecisionRequired;
  bool retryable = true;

  bool operator==(const RemovalReceipt&) const = default;
};

struct DeleteProjectTaskResult {
  std::string taskId;
  bool deleted = false;
  std::string message;
  RemovalReceipt receipt;

  bool operator==(const DeleteProjectTaskResult&) const = default;
};

struct ProjectDeletionOperationResult {
  std::string projectId;
  std::string projectName;
  bool deleted = false;
  std::string message;
  RemovalReceipt receipt;

  bool operator==(const ProjectDeletionOperationResult&) const = default;
};

struct RevealRemovalFilesResult {
  bool opened = false;

  bool operator==(const RevealRemovalFilesResult&) const = default;
};

// Readers over one parsed reply value.
std::expected<RemovalTarget, json::ReadError> read_target(const json::Value& value);
std::expected<RemovalReceipt, json::ReadError> read_receipt(const json::Value& value);
std::expected<std::vector<RemovalReceipt>, json::ReadError> read_receipts(const json::Value& value);
std::expected<DeleteProjectTaskResult, json::ReadError> read_task_deletion(
    const json::Value& value);
std::expected<ProjectDeletionOperationResult, json::ReadError> read_project_deletion(
    const json::Value& value);
std::expected<RevealRemovalFilesResult, json::ReadError> read_reveal(const json::Value& value);

// The forms the page gets.
json::Value to_json(const RemovalTarget& target);
json::Value to_json(const RemovalReceipt& receipt);
json::Value to_json(const std::vector<RemovalReceipt>& receipts);
json::Value to_json(const DeleteProjectTaskResult& result);
json::Value to_json(const ProjectDeletionOperationResult& result);
json::Value to_json(const RevealRemovalFilesResult& result);

// Whether a stored receipt still deserves a notice, and in which form: acknowledged ones and
// finished task removals are dropped; a finished project removal is only finished once its stored
// values are gone, which the agent service cannot know, so it is shown as needing attention.
std::optional<RemovalReceipt> pending_notice(RemovalReceipt receipt);

}  // namespace caldermoss::deletion::contracts
