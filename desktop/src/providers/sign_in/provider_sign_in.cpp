/*
 * Turns sign-in calls into HTTP requests to the agent service and reads the replies into typed
 * records. The field tables serve both directions: the table that reads a reply also writes the
 * record back as JSON, so the two cannot drift apart. A sign-in begins with a start request; the
 * session id then addresses the input, resize and stop requests, and these four all answer with a
 * session record. Opening the documentation sends nothing to the service. Failures come back as
 * text in the error side of the result.
 */
#include "providers/sign_in/provider_sign_in.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "providers/sign_in/session_record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::provider_sign_in {
namespace {

namespace http = sidecar::supervisor_http;
namespace record = json::record;
namespace wire = json::members;

// The start request posts to this path as it is; `session_path` adds an id and an action to it.
constexpr std::string_view kSessionsPath = "/onboarding/provider-sign-in/sessions";

using record::Name;
using record::Text;
using session_record::kForm;
using session_record::kSession;

using P = ProviderSignInProviderStatus;
// The choice between `or_null` and `optional` decides how an empty value is written: no
// `authenticated` value gives a null member, while no `profile` gives no member at all. Changing
// the kind of a field therefore changes what the app sends on, not just what it accepts.
constexpr auto kProvider = record::fields<P>(
    kForm, record::required<Name<ExternalProviderId>>("provider", &P::provider),
    record::required<Text>("label", &P::label),
    record::required<record::Bool>("installed", &P::installed),
    record::or_null<record::Bool>("authenticated", &P::authenticated),
    record::required<record::Bool>("readyForSignIn", &P::ready_for_sign_in),
    record::optional<Name<ProviderAccountProfile>>("profile", &P::profile),
    record::optional<record::Bool>("logoutUnverified", &P::logout_unverified),
    record::optional<Text>("accountEmail", &P::account_email),
    record::optional<Text>("workspaceName", &P::workspace_name),
    record::required<Text>("commandPreview", &P::command_preview),
    record::required<Text>("docsUrl", &P::docs_url), record::required<Text>("detail", &P::detail),
    record::required<Text>("manualFallback", &P::manual_fallback),
    record::or_null<Text>("repairAction", &P::repair_action),
    record::optional<Name<ProviderConnectionRequired>>("connectionRequired",
                                                       &P::connection_required));

using St = ProviderSignInStatus;
// `kProvider` reads the list entries and `kSession` the active session, so both must be defined
// before this table. `kSession` is the same table that single-session replies go through.
constexpr auto kStatus = record::fields<St>(
    kForm, record::required<Text>("status", &St::status),
    record::required<record::List<record::Of<kProvider>>>("providers", &St::providers),
    record::or_null<record::Of<kSession>>("activeSession", &St::active_session),
    record::required<Text>("checkedAt", &St::checked_at),
    record::or_null<Text>("lastError", &St::last_error));

// The id is encoded as one path component, so a character with a meaning in URLs cannot change the
// path around it. Session s1 with "/resize" gives /onboarding/provider-sign-in/sessions/s1/resize;
// an empty action gives the path of the session itself.
std::string session_path(const SessionId& session, std::string_view action) {
  return std::string(kSessionsPath) + "/" +
         sidecar::loopback_client::encode_component(session.text()) + std::string(action);
}

}  // namespace

std::expected<ProviderSignInSessionStatus, json::ReadError> read_session_status(
    const json::Value& value) {
  return record::read(kSession, value);
}

std::expected<ProviderSignInStatus, json::ReadError> read_sign_in_status(const json::Value& value) {
  return record::read(kStatus, value);
}

json::Value to_json(const ProviderSignInSessionStatus& session) {
  return record::write(kSession, session);
}

json::Value to_json(const ProviderSignInStatus& status) {
  return record::write(kStatus, status);
}

// The returned views point at string literals and stay valid for the whole run. The switch has no
// default, which lets a compiler warn when a new agent has no case.
std::string_view sign_in_docs_url(ExternalProviderId provider) {
  switch (provider) {
    case ExternalProviderId::codex_cli:
      return "https://developers.openai.com/codex/auth";
    case ExternalProviderId::claude_code_cli:
      return "https://code.claude.com/docs/en/authentication";
  }
  return {};
}

