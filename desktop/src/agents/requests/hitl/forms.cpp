/*
 * Builds the request for each form command and returns the agent service's reply unchanged.
 * Commands on one form first get their path from form_path and stop there if it fails; the list of
 * pending actions builds a query instead. Optional arguments become a default, a null or a
 * left-out member, depending on the command.
 */
#include "agents/requests/hitl/forms.hpp"

#include <nlohmann/json.hpp>

#include "agents/requests/hitl/record_fields.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_requests::hitl {

using sidecar::loopback_client::encode_component;
using sidecar::supervisor_http::get_sidecar_json;
using sidecar::supervisor_http::post_sidecar_json;

namespace {

using D = DraftRefresh;
// Its faults reach the page: worded as the strict reader words them.
constexpr auto kDraftRefresh = json::record::fields<D>(
    json::record::Options{
        .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    json::record::required<json::record::Text>("updatedAt", &D::updated_at),
    json::record::optional<json::record::Text>("draftRevision", &D::draft_revision),
    json::record::optional<json::record::Text>("reviewVersion", &D::review_version));

}  // namespace

std::expected<DraftRefresh, std::string> DraftRefresh::from_json_arg(const json::Value& value) {
  // The 3 is the number of members listed in kDraftRefresh and has to change with them.
  auto refresh = FieldsOf<kDraftRefresh, 3>::read(value);
  // Just the message is kept, since Optional's from_call takes a plain text and puts the command
  // and argument name to it.
  if (!refresh)
    return std::unexpected(std::move(refresh.error().message));
  return std::move(*refresh);
}

std::expected<json::Value, std::string> get_human_input_form(const SidecarSupervisor& supervisor,
                                                             std::string form_id,
                                                             std::optional<std::string> editor_id,
                                                             Optional<bool> release_editor,
                                                             Optional<bool> editor_dirty,
                                                             Optional<DraftRefresh> draft_refresh) {
  CALDERMOSS_TRY(path, form_path(std::move(form_id)));
  // An editor id takes precedence: a draft refresh sent along with it is ignored. The release and
  // dirty flags count only in this branch, and each is sent as false when absent.
  if (editor_id) {
    json::Value body = json::Value::object();
    body["dirty"] = editor_dirty.value.value_or(false);
    body["editorId"] = std::move(*editor_id);
    body["release"] = release_editor.value.value_or(false);
    return post_sidecar_json(supervisor, path + "/editor", body);
  }
  if (draft_refresh.value) {
    const auto& refresh = *draft_refresh.value;
    // updatedAt is always there, so the later pairs can start with "&" unconditionally. With
    // updated_at "a", no draft revision and review version "b", the request goes to path +
    // "/draft?updatedAt=a&reviewVersion=b".
    std::string query = "updatedAt=" + encode_component(refresh.updated_at);
    if (refresh.draft_revision)
      query += "&draftRevision=" + encode_component(*refresh.draft_revision);
    if (refresh.review_version)
      query += "&reviewVersion=" + encode_component(*refresh.review_version);
    return get_sidecar_json(supervisor, path + "/draft?" + query);
  }
  return get_sidecar_json(supervisor, path);
}

std::expected<json::Value, std::string> cancel_human_input_form(
    const SidecarSupervisor& supervisor, std::string form_id, Optional<CancellationIntent> intent) {
  CALDERMOSS_TRY(path, form_path(std::move(form_id)));
  json::Value body = json::Value::object();
  // Without an intent the member is still sent, as an explicit null.
  body["intent"] = intent.value ? json::Value("set_aside_saved") : json::Value(nullptr);
  return post_sidecar_json(supervisor, path + "/cancel", body);
}

std::expected<json::Value, std::string> submit_human_input_form(
    const SidecarSupervisor& supervisor, std::string form_id, json::Value answers,
    Optional<std::vector<std::string>> uploaded_file_ids,
    std::optional<std::string> review_version) {
  CALDERMOSS_TRY(path, form_path(std::move(form_id)));
  json::Value body = json::Value::object();
  // Unlike the cancel intent, an absent review version leaves the member out altogether.
  if (review_version)
    body["reviewVersion"] = std::move(*review_version);
  // Answers of any other JSON type, null included, are replaced by an empty object, so the service
  // is always sent an object here.
  body["answers"] = answers.is_object() ? std::move(answers) : json::Value::object();
  json::Value ids = json::Value::array();
  // An absent list counts as an empty one, so uploadedFileIds is always sent as an array.
  for (auto& id :
       normalize_string_vec(uploaded_file_ids.value.value_or(std::vector<std::string>{})))
    ids.push_back(std::move(id));
  body["uploadedFileIds"] = std::move(ids);
  // The doubled braces make an object with one pair; single braces would not say that.
  body["metadata"] = json::Value{{"source", kSubmissionSource}};
  return post_sidecar_json(supervisor, path + "/submit", body);
}

std::expected<json::Value, std::string> list_hitl_pending_actions(
    const SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> task_id) {
  std::string query;
  if (auto project = normalize_optional(std::move(project_id)))
    query = "projectId=" + encode_component(*project);
  // The "&" is added only after a project. Project "p" and task "t" give "projectId=p&taskId=t",
  // the task alone gives "taskId=t", and with neither the path goes out without a "?".
  if (auto task = normalize_optional(std::move(task_id)))
    query += (query.empty() ? "" : "&") + ("taskId=" + encode_component(*task));
  return get_sidecar_json(supervisor, query.empty() ? "/hitl/pending" : "/hitl/pending?" + query);
}

std::expected<json::Value, std::string> open_form_review_file(const SidecarSupervisor& supervisor,
                                                              std::string form_id,
                                                              std::string resource_id) {
  CALDERMOSS_TRY(path, form_path(std::move(form_id)));
  json::Value body = json::Value::object();
  // The resource id travels under the name "file".
  body["file"] = std::move(resource_id);
  return post_sidecar_json(supervisor, path + "/open-file", body);
}

}  // namespace caldermoss::agent_requests::hitl
