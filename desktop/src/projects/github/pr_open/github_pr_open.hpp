#pragma once

// The only GitHub addresses that reach the browser: a linked project's repository page, rebuilt
// from its owner and name, and a task's saved pull-request address, its scheme, host and path
// checked against the project it belongs to. Pure functions over records already read; a
// refusal is the sentence the page shows.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "projects/github/records/records.hpp"

namespace caldermoss::github_link::github_pr_open {

// GitHub's web interface, in lower case.
inline constexpr std::string_view kGithubWebHost = "github.com";

inline constexpr std::string_view kNoVerifiedRepositoryText =
    "A verified GitHub repository is not available for this project.";
inline constexpr std::string_view kNoVerifiedPullRequestText =
    "A verified GitHub pull request is not available for this task.";
inline constexpr std::string_view kPullRequestChangedText =
    "This task\u2019s GitHub pull request changed. Refresh GitHub status and try again.";

// 1 to 39 letters, digits and "-", neither first nor last a "-".
bool valid_owner(std::string_view text);
// 1 to 100 letters, digits, "-", "." and "_", but not "." or "..".
bool valid_repository(std::string_view text);
// Decimal digits without a leading zero, from 1 to the largest 64-bit unsigned value.
bool valid_pull_number(std::string_view text);

// "https://github.com/<owner>/<repository>" for a connected or imported project whose status is
// the one asked for.
std::expected<std::string, std::string> validated_repository_url(
    const github::GithubProjectStatus& status, std::string_view project_id);

// What the task's saved publication says of itself.
struct SavedPullRequest {
  std::string_view project_id;
  std::string_view task_id;
  std::optional<std::string_view> pr_url;
};

// The saved address itself, once it is a pull request of the project's own repository written
// exactly as a browser would write it, and, when `expected_url` is given, the one the page
// expected.
std::expected<std::string, std::string> validated_pull_request_url(
    const SavedPullRequest& saved, const github::GithubProjectStatus& status,
    std::string_view project_id, std::string_view task_id,
    const std::optional<std::string>& expected_url);

}  // namespace caldermoss::github_link::github_pr_open
