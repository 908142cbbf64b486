#include "agent_requests/hitl/secret_capture/request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent_requests/hitl/requests.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {
namespace {

namespace loopback = sidecar::loopback_client;

std::expected<SecretCaptureFieldView, json::ReadError> read_field(const json::Value& value) {
  CALDERMOSS_TRY(object, record_object(value, {"key", "required", "intent"}, 1));
  CALDERMOSS_TRY(r, json::ObjectReader::over(object, json::UnknownMembers::ignore));
  SecretCaptureFieldView field;
  CALDERMOSS_TRY_ASSIGN(field.key, r.string("key"));
  CALDERMOSS_TRY(required, r.optional_boolean("required"));
  CALDERMOSS_TRY(intent, r.optional_string("intent"));
  field.required = required.value_or(true);
  if (intent)
    field.intent = std::move(*intent);
  return field;
}

constexpr std::string_view kNamed[] = {"requestId", "projectId", "status",       "isActive",
                                       "expiresAt", "fields",    "submittedKeys"};

// A list that may be absent but not null.
std::expected<const json::Value*, json::ReadError> optional_list(const json::Value& object,
                                                                 std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end())
    return nullptr;
  if (!it->is_array()) {
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::wrong_type, "expected an array", std::string(name)});
  }
  return &*it;
}

}  // namespace

std::string_view default_intent() {
  return "ensure";
}

std::expected<SecretCaptureRequestView, json::ReadError> read_secret_capture_request(
    std::string_view body) {
  CALDERMOSS_TRY(value, json::parse(body, record_read_options()));
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  SecretCaptureRequestView view;
  CALDERMOSS_TRY_ASSIGN(view.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(view.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(view.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(view.is_active, r.boolean("isActive"));
  CALDERMOSS_TRY_ASSIGN(view.expires_at, r.optional_string("expiresAt"));
  CALDERMOSS_TRY(fields, optional_list(value, "fields"));
  if (fields) {
    for (const auto& field : *fields) {
      CALDERMOSS_TRY(read, read_field(field));
      view.fields.push_back(std::move(read));
    }
  }
  CALDERMOSS_TRY(keys, optional_list(value, "submittedKeys"));
  if (keys) {
    CALDERMOSS_TRY(array, json::ArrayReader::over(*keys));
    CALDERMOSS_TRY_ASSIGN(view.submitted_keys, array.strings());
  }
  json::Value rest = json::Value::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::ranges::find(kNamed, it.key()) == std::end(kNamed))
      rest[it.key()] = it.value();
  }
  view.rest = std::make_shared<const json::Value>(std::move(rest));
  return view;
}

json::Value to_json(const SecretCaptureRequestView& view) {
  json::Value out = json::Value::object();
  out["requestId"] = view.request_id;
  out["projectId"] = view.project_id;
  out["status"] = view.status;
  out["isActive"] = view.is_active;
  out["expiresAt"] = view.expires_at ? json::Value(*view.expires_at) : json::Value(nullptr);
  json::Value fields = json::Value::array();
  for (const auto& field : view.fields)
    fields.push_back({{"key", field.key}, {"required", field.required}, {"intent", field.intent}});
  out["fields"] = std::move(fields);
  out["submittedKeys"] = view.submitted_keys;
  if (view.rest) {
    for (auto it = view.rest->begin(); it != view.rest->end(); ++it)
      out[it.key()] = it.value();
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
    if (auto* text = std::get_if<std::string>(&sent.error()))
      return std::unexpected(std::move(*text));
    return std::unexpected(std::string(loopback::kReconnectingText));
  }
  CALDERMOSS_TRY(reply, loopback::ensure_success_response(std::move(*sent)));
  if (!reply.body_complete)
    return std::unexpected(loopback::invalid_response_error());
  auto view = read_secret_capture_request(reply.body);
  if (!view)
    return std::unexpected(loopback::invalid_response_error());
  if (view->request_id != request_id)
    return std::unexpected(std::string(kMismatchedRequestText));
  return std::move(*view);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  return rfc3339::parse(s);
}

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

std::expected<void, std::string> validate_capture_values(
    const SecretCaptureRequestView& view, const std::vector<ProjectSecretInput>& secrets,
    const std::vector<std::string>& reuse_keys) {
  for (const auto& field : view.fields) {
    if (field.intent != "ensure" && field.intent != "replace")
      return std::unexpected(std::string(kUnknownIntentText));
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
