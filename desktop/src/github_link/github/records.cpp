/*
 * Reads GitHub link records from JSON, writes them back, and builds the request path for a
 * project. The public read functions wrap a value with object_of and share read_status, so a
 * project's status is read the same way alone, inside an operation and in the pending list.
 * Enumerations must match a known name exactly, and the first bad member fails the whole read. Ids
 * pass through path_segment before they become part of a path.
 */
#include "github_link/github/records.hpp"

#include <nlohmann/json.hpp>

#include "github_link/github/record_reading.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::github_link::github {

namespace {

using json::ObjectReader;
using json::UnknownMembers;

Read<GithubImportedPublishingStatus> read_imported_publishing(ObjectReader r) {
  GithubImportedPublishingStatus out;
  CALDERMOSS_TRY_ASSIGN(out.state, r.string("state"));
  CALDERMOSS_TRY_ASSIGN(out.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(out.base_branch, r.optional_string("baseBranch"));
  CALDERMOSS_TRY_ASSIGN(out.can_authorize, r.boolean("canAuthorize"));
  return out;
}

// Takes the reader by value, so callers move in the one they made, whether for a whole document, a
// nested object or a list entry.
Read<GithubProjectStatus> read_status(ObjectReader r) {
  GithubProjectStatus out;
  CALDERMOSS_TRY_ASSIGN(out.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(out.project_name, r.string("projectName"));
  CALDERMOSS_TRY_ASSIGN(out.mode, read_choice<GithubProjectMode>(r, "mode"));
  CALDERMOSS_TRY_ASSIGN(out.owner, r.optional_string("owner"));
  CALDERMOSS_TRY_ASSIGN(out.repository, r.optional_string("repository"));
  CALDERMOSS_TRY_ASSIGN(out.url, r.optional_string("url"));
  // An unset visibility is fine, but text that is not a known name is still an error and is not
  // treated as unset.
  CALDERMOSS_TRY_ASSIGN(out.visibility, read_optional_choice<GithubVisibility>(r, "visibility"));
  CALDERMOSS_TRY_ASSIGN(out.local_head, r.optional_string("localHead"));
  CALDERMOSS_TRY_ASSIGN(out.pushed_head, r.optional_string("pushedHead"));
  CALDERMOSS_TRY_ASSIGN(out.sync_state, read_choice<GithubSyncState>(r, "syncState"));
  CALDERMOSS_TRY_ASSIGN(out.last_attempt_at, r.optional_string("lastAttemptAt"));
  CALDERMOSS_TRY_ASSIGN(out.repair_message, r.optional_string("repairMessage"));
  CALDERMOSS_TRY_ASSIGN(out.operation_id, r.optional_string("operationId"));
  CALDERMOSS_TRY_ASSIGN(out.operation_state,
                        read_optional_choice<GithubOperationState>(r, "operationState"));
  CALDERMOSS_TRY_ASSIGN(out.bootstrap_state, r.optional_string("bootstrapState"));
  // The outer result says whether the read worked, the inner optional whether the object was
  // there. Without it out.imported_publishing stays unset, and to_json leaves the member out.
  CALDERMOSS_TRY(publishing, r.optional_object("importedPublishing"));
  if (publishing)
    CALDERMOSS_TRY_ASSIGN(out.imported_publishing,
                          read_imported_publishing(std::move(*publishing)));
  return out;
}

Read<ObjectReader> object_of(const json::Value& value) {
  return ObjectReader::over(value, UnknownMembers::ignore);
}

// For enumerations that are always set; optional ones go through nullable, which can write null.
std::string_view name_of(auto value) {
  return named_enum::to_string(value);
}

}  // namespace

// Reads a request passed as an argument. Callers get only the message of a failed read, not its
// kind or path.
std::expected<GithubRepositoryRequest, std::string> GithubRepositoryRequest::from_json_arg(
    const json::Value& value) {
  // The lambda is called on the spot so that a failed CALDERMOSS_TRY returns from it with a
  // ReadError. The function itself returns a plain string as its error, so the conversion is done
  // once, below.
  auto read = [&]() -> Read<GithubRepositoryRequest> {
    CALDERMOSS_TRY(r, object_of(value));
    GithubRepositoryRequest out;
    CALDERMOSS_TRY_ASSIGN(out.owner, r.string("owner"));
    CALDERMOSS_TRY_ASSIGN(out.repository, r.string("repository"));
    CALDERMOSS_TRY_ASSIGN(out.visibility, read_choice<GithubVisibility>(r, "visibility"));
    return out;
  }();
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

Read<GithubProjectStatus> read_project_status(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value));
  return read_status(std::move(r));
}

// The operation has a state of its own next to the full project status, which has an optional
// operation state too. Both are read as sent and are not compared.
Read<GithubRepositoryOperation> read_repository_operation(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value));
  GithubRepositoryOperation out;
  CALDERMOSS_TRY_ASSIGN(out.operation_id, r.string("operationId"));
  CALDERMOSS_TRY_ASSIGN(out.state, read_choice<GithubOperationState>(r, "state"));
  CALDERMOSS_TRY(status, r.object("status"));
  CALDERMOSS_TRY_ASSIGN(out.status, read_status(std::move(status)));
  return out;
}

