/*
 * Carries out the page's project-request commands by building a path, calling the agent service
 * through the supervisor and checking the reply. The list command does this itself, while
 * continue, resolve and cancel share `act` and differ in action word, body and reader. Bad
 * arguments are refused while the path is built, before anything is sent. A reply that parses
 * still has to pass `is_consistent`, and for an action it also has to concern the request that was
 * asked for. Failures come back as text in the unexpected side of the result.
 */
#include "projects/creation/requests/commands.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::project_creation::requests {

using sidecar::loopback_client::encode_component;

namespace {

constexpr std::string_view kBase = "/project-creation-requests";

// Trims before testing, so text made only of spaces counts as missing. The name goes into the
// message as given, hence callers pass the JSON argument's name, such as `scopeId`.
std::expected<std::string, std::string> trimmed_required(std::string_view text,
                                                         std::string_view name) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty())
    return std::unexpected(std::string(name) + " is required.");
  return std::string(trimmed);
}

// A reply that names another request than the one acted on is not shown: the page would
// otherwise update the wrong entry.
template <class R>
bool about(const R& result, std::string_view request_id) {
  // A reply without a request passes here; `is_consistent` has by then made sure that only a
  // not_found outcome lacks one.
  return !result.request || result.request->request_id == request_id;
}

template <class R, class Read>
std::expected<R, std::string> act(const SidecarSupervisor& supervisor, std::string request_id,
                                  std::string_view action, const json::Value& body, Read read) {
  // Built first, so that a blank id ends the call before any request is made.
  CALDERMOSS_TRY(path, project_creation_request_action_path(request_id, action));
  // The path holds the trimmed id, so the reply must be compared with the trimmed form too. For `"
  // r1 "` the path names `r1` and the reply says `r1`; comparing with the untrimmed text would
  // refuse a correct reply.
  const std::string asked(text::trim(request_id));
  CALDERMOSS_TRY(result,
                 sidecar::supervisor_http::post_sidecar_json<R>(supervisor, path, body, read));
  // Both failures give the same text, so the page cannot tell a contradictory reply from one about
  // another request.
  if (!is_consistent(result) || !about(result, asked))
    return std::unexpected(std::string(kInconsistentResultText));
  return result;
}

}  // namespace

std::expected<ScopeArgument, std::string> ScopeArgument::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  if (!value)
    return ScopeArgument{};
  // The type is tested before `get_ref`, which throws on a value that is not a string. A number
  // and an unknown word both fall through to the error below.
  if (value->is_string()) {
    if (auto scope = named_enum::from_string<ProjectCreationRequestScope>(
            value->get_ref<const std::string&>()))
      return ScopeArgument{*scope};
  }
  return std::unexpected(platform::invalid_args_text(
      call.command(), name, R"(expected "chat_thread" or "voice_session")"));
}

// Scope `chat_thread` with id `" t1 "` gives
// `/project-creation-requests?scope=chat_thread&scopeId=t1`. With neither argument the path has no
// query.
std::expected<std::string, std::string> project_creation_request_list_path(
    std::optional<ProjectCreationRequestScope> scope, std::optional<std::string> scope_id) {
  std::vector<std::string> parameters;
  if (scope)
    parameters.push_back("scope=" + std::string(named_enum::to_string(*scope)));
  // An absent id leaves the filter out, but a blank one is an error, so an empty field on the page
  // does not silently widen the list.
  if (scope_id) {
    CALDERMOSS_TRY(id, trimmed_required(*scope_id, "scopeId"));
    parameters.push_back("scopeId=" + encode_component(id));
  }
  std::string path(kBase);
  for (std::size_t i = 0; i < parameters.size(); ++i)
    path += (i == 0 ? "?" : "&") + parameters[i];
  return path;
}

std::expected<std::string, std::string> project_creation_request_action_path(
    std::string_view request_id, std::string_view action) {
  // Encoding keeps a slash or question mark inside the id from changing the path's structure. The
  // action is appended as it stands, so callers should pass a plain word.
  CALDERMOSS_TRY(id, trimmed_required(request_id, "requestId"));
  return std::string(kBase) + "/" + encode_component(id) + "/" + std::string(action);
}

std::expected<ListProjectCreationRequestsResult, std::string> list_project_creation_requests(
    const SidecarSupervisor& supervisor, ScopeArgument scope, std::optional<std::string> scope_id) {
  CALDERMOSS_TRY(path, project_creation_request_list_path(scope.value, std::move(scope_id)));
  CALDERMOSS_TRY(result,
                 sidecar::supervisor_http::get_sidecar_json<ListProjectCreationRequestsResult>(
                     supervisor, path, read_list_result));
  if (!is_consistent(result))
    return std::unexpected(std::string(kInconsistentListText));
  return result;
}

std::expected<ContinueProjectCreationRequestResult, std::string> continue_project_creation_request(
    const SidecarSupervisor& supervisor, std::string request_id,
    std::optional<bool> voice_handoff_active, std::optional<bool> retry_failed) {
  // Both flags are sent even when the page left them out; an absent or unset flag becomes false.
  json::Value body = json::Value::object();
  body["voiceHandoffActive"] = voice_handoff_active.value_or(false);
  body["retryFailed"] = retry_failed.value_or(false);
  return act<ContinueProjectCreationRequestResult>(supervisor, std::move(request_id), "continue",
                                                   body, read_continue_result);
}

std::expected<ResolveProjectCreationRequestResult, std::string> resolve_project_creation_request(
    const SidecarSupervisor& supervisor, std::string request_id, std::optional<bool> retry_failed) {
  json::Value body = json::Value::object();
  body["retryFailed"] = retry_failed.value_or(false);
  return act<ResolveProjectCreationRequestResult>(supervisor, std::move(request_id), "resolve",
                                                  body, read_resolve_result);
}

std::expected<CancelProjectCreationRequestResult, std::string> cancel_project_creation_request(
    const SidecarSupervisor& supervisor, std::string request_id) {
  // Cancelling has no options, yet the body is an empty object and not null.
  return act<CancelProjectCreationRequestResult>(supervisor, std::move(request_id), "cancel",
                                                 json::Value::object(), read_cancel_result);
}

}  // namespace caldermoss::project_creation::requests
