#pragma once

// What the agent service reports about a project's link to GitHub, read strictly and written
// back to the page, and the request that asks it to make a repository.
//
// The agent service owns the link; this side keeps nothing of it. Replies are read as objects:
// names matched exactly, unknown members skipped, a member given twice refused when the body is
// parsed, missing and null alike for optional members. Enumerations match case included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::github_link::github {

inline constexpr std::string_view kInvalidProjectIdText = "Invalid project id.";

template <class T>
using Read = std::expected<T, json::ReadError>;

enum class GithubProjectMode : std::uint8_t { pending, local, connected, legacy_remote, imported };
inline constexpr auto kGithubProjectModeNames = named_enum::name_table<GithubProjectMode::imported>(
    {"pending", "local", "connected", "legacy_remote", "imported"});
constexpr const auto& enum_names(GithubProjectMode) {
  return kGithubProjectModeNames;
}

enum class GithubSyncState : std::uint8_t { idle, pending, synced, failed, blocked };
inline constexpr auto kGithubSyncStateNames = named_enum::name_table<GithubSyncState::blocked>(
    {"idle", "pending", "synced", "failed", "blocked"});
constexpr const auto& enum_names(GithubSyncState) {
  return kGithubSyncStateNames;
}

enum class GithubOperationState : std::uint8_t { creating, uncertain, failed, connected };
inline constexpr auto kGithubOperationStateNames =
    named_enum::name_table<GithubOperationState::connected>(
        {"creating", "uncertain", "failed", "connected"});
constexpr const auto& enum_names(GithubOperationState) {
  return kGithubOperationStateNames;
}

enum class GithubVisibility : std::uint8_t { private_repository, public_repository };
inline constexpr auto kGithubVisibilityNames =
    named_enum::name_table<GithubVisibility::public_repository>({"private", "public"});
constexpr const auto& enum_names(GithubVisibility) {
  return kGithubVisibilityNames;
}

struct GithubImportedPublishingStatus {
  std::string state;  // free text of the agent service
  std::string import_ref;
  std::optional<std::string> base_branch;
  bool can_authorize = false;
};

struct GithubProjectStatus {
  std::string project_id;
  std::string project_name;
  GithubProjectMode mode = GithubProjectMode::pending;
  std::optional<std::string> owner;
  std::optional<std::string> repository;
  // As reported; never opened: the repository page is rebuilt from owner and repository.
  std::optional<std::string> url;
  std::optional<GithubVisibility> visibility;
  std::optional<std::string> local_head;
  std::optional<std::string> pushed_head;
  GithubSyncState sync_state = GithubSyncState::idle;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> repair_message;
  std::optional<std::string> operation_id;
  std::optional<GithubOperationState> operation_state;
  // The last two are left out of the page's record when absent, not written as null.
  std::optional<std::string> bootstrap_state;
  std::optional<GithubImportedPublishingStatus> imported_publishing;
};

// The command argument `request`; owner and repository go on exactly as the page sent them.
struct GithubRepositoryRequest {
  std::string owner;
  std::string repository;
  GithubVisibility visibility = GithubVisibility::private_repository;

  static std::expected<GithubRepositoryRequest, std::string> from_json_arg(
      const json::Value& value);
};

struct GithubRepositoryOperation {
  std::string operation_id;
  GithubOperationState state = GithubOperationState::creating;
  GithubProjectStatus status;
};

struct PendingGithubProjects {
  std::vector<GithubProjectStatus> projects;  // every entry passed on, whatever its mode
};

Read<GithubProjectStatus> read_project_status(const json::Value& value);
Read<GithubRepositoryOperation> read_repository_operation(const json::Value& value);
Read<PendingGithubProjects> read_pending_projects(const json::Value& value);

json::Value to_json(const GithubImportedPublishingStatus& status);
json::Value to_json(const GithubProjectStatus& status);
json::Value to_json(const GithubRepositoryRequest& request);
json::Value to_json(const GithubRepositoryOperation& operation);
json::Value to_json(const PendingGithubProjects& pending);

// ---- route paths ----

// Project, task and sign-in session ids: not empty, ASCII letters, digits and "-" only, any
// length. Such an id needs no escaping, yet it still goes through the one path-segment encoder.
std::optional<std::string> path_segment(std::string_view id);

// "/projects/<id>/github", or "Invalid project id." before anything is sent.
std::expected<std::string, std::string> project_path(std::string_view project_id);

}  // namespace caldermoss::github_link::github
