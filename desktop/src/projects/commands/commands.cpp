/*
 * Turns project commands into requests to the agent service. A command builds a path and, where
 * one is needed, a JSON body, then hands both to exchange or guarded_read along with a reader that
 * turns the reply into the answer. Project ids that go into a path pass through project_path
 * first, so an id it refuses ends the command before anything is sent. Failures at any step come
 * back as the error text of Result. No state is kept between calls.
 */
#include "projects/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::projects::commands {
namespace {

using requests::exchange;
using requests::guarded_read;
using requests::Method;
using sidecar::loopback_client::encode_component;

// Shared by the commands whose reply is a single project record, so that they all answer in the
// same shape.
const auto kProject = requests::written(records::read_project);

// Joins the checked id and a fixed suffix, which must bring its own leading slash: a segment "p1"
// with "/archive" gives "/projects/p1/archive", and with no suffix "/projects/p1".
std::expected<std::string, std::string> project_path(std::string_view id,
                                                     std::string_view suffix = {}) {
  CALDERMOSS_TRY(segment, requests::project_segment(id));
  return "/projects/" + segment + std::string(suffix);
}

// Common form of the actions that need nothing but the id and answer with the project record. An
// action with another reply type, such as opening the workspace, cannot use it because kProject is
// fixed here.
Result post_project(const SidecarSupervisor& s, std::string_view id, std::string_view suffix) {
  CALDERMOSS_TRY(path, project_path(id, suffix));
  // An explicit object, since a default json::Value is null and would be sent as null instead of
  // {}.
  const json::Value body = json::Value::object();
  return exchange<json::Value>(s, Method::post, path, &body, kProject);
}

// A text that is trimmed and encoded, or nothing when only white space was given.
std::optional<std::string> trimmed_encoded(const std::optional<std::string>& value) {
  if (!value)
    return std::nullopt;
  // Trimming comes before encoding; once encoded, outer blanks would no longer be white space to
  // strip.
  const auto trimmed = text::trim(*value);
  if (trimmed.empty())
    return std::nullopt;
  return encode_component(trimmed);
}

}  // namespace

// The archive flag is written out even when false, so the query can follow with a plain "&". For
// true and " abc " the path is "/projects?includeArchived=true&query=abc"; for false and a blank
// query it ends at "false".
std::string project_list_path(bool include_archived, const std::optional<std::string>& query) {
  std::string path = "/projects?includeArchived=";
  path += include_archived ? "true" : "false";
  if (auto encoded = trimmed_encoded(query))
    path += "&query=" + *encoded;
  return path;
}

// The scope is written as its enum word and needs no encoding step; only the free scope id does. A
// blank scope id is left out as if it had not been given.
std::string active_project_context_path(records::ActiveProjectScope scope,
                                        const std::optional<std::string>& scope_id) {
  std::string path = "/active-project-context?scope=";
  path += std::string(named_enum::to_string(scope));
  if (auto encoded = trimmed_encoded(scope_id))
    path += "&scopeId=" + *encoded;
  return path;
}

Result list_projects(SidecarSupervisor& s, std::optional<bool> include_archived,
                     std::optional<std::string> query) {
  // A flag that is absent or null counts as false, so archived projects have to be asked for.
  return guarded_read<json::Value>(s, project_list_path(include_archived.value_or(false), query),
                                   requests::written(records::read_project_list));
}

Result get_project(SidecarSupervisor& s, std::string project_id) {
  CALDERMOSS_TRY(path, project_path(project_id));
  return guarded_read<json::Value>(s, path, kProject);
}

Result create_project(const SidecarSupervisor& s, std::string name,
                      std::optional<std::string> description) {
  json::Value body = json::Value::object();
  body["name"] = std::move(name);
  // A missing description is sent as an explicit null, unlike in update_project, where a missing
  // member is left out of the body.
  body["description"] = description ? json::Value(*description) : json::Value(nullptr);
  return exchange<json::Value>(s, Method::post, "/projects", &body, kProject);
}

Result archive_project(const SidecarSupervisor& s, std::string project_id) {
  return post_project(s, project_id, "/archive");
}

Result restore_project(const SidecarSupervisor& s, std::string project_id) {
  return post_project(s, project_id, "/restore");
}

// Posts an empty object like post_project but reads the reply with read_open_workspace, hence its
// own exchange.
Result open_project_workspace(const SidecarSupervisor& s, std::string project_id) {
  CALDERMOSS_TRY(path, project_path(project_id, "/workspace/open"));
  const json::Value body = json::Value::object();
  return exchange<json::Value>(s, Method::post, path, &body,
                               requests::written(records::read_open_workspace));
}

Result recheck_project_workspace(const SidecarSupervisor& s, std::string project_id) {
  return post_project(s, project_id, "/workspace/recheck");
}

Result get_forvale_workspace_root(const SidecarSupervisor& s) {
  // A GET has no body, which exchange takes as a null pointer; the other methods pass the address
  // of a local that outlives the call.
  return exchange<json::Value>(s, Method::get, "/projects/workspace-root", nullptr,
                               requests::written(records::read_workspace_root));
}

