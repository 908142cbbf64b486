#pragma once

// GitHub sign-in with a device code. The agent service runs the flow and keeps the sessions;
// this side forwards, checks a session id before it goes into a path, reads the report strictly,
// and opens GitHub's device-login page, never an address from a reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::github_link::sign_in {

inline constexpr std::string_view kStatusPath = "/github/status";
inline constexpr std::string_view kSessionsPath = "/github/sessions";
inline constexpr std::string_view kInvalidSessionIdText = "Invalid GitHub sign-in session id.";
inline constexpr std::string_view kCouldNotOpenVerificationText =
    "Could not open GitHub verification in your default browser.";

enum class GithubAuthState : std::uint8_t { signed_out, signed_in, in_progress, failed };
inline constexpr auto kGithubAuthStateNames = named_enum::name_table<GithubAuthState::failed>(
    {"signed_out", "signed_in", "in_progress", "failed"});
constexpr const auto& enum_names(GithubAuthState) {
  return kGithubAuthStateNames;
}

struct GithubAuthStatus {
  GithubAuthState state = GithubAuthState::signed_out;
  std::optional<std::string> account;
  std::optional<std::string> session_id;
  // Passed on unchecked and never opened.
  std::optional<std::string> verification_url;
  std::optional<std::string> one_time_code;
  std::optional<std::string> message;
};

std::expected<GithubAuthStatus, json::ReadError> read_auth_status(const json::Value& value);
json::Value to_json(const GithubAuthStatus& status);

// "https://github.com/login/device".
std::string device_login_url();
// "/github/sessions/<id>", or the invalid-session text before anything is sent.
std::expected<std::string, std::string> session_path(std::string_view session_id);

std::expected<GithubAuthStatus, std::string> get_github_auth_status(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<GithubAuthStatus, std::string> start_github_auth(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<GithubAuthStatus, std::string> get_github_auth_session(
    const sidecar::SidecarSupervisor& supervisor, std::string session_id);
std::expected<GithubAuthStatus, std::string> stop_github_auth(
    const sidecar::SidecarSupervisor& supervisor, std::string session_id);
// Opens the page whatever the state of sign-in; null once the browser was asked.
std::expected<json::Value, std::string> open_github_auth_page(platform::Opener& opener);

}  // namespace caldermoss::github_link::sign_in
