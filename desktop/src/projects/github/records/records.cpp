/*
 * Describes each GitHub record once, as a compile-time table of member names and fields, and uses
 * that table both to read replies and to write records back as JSON. Because both directions share
 * a table, a renamed member changes in reading and writing together. The file also builds the
 * project route, letting an id in only after a character check.
 */
#include "projects/github/records/records.hpp"

#include <nlohmann/json.hpp>

#include "projects/github/records/record_reading.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::github_link::github {

namespace {

namespace record = json::record;
using record::Text;

using I = GithubImportedPublishingStatus;
// `or_null` members may be missing or null on reading and are written as null when empty;
// `required` ones must be there. This table comes before the status table because that one takes
// it as a template argument.
constexpr auto kImportedPublishing =
    record::fields<I>(kForm, record::required<Text>("state", &I::state),
                      record::required<Text>("importRef", &I::import_ref),
                      record::or_null<Text>("baseBranch", &I::base_branch),
                      record::required<record::Bool>("canAuthorize", &I::can_authorize));

using S = GithubProjectStatus;
// Mode, sync state, visibility and operation state must match a listed name exactly, so
// "Connected" fails the whole read. The last two members use `optional` instead of `or_null`,
// which leaves them out of the written record when they are empty.
constexpr auto kStatus = record::fields<S>(
    kForm, record::required<Text>("projectId", &S::project_id),
    record::required<Text>("projectName", &S::project_name),
    record::required<Choice<GithubProjectMode>>("mode", &S::mode),
    record::or_null<Text>("owner", &S::owner), record::or_null<Text>("repository", &S::repository),
    record::or_null<Text>("url", &S::url),
    record::or_null<Choice<GithubVisibility>>("visibility", &S::visibility),
    record::or_null<Text>("localHead", &S::local_head),
    record::or_null<Text>("pushedHead", &S::pushed_head),
    record::required<Choice<GithubSyncState>>("syncState", &S::sync_state),
    record::or_null<Text>("lastAttemptAt", &S::last_attempt_at),
    record::or_null<Text>("repairMessage", &S::repair_message),
    record::or_null<Text>("operationId", &S::operation_id),
    record::or_null<Choice<GithubOperationState>>("operationState", &S::operation_state),
    record::optional<Text>("bootstrapState", &S::bootstrap_state),
    record::optional<record::Of<kImportedPublishing>>("importedPublishing",
                                                      &S::imported_publishing));

using Q = GithubRepositoryRequest;
// Only the form is checked: owner and repository may be any text, even empty, while visibility
// must be "private" or "public".
constexpr auto kRequest =
    record::fields<Q>(kForm, record::required<Text>("owner", &Q::owner),
                      record::required<Text>("repository", &Q::repository),
                      record::required<Choice<GithubVisibility>>("visibility", &Q::visibility));

using O = GithubRepositoryOperation;
constexpr auto kOperation =
    record::fields<O>(kForm, record::required<Text>("operationId", &O::operation_id),
                      record::required<Choice<GithubOperationState>>("state", &O::state),
                      record::required<record::Of<kStatus>>("status", &O::status));

// One entry that cannot be read fails the whole list; an empty list is a valid reply.
constexpr auto kPending = record::fields<PendingGithubProjects>(
    kForm, record::required<record::List<record::Of<kStatus>>>("projects",
                                                               &PendingGithubProjects::projects));

}  // namespace

// Command arguments report plain text, so only the message of the read error is kept.
std::expected<GithubRepositoryRequest, std::string> GithubRepositoryRequest::from_json_arg(
    const json::Value& value) {
  auto read = record::read(kRequest, value);
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

Read<GithubProjectStatus> read_project_status(const json::Value& value) {
  return record::read(kStatus, value);
}

Read<GithubRepositoryOperation> read_repository_operation(const json::Value& value) {
  return record::read(kOperation, value);
}

Read<PendingGithubProjects> read_pending_projects(const json::Value& value) {
  return record::read(kPending, value);
}

json::Value to_json(const GithubImportedPublishingStatus& status) {
  return record::write(kImportedPublishing, status);
}

json::Value to_json(const GithubProjectStatus& status) {
  return record::write(kStatus, status);
}

json::Value to_json(const GithubRepositoryRequest& request) {
  return record::write(kRequest, request);
}

json::Value to_json(const GithubRepositoryOperation& operation) {
  return record::write(kOperation, operation);
}

json::Value to_json(const PendingGithubProjects& pending) {
  return record::write(kPending, pending);
}

// An allow-list: "a-1" passes, while "", "..", "a/b" and "a%2F" give nothing. An id therefore
// cannot add a segment to a route or climb out of it, nor start a query.
std::optional<std::string> path_segment(std::string_view id) {
  if (id.empty())
    return std::nullopt;
  for (const char c : id) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed)
      return std::nullopt;
  }
  // The encoder can refuse as well, and its refusal looks the same to the caller as a bad
  // character.
  auto segment = sidecar::loopback_client::encode_path_segment(id);
  if (!segment)
    return std::nullopt;
  return std::move(*segment);
}

// The id "p-1" gives "/projects/p-1/github". The project-link and task routes are extended from
// this one, so a change here moves them all.
std::expected<std::string, std::string> project_path(std::string_view project_id) {
  auto segment = path_segment(project_id);
  if (!segment)
    return std::unexpected(std::string(kInvalidProjectIdText));
  return "/projects/" + *segment + "/github";
}

}  // namespace caldermoss::github_link::github
