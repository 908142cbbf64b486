/*
 * Serves the project-link commands by turning a project id into a route, sending one request
 * through the supervisor and reading the reply with the matching record reader. An id that fails
 * the path check ends the command before any request. Opening the repository goes further: it
 * reads a fresh status, has an address built from it and passes that to the opener.
 */
#include "projects/github/project_link/project_link.hpp"

#include <nlohmann/json.hpp>

#include "projects/github/pr_open/github_pr_open.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::github_link::project_link {

namespace {

namespace http = sidecar::supervisor_http;
using github::GithubProjectStatus;

// Shared by push and keep-local, which differ only in the suffix: for project "p-1" and "/push"
// the route is "/projects/p-1/github/push". The suffix is appended as it stands, so it must begin
// with "/".
std::expected<GithubProjectStatus, std::string> post_for_status(
    const sidecar::SidecarSupervisor& supervisor, const std::string& project_id,
    std::string_view action) {
  CALDERMOSS_TRY(path, github::project_path(project_id));
  return http::post_sidecar_json<GithubProjectStatus>(
      supervisor, path + std::string(action), json::Value(nullptr), github::read_project_status);
}

}  // namespace

std::expected<GithubProjectStatus, std::string> get_github_project_status(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(path, github::project_path(project_id));
  return http::get_sidecar_json<GithubProjectStatus>(supervisor, path, github::read_project_status);
}

std::expected<github::PendingGithubProjects, std::string> list_pending_github_projects(
    const sidecar::SidecarSupervisor& supervisor) {
  return http::get_sidecar_json<github::PendingGithubProjects>(supervisor, kPendingProjectsPath,
                                                               github::read_pending_projects);
}

// The reply is an operation record with a project status nested in it, not a bare status as for
// push.
std::expected<github::GithubRepositoryOperation, std::string> create_github_repository(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    github::GithubRepositoryRequest request) {
  CALDERMOSS_TRY(path, github::project_path(project_id));
  return http::post_sidecar_json<github::GithubRepositoryOperation>(
      supervisor, path + "/repository", to_json(request), github::read_repository_operation);
}

std::expected<GithubProjectStatus, std::string> push_github_project(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id) {
  return post_for_status(supervisor, project_id, "/push");
}

std::expected<GithubProjectStatus, std::string> keep_github_project_local(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id) {
  return post_for_status(supervisor, project_id, "/local");
}

// Uses the same route as the status read; only the DELETE method sets them apart.
std::expected<GithubProjectStatus, std::string> disconnect_github_project(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(path, github::project_path(project_id));
  return http::delete_sidecar_json<GithubProjectStatus>(supervisor, path,
                                                        github::read_project_status);
}

std::expected<json::Value, std::string> open_github_repository(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener,
    std::string project_id) {
  CALDERMOSS_TRY(path, github::project_path(project_id));
  auto status =
      http::get_sidecar_json<GithubProjectStatus>(supervisor, path, github::read_project_status);
  // Why the status could not be had is not the page's concern here.
  if (!status)
    return std::unexpected(std::string(kCouldNotVerifyRepositoryText));
  // The id is compared again with the one inside the reply, so a status for another project is
  // refused, as is one that is not linked or lacks a valid owner or name.
  CALDERMOSS_TRY(address, github_pr_open::validated_repository_url(*status, project_id));
  if (!opener.open_url(address))
    return std::unexpected(std::string(kCouldNotOpenRepositoryText));
  // JSON null stands for success, so the page learns nothing of the address.
  return json::Value(nullptr);
}

}  // namespace caldermoss::github_link::project_link
