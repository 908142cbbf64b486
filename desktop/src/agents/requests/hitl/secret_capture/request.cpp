/*
 * Reads a secret capture request from JSON and writes it back, fetches one from the sidecar, and
 * checks it before a save. A body goes through a strict parse and then the kRequest table; members
 * the table does not name land in `rest`, from where to_json writes them again.
 * load_secret_capture_request builds on that reader. The two validators work on a view that is
 * already loaded and send nothing, so a caller can repeat them at no cost in requests.
 */
#include "agents/requests/hitl/secret_capture/request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agents/requests/hitl/record_fields.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {
namespace {

namespace loopback = sidecar::loopback_client;

namespace record = json::record;
using record::Text;

using F = SecretCaptureFieldView;
// A field that gives only its key keeps the struct's initial values: required is true and the
// intent is "ensure".
constexpr auto kField =
    record::fields<F>(kRecordForm, record::required<Text>("key", &F::key),
                      record::defaulted_or_null<record::Bool>("required", &F::required),
                      record::defaulted_or_null<Text>("intent", &F::intent));

// Every member not named here is kept in `rest` and written after them.
using V = SecretCaptureRequestView;
// The same table drives reading, writing and the split into `rest`, so a member added here leaves
// `rest` with no other change.
constexpr auto kRequest =
    record::fields<V>(kRecordForm, record::required<Text>("requestId", &V::request_id),
                      record::required<Text>("projectId", &V::project_id),
                      record::required<Text>("status", &V::status),
                      record::required<record::Bool>("isActive", &V::is_active),
                      record::or_null<Text>("expiresAt", &V::expires_at),
                      record::defaulted<record::List<FieldsOf<kField, 1>>>("fields", &V::fields),
                      record::defaulted<record::Texts>("submittedKeys", &V::submitted_keys));

}  // namespace

// Also one of the two intents validate_capture_values accepts; any other default would make it
// refuse a field that names no intent.
std::string_view default_intent() {
  return "ensure";
}

std::expected<SecretCaptureRequestView, json::ReadError> read_secret_capture_request(
    std::string_view body) {
  CALDERMOSS_TRY(value, json::parse(body, record_read_options()));
  CALDERMOSS_TRY(view, record::read(kRequest, value));
  json::Value rest = json::Value::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::ranges::find(kRequest.names, it.key()) == kRequest.names.end())
      json::append_member(rest, it.key(), it.value());
  }
  // Held as shared const, so copies of the view point at one object and none can change it for the
  // others.
  view.rest = std::make_shared<const json::Value>(std::move(rest));
  return view;
}

json::Value to_json(const SecretCaptureRequestView& view) {
  json::Value out = record::write(kRequest, view);
  // A view built by hand rather than by the reader may have no `rest`.
  if (view.rest) {
    // Names of the record's own are set in their place; the others are new and appended.
    for (auto it = view.rest->begin(); it != view.rest->end(); ++it) {
      // The reader never puts a table name into `rest`, so this matters for a `rest` filled
      // elsewhere: its value then replaces the typed member's.
      if (std::ranges::find(kRequest.names, it.key()) != kRequest.names.end())
        out[it.key()] = it.value();
      else
        json::append_member(out, it.key(), it.value());
    }
  }
  return out;
}

std::string request_path(std::string_view request_id) {
  return "/hitl/secret-requests/" + loopback::encode_component(request_id);
}

std::expected<SecretCaptureRequestView, std::string> load_secret_capture_request(
    const sidecar::SidecarSupervisor& supervisor, std::string_view request_id,
    const async_runtime::Deadline& deadline) {
  auto sent = sidecar::supervisor_http::detail::send(
      supervisor, loopback::Method::get, request_path(request_id), nullptr,
      {.deadline = deadline, .stop = {}}, std::nullopt);
  if (!sent) {
    // The error is either a text, passed on as it is, or another kind, which becomes the
    // reconnecting text.
    if (auto* text = std::get_if<std::string>(&sent.error()))
      return std::unexpected(std::move(*text));
    return std::unexpected(std::string(loopback::kReconnectingText));
  }
  CALDERMOSS_TRY(reply, loopback::ensure_success_response(std::move(*sent)));
  // A body that was cut short is refused before parsing, with the same text as one that fails the
  // strict read.
  if (!reply.body_complete)
    return std::unexpected(loopback::invalid_response_error());
  auto view = read_secret_capture_request(reply.body);
  if (!view)
    return std::unexpected(loopback::invalid_response_error());
  // Compared byte for byte, so the caller must pass the id in the form the service stores.
  if (view->request_id != request_id)
    return std::unexpected(std::string(kMismatchedRequestText));
  return std::move(*view);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  return rfc3339::parse(s);
}

// A missing or blank expiry means no time limit, while one that is present but unreadable is
// refused. The limit itself still passes: with an expiry of 12:00:00, a `now` of 12:00:00 is
// accepted and the next clock tick is not.
std::expected<void, std::string> validate_secret_capture_request_materialization_state(
    const SecretCaptureRequestView& view, std::chrono::system_clock::time_point now) {
  if (view.status != "pending" || !view.is_active)
    return std::unexpected(std::string(kNotPendingText));
  if (!view.expires_at)
    return {};
  const auto trimmed = text::trim(*view.expires_at);
  if (trimmed.empty())
    return {};
  const auto expiry = parse_rfc3339(trimmed);
  if (!expiry)
    return std::unexpected(std::string(kInvalidExpiryText));
  if (*expiry < now)
    return std::unexpected(std::string(kExpiredText));
  return {};
}

// Stops at the first field that fails, in the request's order. For a field K with no entered
// value, "replace" fails even when K is in reuse_keys; "ensure" passes when K is reused or not
// required. An unknown intent fails even if a value was entered.
std::expected<void, std::string> validate_capture_values(
    const SecretCaptureRequestView& view, const std::vector<ProjectSecretInput>& secrets,
    const std::vector<std::string>& reuse_keys) {
  for (const auto& field : view.fields) {
    if (field.intent != "ensure" && field.intent != "replace")
      return std::unexpected(std::string(kUnknownIntentText));
    // A value of nothing but whitespace counts as not entered.
    const bool entered = std::ranges::any_of(secrets, [&](const ProjectSecretInput& secret) {
      return secret.key == field.key && !text::trim(secret.value.reveal()).empty();
    });
    if (entered)
      continue;
    if (field.intent == "replace")
      return std::unexpected("Enter a new value for " + field.key + ".");
    if (field.required && std::ranges::find(reuse_keys, field.key) == reuse_keys.end())
      return std::unexpected(field.key + " is required.");
  }
  return {};
}

}  // namespace caldermoss::agent_requests::hitl::secret_capture
