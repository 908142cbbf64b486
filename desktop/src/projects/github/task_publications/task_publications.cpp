/*
 * Reads, retries and opens the pull request saved for a project's task. All three commands start
 * from one route built out of the project and task ids, and a bad id ends them before any request.
 * A null reply to a read means that nothing has been published, which is an answer and not a
 * fault. Opening needs two reads, publication first and project status second, and lets the
 * address through only if the two agree.
 */
#include "projects/github/task_publications/task_publications.hpp"

#include <nlohmann/json.hpp>

#include "projects/github/pr_open/github_pr_open.hpp"
#include "projects/github/project_link/project_link.hpp"
#include "projects/github/records/record_reading.hpp"
#include "projects/github/records/records.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::github_link::task_publications {

namespace http = sidecar::supervisor_http;
namespace {

namespace record = json::record;
using record::Text;

using P = GithubTaskPublication;
// The state and cleanup state are plain text, not enumerations, so a value unknown here is passed
// on to the page instead of failing the read.
constexpr auto kPublication = record::fields<P>(
    github::kForm, record::required<Text>("projectId", &P::project_id),
    record::required<Text>("taskId", &P::task_id), record::required<Text>("branch", &P::branch),
    record::required<Text>("commitSha", &P::commit_sha), record::required<Text>("state", &P::state),
    record::or_null<Text>("prUrl", &P::pr_url),
    record::or_null<Text>("repairMessage", &P::repair_message),
    record::required<record::Bool>("qaAccepted", &P::qa_accepted),
    record::or_null<Text>("cleanupState", &P::cleanup_state),
    record::or_null<Text>("cleanupMessage", &P::cleanup_message));

}  // namespace

std::expected<GithubTaskPublication, json::ReadError> read_task_publication(
    const json::Value& value) {
  return record::read(kPublication, value);
}

// Null gives an empty optional and an object is read as a publication; a malformed object is still
// an error, not "none".
std::expected<std::optional<GithubTaskPublication>, json::ReadError> read_optional_publication(
    const json::Value& value) {
  return record::Nullable<record::Of<kPublication>>::read(value);
}

json::Value to_json(const GithubTaskPublication& publication) {
  return record::write(kPublication, publication);
}

// Project "p-1" and task "t-2" give "/projects/p-1/github/tasks/t-2". The project id is checked
// first, so when both are bad the project's text is returned.
std::expected<std::string, std::string> task_publication_path(std::string_view project_id,
                                                              std::string_view task_id) {
  CALDERMOSS_TRY(project, github::project_path(project_id));
  auto task = github::path_segment(task_id);
  if (!task)
    return std::unexpected(std::string(kInvalidTaskIdText));
  return project + "/tasks/" + *task;
}

// Returns raw JSON instead of a record so that null can reach the page when no publication exists.
std::expected<json::Value, std::string> get_github_task_publication(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id) {
  CALDERMOSS_TRY(path, task_publication_path(project_id, task_id));
  CALDERMOSS_TRY(publication, http::get_sidecar_json<std::optional<GithubTaskPublication>>(
                                  supervisor, path, read_optional_publication));
  if (!publication)
    return json::Value(nullptr);
  return to_json(*publication);
}

// The reply must be a publication; null, which a plain read accepts, is an error here.
std::expected<GithubTaskPublication, std::string> retry_github_task_publication(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id) {
  CALDERMOSS_TRY(path, task_publication_path(project_id, task_id));
  return http::post_sidecar_json<GithubTaskPublication>(
      supervisor, path + "/retry", json::Value(nullptr), read_task_publication);
}

std::expected<json::Value, std::string> open_github_task_pull_request(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string project_id,
    std::string task_id, std::optional<std::string> expected_url) {
  CALDERMOSS_TRY(path, task_publication_path(project_id, task_id));
  // The reasons a read failed stay here: the page shows its own hint for them.
  auto publication = http::get_sidecar_json<std::optional<GithubTaskPublication>>(
      supervisor, path, read_optional_publication);
  if (!publication)
    return std::unexpected(std::string(kCouldNotLoadPullRequestText));
  // The outer layer says whether the read worked, the inner one whether a publication exists; each
  // has its own text.
  if (!*publication)
    return std::unexpected(std::string(kNoPullRequestSavedText));
  CALDERMOSS_TRY(project_path, github::project_path(project_id));
  // Owner and repository come from this second read, since the publication holds neither apart
  // from what its address claims.
  auto status = http::get_sidecar_json<github::GithubProjectStatus>(supervisor, project_path,
                                                                    github::read_project_status);
  if (!status)
    return std::unexpected(std::string(project_link::kCouldNotVerifyRepositoryText));

  // One star opens the result and the other the optional; both were tested above.
  const GithubTaskPublication& saved = **publication;
  // The view points into `publication`, which must stay alive until the check below returns.
  std::optional<std::string_view> pr_url;
  if (saved.pr_url)
    pr_url = *saved.pr_url;
  // The ids inside the replies are compared with the requested ones, so a record of another task
  // or project is refused. `expected_url` is compared last: a page holding an outdated address is
  // told that the pull request changed, but only once the saved one has passed.
  CALDERMOSS_TRY(address, github_pr_open::validated_pull_request_url(
                              {saved.project_id, saved.task_id, pr_url}, *status, project_id,
                              task_id, expected_url));
  if (!opener.open_url(address))
    return std::unexpected(std::string(kCouldNotOpenPullRequestText));
  return json::Value(nullptr);
}

}  // namespace caldermoss::github_link::task_publications
