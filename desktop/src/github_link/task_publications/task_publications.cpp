/*
 * Reads, relays and acts on the saved publication of one task through the sidecar's HTTP
 * interface. Each command first builds the task's path with task_publication_path, then sends its
 * request and turns the reply into a record with the readers here. Fetching hands the record on as
 * JSON, retrying posts to a path below the same one, and opening a pull request checks the saved
 * address against the project's current status before the opener sees it. No state is kept between
 * calls, so each command asks the sidecar afresh.
 */
#include "github_link/task_publications/task_publications.hpp"

#include <nlohmann/json.hpp>

#include "github_link/github/record_reading.hpp"
#include "github_link/github/records.hpp"
#include "github_link/github_pr_open/github_pr_open.hpp"
#include "github_link/project_link/project_link.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::github_link::task_publications {

namespace http = sidecar::supervisor_http;
using github::nullable;

// Unknown members are ignored, so a reply that gains members still reads. The state stays plain
// text here and is not checked against a list of names.
std::expected<GithubTaskPublication, json::ReadError> read_task_publication(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  GithubTaskPublication out;
  CALDERMOSS_TRY_ASSIGN(out.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(out.task_id, r.string("taskId"));
  CALDERMOSS_TRY_ASSIGN(out.branch, r.string("branch"));
  CALDERMOSS_TRY_ASSIGN(out.commit_sha, r.string("commitSha"));
  CALDERMOSS_TRY_ASSIGN(out.state, r.string("state"));
  CALDERMOSS_TRY_ASSIGN(out.pr_url, r.optional_string("prUrl"));
  CALDERMOSS_TRY_ASSIGN(out.repair_message, r.optional_string("repairMessage"));
  CALDERMOSS_TRY_ASSIGN(out.qa_accepted, r.boolean("qaAccepted"));
  CALDERMOSS_TRY_ASSIGN(out.cleanup_state, r.optional_string("cleanupState"));
  CALDERMOSS_TRY_ASSIGN(out.cleanup_message, r.optional_string("cleanupMessage"));
  return out;
}

// Null is a good answer that means no publication is saved, and it becomes an empty optional. A
// malformed record stays a read error, so callers can tell the two apart.
std::expected<std::optional<GithubTaskPublication>, json::ReadError> read_optional_publication(
    const json::Value& value) {
  if (value.is_null())
    return std::optional<GithubTaskPublication>{};
  CALDERMOSS_TRY(publication, read_task_publication(value));
  return std::optional<GithubTaskPublication>{std::move(publication)};
}

json::Value to_json(const GithubTaskPublication& publication) {
  json::Value out = json::Value::object();
  out["projectId"] = publication.project_id;
  out["taskId"] = publication.task_id;
  out["branch"] = publication.branch;
  out["commitSha"] = publication.commit_sha;
  out["state"] = publication.state;
  out["prUrl"] = nullable(publication.pr_url);
  out["repairMessage"] = nullable(publication.repair_message);
  out["qaAccepted"] = publication.qa_accepted;
  out["cleanupState"] = nullable(publication.cleanup_state);
  out["cleanupMessage"] = nullable(publication.cleanup_message);
  return out;
}

// Checks both ids before any request goes out. The result is the project's own path followed by
// "/tasks/" and the encoded task id; the retry command appends "/retry" to it.
std::expected<std::string, std::string> task_publication_path(std::string_view project_id,
                                                              std::string_view task_id) {
  CALDERMOSS_TRY(project, github::project_path(project_id));
  auto task = github::path_segment(task_id);
  if (!task)
    return std::unexpected(std::string(kInvalidTaskIdText));
  return project + "/tasks/" + *task;
}

std::expected<json::Value, std::string> get_github_task_publication(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id) {
  CALDERMOSS_TRY(path, task_publication_path(project_id, task_id));
  CALDERMOSS_TRY(publication, http::get_sidecar_json<std::optional<GithubTaskPublication>>(
                                  supervisor, path, read_optional_publication));
  // An absent publication goes out as JSON null and counts as success; failures have already
  // returned their own text above.
  if (!publication)
    return json::Value(nullptr);
  return to_json(*publication);
}

std::expected<GithubTaskPublication, std::string> retry_github_task_publication(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id) {
  CALDERMOSS_TRY(path, task_publication_path(project_id, task_id));
  // Uses the plain record reader, not the one that accepts null, because a retry has to answer
  // with a publication.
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
  // The outer test was for a failed request or read; this one is for a successful reply that held
  // null.
  if (!*publication)
    return std::unexpected(std::string(kNoPullRequestSavedText));
  CALDERMOSS_TRY(project_path, github::project_path(project_id));
  auto status = http::get_sidecar_json<github::GithubProjectStatus>(supervisor, project_path,
                                                                    github::read_project_status);
  if (!status)
    return std::unexpected(std::string(project_link::kCouldNotVerifyRepositoryText));

  // Two layers come off here: the expected, then the optional. Both were tested above, which this
  // dereference relies on.
  const GithubTaskPublication& saved = **publication;
  // A view into the saved record, so publication must stay alive and unchanged until the
  // validation below has returned.
  std::optional<std::string_view> pr_url;
  if (saved.pr_url)
    pr_url = *saved.pr_url;
  // Only the address this check returns is opened, never the saved one directly. It weighs the
  // saved ids and address against the project status, the requested ids and the address the caller
  // expected.
  CALDERMOSS_TRY(address, github_pr_open::validated_pull_request_url(
                              {saved.project_id, saved.task_id, pr_url}, *status, project_id,
                              task_id, expected_url));
  if (!opener.open_url(address))
    return std::unexpected(std::string(kCouldNotOpenPullRequestText));
  return json::Value(nullptr);
}

}  // namespace caldermoss::github_link::task_publications
