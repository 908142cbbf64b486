#pragma once

// A task's publication as a branch and a pull request. The agent service publishes, retries and
// cleans up; this side reads the record, asks for a retry, and opens the pull request only after
// the saved address was checked against the project's repository, both read afresh.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::github_link::task_publications {

inline constexpr std::string_view kInvalidTaskIdText = "Invalid task id.";
inline constexpr std::string_view kCouldNotLoadPullRequestText =
    "Could not load the saved GitHub pull request.";
inline constexpr std::string_view kNoPullRequestSavedText =
    "No GitHub pull request is saved for this task.";
inline constexpr std::string_view kCouldNotOpenPullRequestText =
    "Could not open the pull request in your default browser.";

struct GithubTaskPublication {
  std::string project_id;
  std::string task_id;
  std::string branch;
  std::string commit_sha;
  std::string state;  // the agent service's word, passed on unchecked
  std::optional<std::string> pr_url;
  std::optional<std::string> repair_message;
  bool qa_accepted = false;
  std::optional<std::string> cleanup_state;
  std::optional<std::string> cleanup_message;
};

std::expected<GithubTaskPublication, json::ReadError> read_task_publication(
    const json::Value& value);
// null: the task has no publication.
std::expected<std::optional<GithubTaskPublication>, json::ReadError> read_optional_publication(
    const json::Value& value);
json::Value to_json(const GithubTaskPublication& publication);

// "/projects/<project>/github/tasks/<task>"; the project id is judged first.
std::expected<std::string, std::string> task_publication_path(std::string_view project_id,
                                                              std::string_view task_id);

// The publication, or null when there is none.
std::expected<json::Value, std::string> get_github_task_publication(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id);
std::expected<GithubTaskPublication, std::string> retry_github_task_publication(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id);
// Null once the browser was asked to open the pull request; the page never sees the address.
std::expected<json::Value, std::string> open_github_task_pull_request(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string project_id,
    std::string task_id, std::optional<std::string> expected_url);

}  // namespace caldermoss::github_link::task_publications