// An empty list gives an empty result. One bad entry fails the whole list, and the entries already
// read are dropped.
Read<PendingGithubProjects> read_pending_projects(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value));
  CALDERMOSS_TRY(list, r.array("projects"));
  PendingGithubProjects out;
  out.projects.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    CALDERMOSS_TRY(entry, list.object(i));
    CALDERMOSS_TRY(status, read_status(std::move(entry)));
    out.projects.push_back(std::move(status));
  }
  return out;
}

// Declared in record_reading.hpp beside the template for enumerations, so other sources that
// include that header link to this definition.
json::Value nullable(const std::optional<std::string>& text) {
  if (!text)
    return nullptr;
  return *text;
}

json::Value to_json(const GithubImportedPublishingStatus& status) {
  json::Value out = json::Value::object();
  out["state"] = status.state;
  out["importRef"] = status.import_ref;
  out["baseBranch"] = nullable(status.base_branch);
  out["canAuthorize"] = status.can_authorize;
  return out;
}

// Most unset members are written as null, but bootstrapState and importedPublishing are left out
// when unset. A reader of this JSON has to tell a missing member from a null one for those two.
json::Value to_json(const GithubProjectStatus& status) {
  json::Value out = json::Value::object();
  out["projectId"] = status.project_id;
  out["projectName"] = status.project_name;
  out["mode"] = name_of(status.mode);
  out["owner"] = nullable(status.owner);
  out["repository"] = nullable(status.repository);
  out["url"] = nullable(status.url);
  out["visibility"] = nullable(status.visibility);
  out["localHead"] = nullable(status.local_head);
  out["pushedHead"] = nullable(status.pushed_head);
  out["syncState"] = name_of(status.sync_state);
  out["lastAttemptAt"] = nullable(status.last_attempt_at);
  out["repairMessage"] = nullable(status.repair_message);
  out["operationId"] = nullable(status.operation_id);
  out["operationState"] = nullable(status.operation_state);
  if (status.bootstrap_state)
    out["bootstrapState"] = *status.bootstrap_state;
  if (status.imported_publishing)
    out["importedPublishing"] = to_json(*status.imported_publishing);
  return out;
}

json::Value to_json(const GithubRepositoryRequest& request) {
  json::Value out = json::Value::object();
  out["owner"] = request.owner;
  out["repository"] = request.repository;
  out["visibility"] = name_of(request.visibility);
  return out;
}

json::Value to_json(const GithubRepositoryOperation& operation) {
  json::Value out = json::Value::object();
  out["operationId"] = operation.operation_id;
  out["state"] = name_of(operation.state);
  out["status"] = to_json(operation.status);
  return out;
}

// Keeps the list under "projects", the same shape read_pending_projects takes in.
json::Value to_json(const PendingGithubProjects& pending) {
  json::Value projects = json::Value::array();
  for (const auto& status : pending.projects)
    projects.push_back(to_json(status));
  json::Value out = json::Value::object();
  out["projects"] = std::move(projects);
  return out;
}

// Accepts only ASCII letters, digits and hyphens, so "proj-7" passes while "a/b", ".." and "a_b"
// give nullopt. An empty id is refused too, as it would leave a path with an empty segment.
std::optional<std::string> path_segment(std::string_view id) {
  if (id.empty())
    return std::nullopt;
  for (const char c : id) {
    // Compares against fixed ranges and not isalnum, so the locale has no effect and a byte of a
    // non-ASCII character fails whether char is signed or not.
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed)
      return std::nullopt;
  }
  auto segment = sidecar::loopback_client::encode_path_segment(id);
  if (!segment)
    return std::nullopt;
  return std::move(*segment);
}

// Gives "/projects/proj-7/github" for "proj-7". Any id that path_segment refuses gives the same
// fixed text, without saying which character was at fault.
std::expected<std::string, std::string> project_path(std::string_view project_id) {
  auto segment = path_segment(project_id);
  if (!segment)
    return std::unexpected(std::string(kInvalidProjectIdText));
  return "/projects/" + *segment + "/github";
}

}  // namespace caldermoss::github_link::github
