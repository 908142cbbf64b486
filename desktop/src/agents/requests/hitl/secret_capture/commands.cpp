/*
 * Reads, cancels and answers secret capture requests, keeping entered values in the local vault
 * and sending the agent service key names only. A submission loads the request, checks it, saves
 * to the vault or finds the earlier receipt, and then posts the names. The vault comes before the
 * post, so a post that fails once the keys are stored is answered by fallback_reply with what was
 * saved. Each request of a submission takes its own deadline from Limits.
 */
#include "agents/requests/hitl/secret_capture/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/requests/hitl/requests.hpp"
#include "agents/requests/hitl/secret_capture/request.hpp"
#include "agents/requests/hitl/secret_capture/vault_capture.hpp"
#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {
namespace {

namespace http = sidecar::supervisor_http;
using project_secrets::validation::ProjectSecretInput;

// Every request of one submission gets the same limit on the same clock.
struct Limits {
  const async_runtime::Clock& clock;
  async_runtime::Duration each;
  // Starts afresh at each call: with a limit of 10 seconds, the load, the post and the re-read may
  // take 10 seconds each, 30 together.
  async_runtime::Deadline next() const { return async_runtime::Deadline::after(clock, each); }
};

std::string limited_text(http::Limited<std::string> failure) {
  // A string alternative is the failure's own text; anything else becomes the reconnecting text.
  if (auto* text = std::get_if<std::string>(&failure))
    return std::move(*text);
  return std::string(sidecar::loopback_client::kReconnectingText);
}

std::expected<json::Value, std::string> get_until(const SidecarSupervisor& supervisor,
                                                  const std::string& path, const Limits& limits) {
  auto reply = http::get_sidecar_json_until(supervisor, path, limits.next());
  if (!reply)
    return std::unexpected(limited_text(std::move(reply.error())));
  return std::move(*reply);
}

std::expected<json::Value, std::string> post_until(const SidecarSupervisor& supervisor,
                                                   const std::string& path, const json::Value& body,
                                                   const Limits& limits) {
  auto reply = http::post_sidecar_json_until(supervisor, path, body, limits.next());
  if (!reply)
    return std::unexpected(limited_text(std::move(reply.error())));
  return std::move(*reply);
}

void mark_saved(json::Value& request, std::int64_t revision) {
  // The library throws on a named member of an array, string or number, so another type is
  // replaced, leaving an object with just the two members below.
  if (!request.is_object())
    request = json::Value::object();
  request["captureSaved"] = true;
  request["vaultRevision"] = revision;
}

// What the page is told when the keys are stored but the agent service did not take them.
std::expected<json::Value, std::string> fallback_reply(const SidecarSupervisor& supervisor,
                                                       const SecretCaptureRequestView& loaded,
                                                       const std::string& path,
                                                       const CaptureReceipt& receipt,
                                                       const Limits& limits) {
  json::Value request;
  // The service's current view is preferred; loaded was read before the save and stands in only
  // when this read fails.
  if (auto reread = get_until(supervisor, path, limits)) {
    request = std::move(*reread);
  } else {
    request = to_json(loaded);
    if (!json::write(request))
      return std::unexpected(std::string(kSavedRequestUnreadableText));
  }
  mark_saved(request, receipt.revision);
  json::Value resume = json::Value::object();
  // Points into request, so its value has to be copied into resume before request is moved into
  // reply.
  const json::Value* status = nullptr;
  if (request.is_object()) {
    const auto it = request.find("resumeStatus");
    // Only these two words count as the work going on. "started" is passed on with a null error;
    // another word, or no resumeStatus, becomes "failed" with the unconfirmed text.
    if (it != request.end() && it->is_string() &&
        (it->get<std::string>() == "started" || it->get<std::string>() == "deferred")) {
      status = &*it;
    }
  }
  resume["status"] = status != nullptr ? *status : json::Value("failed");
  resume["run"] = nullptr;
  resume["pendingAction"] = nullptr;
  resume["error"] =
      status != nullptr ? json::Value(nullptr) : json::Value(kContinuationUnconfirmedText);
  json::Value reply = json::Value::object();
  reply["request"] = std::move(request);
  reply["resume"] = std::move(resume);
  return reply;
}

// Produces text such as "secrets[1].value: expected a string, found number", which tells the place
// and type but not the content.
std::string type_detail(std::string_view where, std::string_view expected, const json::Value& v) {
  return fmt::format("{}: expected {}, found {}", where, expected, v.type_name());
}

}  // namespace

