/*
 * Carries provider sign-in between the app and the agent service. Each request goes out through
 * the supervisor's HTTP helpers together with the reader that turns its reply into a typed record,
 * and a member that cannot be read fails the whole reply instead of leaving a half-filled record.
 * Starting, typing into, resizing and stopping a session all answer with that session's status, so
 * one reader serves the four. The session members are read from and written to an object the
 * caller supplies, because they appear alone, inside the overall status and inside a live event
 * line.
 */
#include "provider_sign_in/provider_sign_in.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::provider_sign_in {
namespace {

namespace http = sidecar::supervisor_http;
namespace wire = json::members;
using wire::or_null;
using wire::read_enum;
using wire::read_optional_enum;

// Start posts to this path as it stands; the other session calls extend it through session_path.
constexpr std::string_view kSessionsPath = "/onboarding/provider-sign-in/sessions";

std::expected<ProviderSignInOutputLine, json::ReadError> read_output_line(json::ObjectReader& r) {
  ProviderSignInOutputLine line;
  CALDERMOSS_TRY_ASSIGN(line.sequence, r.u64("sequence"));
  CALDERMOSS_TRY_ASSIGN(line.data, r.string("data"));
  CALDERMOSS_TRY_ASSIGN(line.created_at, r.string("createdAt"));
  return line;
}

// The optional members keep "not reported" apart from a real answer: an empty authenticated means
// the service did not say, which is not the same as false.
std::expected<ProviderSignInProviderStatus, json::ReadError> read_provider(json::ObjectReader& r) {
  ProviderSignInProviderStatus p;
  CALDERMOSS_TRY_ASSIGN(p.provider, read_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(p.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(p.installed, r.boolean("installed"));
  CALDERMOSS_TRY_ASSIGN(p.authenticated, r.optional_boolean("authenticated"));
  CALDERMOSS_TRY_ASSIGN(p.ready_for_sign_in, r.boolean("readyForSignIn"));
  CALDERMOSS_TRY_ASSIGN(p.profile, read_optional_enum<ProviderAccountProfile>(r, "profile"));
  CALDERMOSS_TRY_ASSIGN(p.logout_unverified, r.optional_boolean("logoutUnverified"));
  CALDERMOSS_TRY_ASSIGN(p.account_email, r.optional_string("accountEmail"));
  CALDERMOSS_TRY_ASSIGN(p.workspace_name, r.optional_string("workspaceName"));
  CALDERMOSS_TRY_ASSIGN(p.command_preview, r.string("commandPreview"));
  CALDERMOSS_TRY_ASSIGN(p.docs_url, r.string("docsUrl"));
  CALDERMOSS_TRY_ASSIGN(p.detail, r.string("detail"));
  CALDERMOSS_TRY_ASSIGN(p.manual_fallback, r.string("manualFallback"));
  CALDERMOSS_TRY_ASSIGN(p.repair_action, r.optional_string("repairAction"));
  CALDERMOSS_TRY_ASSIGN(p.connection_required,
                        read_optional_enum<ProviderConnectionRequired>(r, "connectionRequired"));
  return p;
}

// Uses the same member names as read_provider, so a member added to one belongs in the other too.
// Absence is written in two ways: authenticated and repairAction go out as null, while the members
// written through set_if go out only when they hold a value.
json::Value provider_json(const ProviderSignInProviderStatus& p) {
  json::Value out = json::Value::object();
  out["provider"] = wire::name(p.provider);
  out["label"] = p.label;
  out["installed"] = p.installed;
  out["authenticated"] = or_null(p.authenticated);
  out["readyForSignIn"] = p.ready_for_sign_in;
  wire::set_if(out, "profile", p.profile);
  wire::set_if(out, "logoutUnverified", p.logout_unverified);
  wire::set_if(out, "accountEmail", p.account_email);
  wire::set_if(out, "workspaceName", p.workspace_name);
  out["commandPreview"] = p.command_preview;
  out["docsUrl"] = p.docs_url;
  out["detail"] = p.detail;
  out["manualFallback"] = p.manual_fallback;
  out["repairAction"] = or_null(p.repair_action);
  wire::set_if(out, "connectionRequired", p.connection_required);
  return out;
}

// The id is encoded as one path component, so a character such as a slash inside it cannot add a
// segment. The action brings its own leading slash: id abc with "/input" gives
// /onboarding/provider-sign-in/sessions/abc/input, and an empty action gives the path of the
// session itself.
std::string session_path(const SessionId& session, std::string_view action) {
  return std::string(kSessionsPath) + "/" +
         sidecar::loopback_client::encode_component(session.text()) + std::string(action);
}

}  // namespace

// Takes an open reader rather than a JSON value so that a caller can go on reading other members
// of the same object, as the status event does with message and createdAt. The id, provider, size
// and times are optional while status is not, so a status can be read even when no session has
// been started.
std::expected<ProviderSignInSessionStatus, json::ReadError> read_session_members(
    json::ObjectReader& r) {
  ProviderSignInSessionStatus s;
  CALDERMOSS_TRY_ASSIGN(s.session_id, r.optional_string("sessionId"));
  CALDERMOSS_TRY_ASSIGN(s.provider, read_optional_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(s.status, read_enum<ProviderSignInSessionState>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(s.command_preview, r.optional_string("commandPreview"));
  // Held in 16 bits, the same width that start and resize send, so 65535 is the largest size a
  // session can report.
  CALDERMOSS_TRY_ASSIGN(s.cols, r.optional_integer<std::uint16_t>("cols"));
  CALDERMOSS_TRY_ASSIGN(s.rows, r.optional_integer<std::uint16_t>("rows"));
  CALDERMOSS_TRY_ASSIGN(s.started_at, r.optional_string("startedAt"));
  CALDERMOSS_TRY_ASSIGN(s.ended_at, r.optional_string("endedAt"));
  CALDERMOSS_TRY_ASSIGN(s.last_exit_code, r.optional_integer<std::int32_t>("lastExitCode"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  CALDERMOSS_TRY_ASSIGN(s.output_lines, wire::read_objects<ProviderSignInOutputLine>(
                                            r, "outputLines", read_output_line));
  CALDERMOSS_TRY_ASSIGN(s.notice, r.optional_string("notice"));
  return s;
}

// Members not known here are ignored, so the agent service can add some to its reply without
// breaking this reader.
std::expected<ProviderSignInSessionStatus, json::ReadError> read_session_status(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  return read_session_members(r);
}

std::expected<ProviderSignInStatus, json::ReadError> read_sign_in_status(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  ProviderSignInStatus s;
  CALDERMOSS_TRY_ASSIGN(s.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(
      s.providers, wire::read_objects<ProviderSignInProviderStatus>(r, "providers", read_provider));
  // The nested session goes through the same member reader as a session reply. When there is none,
  // active_session stays empty; when there is one that cannot be read, the whole status fails with
  // that error.
  CALDERMOSS_TRY(session, r.optional_object("activeSession"));
  if (session) {
    CALDERMOSS_TRY(active, read_session_members(*session));
    s.active_session = std::move(active);
  }
  CALDERMOSS_TRY_ASSIGN(s.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

// Fills the caller's object instead of returning a new one, so the session members can sit beside
// others at the same level. A member of the same name already in the object is overwritten, so
// callers add their own afterwards. Absent values become null, apart from notice, which is written
// only when set.
void write_session_members(const ProviderSignInSessionStatus& s, json::Value& out) {
  out["sessionId"] = or_null(s.session_id);
  out["provider"] = or_null(s.provider);
  out["status"] = wire::name(s.status);
  out["commandPreview"] = or_null(s.command_preview);
  out["cols"] = or_null(s.cols);
  out["rows"] = or_null(s.rows);
  out["startedAt"] = or_null(s.started_at);
  out["endedAt"] = or_null(s.ended_at);
  out["lastExitCode"] = or_null(s.last_exit_code);
  out["lastError"] = or_null(s.last_error);
  // Lines keep the order they are held in and carry their sequence numbers with them; nothing is
  // sorted or merged here.
  json::Value lines = json::Value::array();
  for (const auto& line : s.output_lines) {
    json::Value l = json::Value::object();
    l["sequence"] = line.sequence;
    l["data"] = line.data;
    l["createdAt"] = line.created_at;
    lines.push_back(std::move(l));
  }
  out["outputLines"] = std::move(lines);
  wire::set_if(out, "notice", s.notice);
}

json::Value to_json(const ProviderSignInSessionStatus& session) {
  json::Value out = json::Value::object();
  write_session_members(session, out);
  return out;
}

json::Value to_json(const ProviderSignInStatus& status) {
  json::Value out = json::Value::object();
  out["status"] = status.status;
  json::Value providers = json::Value::array();
  for (const auto& p : status.providers)
    providers.push_back(provider_json(p));
  out["providers"] = std::move(providers);
  // The member is present either way, as a full session object or as null, so the page can test
  // its value without first testing that it exists.
  out["activeSession"] =
      status.active_session ? to_json(*status.active_session) : json::Value(nullptr);
  out["checkedAt"] = status.checked_at;
  out["lastError"] = or_null(status.last_error);
  return out;
}

// The views point at string literals and stay valid for the whole run. There is no default case,
// which lets the compiler warn when a new provider has no address; the empty result after the
// switch is reached only by a value that no case lists.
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

// The reply is a complete status, not a bare acknowledgement, so the caller can replace what it
// shows without asking again.
std::expected<ProviderSignInStatus, std::string> sign_out_provider_account(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider) {
  json::Value body = json::Value::object();
  body["provider"] = wire::name(provider);
  return http::post_sidecar_json<ProviderSignInStatus>(
      supervisor, "/onboarding/provider-sign-in/sign-out", body, read_sign_in_status);
}

// The address passed in serves only for the comparison; what is opened is the built-in one. An
// address that differs by a single trailing slash is refused. Refusal and failure to open have
// separate texts, and success has nothing to report, so it returns JSON null.
std::expected<json::Value, std::string> open_provider_sign_in_docs(platform::Opener& opener,
                                                                   ExternalProviderId provider,
                                                                   std::string docs_url) {
  const std::string_view built_in = sign_in_docs_url(provider);
  // Byte for byte: a link from a reply is opened only when it is the one this app ships.
  if (docs_url != built_in)
    return std::unexpected(std::string(kUnsupportedSignInDocsText));
  if (!opener.open_url(built_in))
    return std::unexpected(std::string(kDocsNotOpenedText));
  return json::Value(nullptr);
}

// The device check comes before the body is built, so a refused combination sends no request. An
// empty method never equals device, so Claude Code with no method given goes through. Method and
// switchAccount are put in the body only when the caller chose them, which leaves an unset choice
// to the agent service.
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
  wire::set_if(body, "method", method);
  wire::set_if(body, "switchAccount", switch_account);
  return http::post_sidecar_json<ProviderSignInSessionStatus>(supervisor, kSessionsPath, body,
                                                              read_session_status);
}

// The data goes out exactly as given: nothing is trimmed and no line end is added, so a caller who
// wants a line entered must include its line end.
std::expected<ProviderSignInSessionStatus, std::string> write_provider_sign_in_input(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id, std::string data) {
  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  return http::post_sidecar_json<ProviderSignInSessionStatus>(
      supervisor, session_path(session_id, "/input"), body, read_session_status);
}

// Both dimensions are sent each time, even when just one has changed.
std::expected<ProviderSignInSessionStatus, std::string> resize_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id, std::uint16_t cols,
    std::uint16_t rows) {
  json::Value body = json::Value::object();
  body["cols"] = cols;
  body["rows"] = rows;
  return http::post_sidecar_json<ProviderSignInSessionStatus>(
      supervisor, session_path(session_id, "/resize"), body, read_session_status);
}

// With an empty action the path names the session itself, and the DELETE method is what asks for
// the stop. The reply is read as a session status, so the caller can show how the session stands
// afterwards.
std::expected<ProviderSignInSessionStatus, std::string> stop_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id) {
  return http::delete_sidecar_json<ProviderSignInSessionStatus>(
      supervisor, session_path(session_id, ""), read_session_status);
}

}  // namespace caldermoss::provider_sign_in
