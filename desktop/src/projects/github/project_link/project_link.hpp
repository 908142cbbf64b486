#pragma once

// A project's link to GitHub, as the page manages it: the agent service does the GitHub work
// behind its project routes; this side checks the project id, forwards, and reads the reply
// strictly. Opening the repository page is the one native step, and only at an address rebuilt
// here from the status just read.

#include <expected>
#include <string>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "projects/github/records/records.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::github_link::project_link {

inline constexpr std::string_view kPendingProjectsPath = "/projects/github/pending";
inline constexpr std::string_view kCouldNotVerifyRepositoryText =
    "Could not verify this project's GitHub repository.";
inline constexpr std::string_view kCouldNotOpenRepositoryText =
    "Could not open the repository in your default browser.";

std::expected<github::GithubProjectStatus, std::string> get_github_project_status(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id);
std::expected<github::PendingGithubProjects, std::string> list_pending_github_projects(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<github::GithubRepositoryOperation, std::string> create_github_repository(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    github::GithubRepositoryRequest request);
std::expected<github::GithubProjectStatus, std::string> push_github_project(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id);
std::expected<github::GithubProjectStatus, std::string> keep_github_project_local(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id);
std::expected<github::GithubProjectStatus, std::string> disconnect_github_project(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id);
// Null once the browser was asked to open the page; the page never sees the address.
std::expected<json::Value, std::string> open_github_repository(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string project_id);

}  // namespace caldermoss::github_link::project_link