std::expected<CaptureSecrets, std::string> CaptureSecrets::from_call(
    const command_binding::Call& call, std::string_view name) {
  const auto fail = [&](std::string detail) {
    return std::unexpected(platform::invalid_args_text(call.command(), name, detail));
  };
  const json::Value* payload = call.invoke().message.payload.value();
  if (payload == nullptr || !payload->is_object())
    return fail("the arguments are not a JSON object");
  const auto it = payload->find(name);
  if (it == payload->end())
    return fail(fmt::format("missing required key `{}`", name));
  if (!it->is_array())
    return fail(type_detail(name, "a list of secrets", *it));
  CaptureSecrets out;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& element = (*it)[i];
    const auto where = fmt::format("{}[{}]", name, i);
    const json::Value* key = nullptr;
    const json::Value* value = nullptr;
    // ["A", "x"] is the same secret as {"key": "A", "value": "x"}; an array of three is refused,
    // while extra object members are passed over.
    if (element.is_object()) {
      const auto k = element.find("key");
      const auto v = element.find("value");
      key = k == element.end() ? nullptr : &*k;
      value = v == element.end() ? nullptr : &*v;
    } else if (element.is_array() && element.size() == 2) {
      key = &element[0];
      value = &element[1];
    } else {
      return fail(type_detail(where, "a secret", element));
    }
    if (key == nullptr || value == nullptr)
      return fail(fmt::format("{}: a secret needs `key` and `value`", where));
    if (!key->is_string())
      return fail(type_detail(where + ".key", "a string", *key));
    if (!value->is_string())
      return fail(type_detail(where + ".value", "a string", *value));
    // get_ref lends the string held in the payload, so the value is copied straight into the
    // SecretString with no temporary std::string in between.
    out.secrets.push_back(
        ProjectSecretInput{key->get<std::string>(),
                           secret::SecretString::copy_of(value->get_ref<const std::string&>())});
  }
  return out;
}

json::Value submission_body(const std::vector<std::string>& keys) {
  json::Value body = json::Value::object();
  body["submittedKeys"] = keys;
  body["metadata"] = {{"secretStore", "local_vault"}, {"source", kSubmissionSource}};
  return body;
}

std::expected<json::Value, std::string> get_secret_capture_request(
    const SidecarSupervisor& supervisor, const ProjectSecretService& service,
    std::string request_id) {
  CALDERMOSS_TRY(id, normalize_required(std::move(request_id), "requestId"));
  CALDERMOSS_TRY(request, http::get_sidecar_json(supervisor, request_path(id)));
  // The project comes from the service's reply, not from the caller. For a non-object, end() is a
  // placeholder that the test below does not dereference, as is_object is checked first.
  const auto project = request.is_object() ? request.find("projectId") : request.end();
  if (!request.is_object() || project == request.end() || !project->is_string())
    return std::unexpected(std::string(kNoProjectText));
  CALDERMOSS_TRY(state, capture_state(service, project->get<std::string>(), id));
  request["vaultRevision"] = state.revision;
  request["captureSaved"] = state.saved;
  return request;
}

std::expected<json::Value, std::string> cancel_secret_capture_request(
    const SidecarSupervisor& supervisor, std::string request_id,
    Optional<CancellationIntent> intent) {
  CALDERMOSS_TRY(id, normalize_required(std::move(request_id), "requestId"));
  json::Value body = json::Value::object();
  // The member is sent either way: an intent gives "set_aside_saved", none gives an explicit null.
  body["intent"] = intent.value ? json::Value("set_aside_saved") : json::Value(nullptr);
  return http::post_sidecar_json(supervisor, request_path(id) + "/cancel", body);
}