Result choose_forvale_workspace_root(platform::Dialogs& dialogs, const SidecarSupervisor& s) {
  // The dialog comes first and needs no agent service: a cancel sends nothing.
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_folder;
  const auto answer = dialogs.show(std::move(request));
  // Both a cancel and an answer without paths succeed with JSON null, so callers must expect null
  // as well as a workspace root record.
  if (answer.cancelled || answer.paths.empty())
    return json::Value(nullptr);
  // Only the first path counts. A choice that local_folder refuses, such as a URL with another
  // scheme, returns its text and leaves the root unchanged.
  CALDERMOSS_TRY(folder, local_folder(answer.paths.front().native()));
  json::Value body = json::Value::object();
  body["workspacePath"] = std::move(folder);
  return exchange<json::Value>(s, Method::put, "/projects/workspace-root", &body,
                               requests::written(records::read_workspace_root));
}

Result use_default_forvale_workspace_root(const SidecarSupervisor& s) {
  // The default has its own path and an empty body; no folder is named from this side.
  const json::Value body = json::Value::object();
  return exchange<json::Value>(s, Method::put, "/projects/workspace-root/default", &body,
                               requests::written(records::read_workspace_root));
}

Result get_active_project_context(SidecarSupervisor& s, records::ActiveProjectScope scope,
                                  std::optional<std::string> scope_id) {
  return guarded_read<json::Value>(s, active_project_context_path(scope, scope_id),
                                   requests::written(records::read_active_context));
}

Result set_active_project(const SidecarSupervisor& s, records::ActiveProjectScope scope,
                          std::optional<std::string> scope_id, std::string project_id,
                          records::ActiveProjectSource source, std::optional<std::string> set_by) {
  json::Value body = json::Value::object();
  body["scope"] = std::string(named_enum::to_string(scope));
  // An absent scope id is left out of the body, not sent as null. A given one goes in as it
  // stands, without the trimming and encoding of the query form in active_project_context_path.
  if (scope_id)
    body["scopeId"] = std::move(*scope_id);
  body["projectId"] = std::move(project_id);
  body["source"] = std::string(named_enum::to_string(source));
  if (set_by)
    body["setBy"] = std::move(*set_by);
  return exchange<json::Value>(s, Method::put, "/active-project-context", &body,
                               requests::written(records::read_set_active));
}

Result clear_active_project_context(const SidecarSupervisor& s, records::ActiveProjectScope scope,
                                    std::optional<std::string> scope_id) {
  json::Value body = json::Value::object();
  body["scope"] = std::string(named_enum::to_string(scope));
  if (scope_id)
    body["scopeId"] = std::move(*scope_id);
  // This DELETE carries its scope in the body, while the matching read puts it in the query
  // string.
  return exchange<json::Value>(s, Method::delete_, "/active-project-context", &body,
                               requests::written(records::read_clear_active));
}

// Sends a partial change: name, description and policy appear in the body only when given, while
// the two expected values are sent every time. Giving just the name "A" sends name,
// expectedUpdatedAt and expectedSettings. As null counts as not given, a null description leaves
// the member out and does not clear it; an empty string is still sent.
Result update_project(const SidecarSupervisor& s, std::string project_id,
                      std::optional<std::string> name, std::optional<std::string> description,
                      std::optional<records::TaskCompletionPolicy> policy,
                      std::string expected_updated_at, arguments::FreeValue expected_settings) {
  CALDERMOSS_TRY(path, project_path(project_id));
  json::Value body = json::Value::object();
  if (name)
    body["name"] = std::move(*name);
  if (description)
    body["description"] = std::move(*description);
  if (policy)
    body["taskCompletionPolicy"] = std::string(named_enum::to_string(*policy));
  body["expectedUpdatedAt"] = std::move(expected_updated_at);
  // Passed on as the caller's free JSON value, with no check of its shape here.
  body["expectedSettings"] = std::move(expected_settings.value);
  return exchange<json::Value>(s, Method::patch, path, &body, kProject);
}

Result get_project_guidelines(const SidecarSupervisor& s, std::string project_id) {
  CALDERMOSS_TRY(path, project_path(project_id, "/guidelines"));
  // Uses the same reader as save_project_guidelines, so reading and saving answer in one shape.
  return exchange<json::Value>(s, Method::get, path, nullptr,
                               requests::written(records::read_guidelines));
}

Result save_project_guidelines(const SidecarSupervisor& s, std::string project_id,
                               arguments::FreeValue guidelines,
                               std::optional<std::vector<std::string>> delete_keys,
                               std::optional<std::string> updated_by,
                               std::string expected_updated_at,
                               arguments::FreeValue expected_guidelines) {
  CALDERMOSS_TRY(path, project_path(project_id, "/guidelines"));
  json::Value body = json::Value::object();
  body["guidelines"] = std::move(guidelines.value);
  // Sent even when absent, as an empty array, so the body has a list in every case: no keys gives
  // "deleteKeys": [].
  body["deleteKeys"] = delete_keys.value_or(std::vector<std::string>{});
  if (updated_by)
    body["updatedBy"] = std::move(*updated_by);
  // A fixed word set here; the caller has no argument that could change it.
  body["source"] = "project_settings";
  body["expectedUpdatedAt"] = std::move(expected_updated_at);
  body["expectedGuidelines"] = std::move(expected_guidelines.value);
  return exchange<json::Value>(s, Method::patch, path, &body,
                               requests::written(records::read_guidelines));
}

}  // namespace caldermoss::projects::commands
