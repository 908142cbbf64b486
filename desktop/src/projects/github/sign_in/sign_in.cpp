/*
 * Forwards the sign-in commands to the agent service, where start, poll and stop share the
 * sessions route and each reply is read as the same status record. Starting needs no id; polling
 * and stopping need a session id, which is checked before it enters the path. Opening the login
 * page stands apart: it uses a fixed address and contacts no service.
 */
#include "projects/github/sign_in/sign_in.hpp"

#include <nlohmann/json.hpp>

#include "projects/github/pr_open/github_pr_open.hpp"
#include "projects/github/records/record_reading.hpp"
#include "projects/github/records/records.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::github_link::sign_in {

namespace http = sidecar::supervisor_http;
namespace {

namespace record = json::record;
using record::Text;

using A = GithubAuthStatus;
// Only the state is required. The other members may be missing or null, so a reply of just
// {"state": "signed_out"} is complete, and writing it back gives the five others as null.
constexpr auto kAuthStatus = record::fields<A>(
    github::kForm, record::required<github::Choice<GithubAuthState>>("state", &A::state),
    record::or_null<Text>("account", &A::account),
    record::or_null<Text>("sessionId", &A::session_id),
    record::or_null<Text>("verificationUrl", &A::verification_url),
    record::or_null<Text>("oneTimeCode", &A::one_time_code),
    record::or_null<Text>("message", &A::message));

}  // namespace

std::expected<GithubAuthStatus, json::ReadError> read_auth_status(const json::Value& value) {
  return record::read(kAuthStatus, value);
}

json::Value to_json(const GithubAuthStatus& status) {
  return record::write(kAuthStatus, status);
}

// Built from the same host constant that pull-request addresses are checked against.
std::string device_login_url() {
  return "https://" + std::string(github_pr_open::kGithubWebHost) + "/login/device";
}

// Follows the same character rule as project ids, so "s-1" gives "/github/sessions/s-1", while an
// empty id is refused and cannot fall back to the bare sessions route.
std::expected<std::string, std::string> session_path(std::string_view session_id) {
  auto segment = github::path_segment(session_id);
  if (!segment)
    return std::unexpected(std::string(kInvalidSessionIdText));
  return std::string(kSessionsPath) + "/" + *segment;
}

std::expected<GithubAuthStatus, std::string> get_github_auth_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return http::get_sidecar_json<GithubAuthStatus>(supervisor, kStatusPath, read_auth_status);
}

// Posts JSON null to the bare sessions route, as there is no id yet; later calls take one from the
// caller.
std::expected<GithubAuthStatus, std::string> start_github_auth(
    const sidecar::SidecarSupervisor& supervisor) {
  return http::post_sidecar_json<GithubAuthStatus>(supervisor, kSessionsPath, json::Value(nullptr),
                                                   read_auth_status);
}

std::expected<GithubAuthStatus, std::string> get_github_auth_session(
    const sidecar::SidecarSupervisor& supervisor, std::string session_id) {
  CALDERMOSS_TRY(path, session_path(session_id));
  return http::get_sidecar_json<GithubAuthStatus>(supervisor, path, read_auth_status);
}

// Differs from polling only in the DELETE method, and it too returns a full status record for the
// page to show.
std::expected<GithubAuthStatus, std::string> stop_github_auth(
    const sidecar::SidecarSupervisor& supervisor, std::string session_id) {
  CALDERMOSS_TRY(path, session_path(session_id));
  return http::delete_sidecar_json<GithubAuthStatus>(supervisor, path, read_auth_status);
}

// Takes no supervisor, so it works whether or not the agent service answers.
std::expected<json::Value, std::string> open_github_auth_page(platform::Opener& opener) {
  if (!opener.open_url(device_login_url()))
    return std::unexpected(std::string(kCouldNotOpenVerificationText));
  return json::Value(nullptr);
}

}  // namespace caldermoss::github_link::sign_in