std::expected<json::Value, std::string> submit_secret_capture_request(
    const SidecarSupervisor& supervisor, ProjectSecretService& service, std::string project_id,
    std::string request_id, CaptureSecrets secrets, Optional<std::vector<std::string>> reuse_keys,
    std::int64_t expected_revision) {
  // A missing reuse list becomes an empty one, so leaving it out and sending [] behave alike.
  return submit_secret_capture_request_within(
      supervisor, service, std::move(project_id), std::move(request_id), std::move(secrets),
      std::move(reuse_keys.value).value_or(std::vector<std::string>{}), expected_revision,
      async_runtime::steady_clock(), kRequestTimeLimit);
}

std::expected<json::Value, std::string> submit_secret_capture_request_within(
    const SidecarSupervisor& supervisor, ProjectSecretService& service, std::string project_id,
    std::string request_id, CaptureSecrets secrets, std::vector<std::string> reused,
    std::int64_t expected_revision, const async_runtime::Clock& clock,
    async_runtime::Duration request_limit) {
  const Limits limits{clock, request_limit};
  // Held to the end, so a restart waits for the answer; every request below has a deadline.
  CALDERMOSS_TRY(operation, service.vault().begin_native_operation());
  CALDERMOSS_TRY(project, normalize_required(std::move(project_id), "projectId"));
  CALDERMOSS_TRY(id, normalize_required(std::move(request_id), "requestId"));
  const auto path = request_path(id);
  CALDERMOSS_TRY(request, load_secret_capture_request(supervisor, id, limits.next()));
  // Compared before the vault is written or anything is posted, so a request of another project
  // changes nothing.
  if (request.project_id != project)
    return std::unexpected(std::string(kProjectMismatchText));

  // Nothing entered and already submitted: only the resumption is asked for again, without looking
  // up the receipt. The re-read follows the retry so that the page sees the state after it, and a
  // failure of either is returned as an error.
  if (request.status == "submitted" && secrets.secrets.empty() && reused.empty()) {
    CALDERMOSS_TRY(resume, post_until(supervisor, path + "/retry", json::Value::object(), limits));
    CALDERMOSS_TRY(reread, get_until(supervisor, path, limits));
    json::Value reply = json::Value::object();
    reply["request"] = std::move(reread);
    reply["resume"] = std::move(resume);
    return reply;
  }
  CALDERMOSS_CHECK(validate_secret_capture_request_materialization_state(request));

  CaptureReceipt receipt;
  if (secrets.secrets.empty() && reused.empty()) {
    // A submission that reached the vault but not the service can end up here: its receipt lets
    // the post be repeated without entering the keys again, and expected_revision plays no part.
    CALDERMOSS_TRY(saved, capture_receipt(service, project, id));
    if (!saved)
      return std::unexpected(std::string(kNoSavedSubmissionText));
    receipt = std::move(*saved);
  } else {
    // Has to come before save_capture, both to keep refused values out of the vault and because
    // the save moves secrets and reused away.
    CALDERMOSS_CHECK(validate_capture_values(request, secrets.secrets, reused));
    std::vector<std::string> requested;
    for (const auto& field : request.fields)
      requested.push_back(field.key);
    CALDERMOSS_TRY_ASSIGN(receipt, save_capture(service, project, id, std::move(secrets.secrets),
                                                std::move(reused), requested, expected_revision));
  }

  // The names come from the receipt, so a new save and a repeated post send the same kind of body.
  // The keys are stored by now, so a failed post's text is dropped and the fallback answers.
  if (auto told =
          post_until(supervisor, path + "/submit", submission_body(receipt.submitted_keys), limits))
    return std::move(*told);
  return fallback_reply(supervisor, request, path, receipt, limits);
}

}  // namespace caldermoss::agent_requests::hitl::secret_capture