std::expected<ProviderSignInStatus, std::string> get_provider_sign_in_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return http::get_sidecar_json<ProviderSignInStatus>(
      supervisor, "/onboarding/provider-sign-in/status", read_sign_in_status);
}

// The reply is a whole status record, read like that of `get_provider_sign_in_status`, so the
// caller gets the account entries along with the outcome.
std::expected<ProviderSignInStatus, std::string> sign_out_provider_account(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider) {
  json::Value body = json::Value::object();
  body["provider"] = wire::name(provider);
  return http::post_sidecar_json<ProviderSignInStatus>(
      supervisor, "/onboarding/provider-sign-in/sign-out", body, read_sign_in_status);
}

std::expected<json::Value, std::string> open_provider_sign_in_docs(platform::Opener& opener,
                                                                   ExternalProviderId provider,
                                                                   std::string docs_url) {
  const std::string_view built_in = sign_in_docs_url(provider);
  // Byte for byte: a link from a reply is opened only when it is the one this app ships.
  if (docs_url != built_in)
    return std::unexpected(std::string(kUnsupportedSignInDocsText));
  // What is opened is the app's own constant, not the caller's string, even though the two are
  // equal by now.
  if (!opener.open_url(built_in))
    return std::unexpected(std::string(kDocsNotOpenedText));
  // Success has nothing to report, so the command answers with JSON null.
  return json::Value(nullptr);
}

// An empty `method` does not equal `device`, so Claude Code without a method still goes to the
// service, as does Codex with `device`. Just the pair of Claude Code and `device` ends here,
// before a body is built.
std::expected<ProviderSignInSessionStatus, std::string> start_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider, std::uint16_t cols,
    std::uint16_t rows, std::optional<ProviderSignInMethod> method,
    std::optional<bool> switch_account) {
  // Claude Code has no device-code flow; the agent service is not asked to try one.
  if (provider == ExternalProviderId::claude_code_cli && method == ProviderSignInMethod::device)
    return std::unexpected(std::string(kDeviceCodeCodexOnlyText));
  json::Value body = json::Value::object();
  body["provider"] = wire::name(provider);
  body["cols"] = cols;
  body["rows"] = rows;
  // These two are added when the caller gave a value; otherwise the body holds just provider, cols
  // and rows.
  wire::set_if(body, "method", method);
  wire::set_if(body, "switchAccount", switch_account);
  return http::post_sidecar_json<ProviderSignInSessionStatus>(supervisor, kSessionsPath, body,
                                                              read_session_status);
}

std::expected<ProviderSignInSessionStatus, std::string> write_provider_sign_in_input(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id, std::string data) {
  json::Value body = json::Value::object();
  // Input may hold control characters, such as U+0003 for Ctrl-C; inside a JSON string they travel
  // escaped. The parameter is moved from here, so it must not be read afterwards.
  body["data"] = std::move(data);
  return http::post_sidecar_json<ProviderSignInSessionStatus>(
      supervisor, session_path(session_id, "/input"), body, read_session_status);
}

// The size goes in the body and the id in the path, as with input. The reply is a full session
// record, not a bare acknowledgement.
std::expected<ProviderSignInSessionStatus, std::string> resize_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id, std::uint16_t cols,
    std::uint16_t rows) {
  json::Value body = json::Value::object();
  body["cols"] = cols;
  body["rows"] = rows;
  return http::post_sidecar_json<ProviderSignInSessionStatus>(
      supervisor, session_path(session_id, "/resize"), body, read_session_status);
}

std::expected<ProviderSignInSessionStatus, std::string> stop_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id) {
  // The empty action leaves the session's own path, and DELETE on it is the stop request. It has
  // no body, yet the reply is read as a session record like the others.
  return http::delete_sidecar_json<ProviderSignInSessionStatus>(
      supervisor, session_path(session_id, ""), read_session_status);
}

}  // namespace caldermoss::provider_sign_in
