#pragma once

// Browser sign-in of a remote OAuth connection. The agent service runs the OAuth exchange and
// holds the result; this side starts the session for the connection the user sees, opens the
// authorization address it was given (after checking it) in the system browser, follows the
// session from the background, and once the credentials are ready takes them into the vault as a
// new credential revision, hands them to the agent service and marks the session complete.
// Credential values never reach the page.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "async_runtime/clock.hpp"
#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "url/url.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::mcp_connections::oauth {

inline constexpr std::string_view kSetupTimedOutText = "Sign-in setup timed out. Try again.";
inline constexpr std::string_view kNotOAuthText =
    "Choose a remote connection that supports browser sign-in.";
inline constexpr std::string_view kNotStartedText = "Sign-in could not be started.";
inline constexpr std::string_view kStartInterruptedText = "Sign-in was interrupted. Try again.";
inline constexpr std::string_view kNotConfirmedText = "Sign-in could not be confirmed. Try again.";
inline constexpr std::string_view kUnsupportedAddressText =
    "The sign-in service returned an unsupported browser address.";
inline constexpr std::string_view kBrowserFailedText =
    "Could not open sign-in in your system browser.";
inline constexpr std::string_view kInterruptedText = "Sign-in was interrupted.";
inline constexpr std::string_view kEarlierConfigurationText =
    "Sign-in belongs to an earlier connection configuration.";
inline constexpr std::string_view kCanceledOrChangedText = "Sign-in was canceled or changed.";
inline constexpr std::string_view kInvalidConnectionInfoText =
    "Sign-in returned invalid connection information.";

inline constexpr std::string_view kBrowserUnavailable = "browser_unavailable";
inline constexpr std::string_view kNativeOAuthFailed = "native_oauth_failed";
inline constexpr std::string_view kOAuthTimeout = "oauth_timeout";

enum class SessionStatus : std::uint8_t { pending, ready, complete, canceled, failed };
inline constexpr auto kSessionStatusNames = named_enum::name_table<SessionStatus::failed>(
    {"pending", "ready", "complete", "canceled", "failed"});
constexpr const auto& enum_names(SessionStatus) {
  return kSessionStatusNames;
}

struct StartedSession {
  std::string session_id;
  std::optional<std::string> authorization_url;
};
std::expected<StartedSession, json::ReadError> read_started(const json::Value& value);
// {"status"}: one of the five words, or an object whose one member is that word and holds null.
std::expected<SessionStatus, json::ReadError> read_session_state(const json::Value& value);

// An absolute address with a host, without user name, password or fragment, https (or http when
// allowed), and no query key that would hand over a secret.
std::expected<url::Url, std::string> authorization_url(std::string_view address, bool allow_http);

struct Authorization {
  StartedSession session;
  bool allow_http = false;  // the connection's network policy is "private"
};
// Confirms the connection, requires a remote OAuth one, and starts a session for it.
std::expected<Authorization, std::string> authorize(const sidecar::SidecarSupervisor& supervisor,
                                                    const credentials::Timings& timings,
                                                    std::string_view connection_id,
                                                    std::int64_t expected_revision,
                                                    const async_runtime::Deadline& until);

// Tells the agent service why this side gave the session up; the outcome is dropped.
void report_failure(const sidecar::SidecarSupervisor& supervisor,
                    const credentials::Timings& timings, std::string_view connection_id,
                    std::string_view session_id, std::string_view code);

// The end of a sign-in, from waiting for readiness to the completed session. Also success when
// the session ended at the agent service before anything was taken.
std::expected<void, std::string> finish_authorization(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view connection_id, std::string_view session_id, std::int64_t expected_revision,
    std::uint64_t generation, const async_runtime::Deadline& until, std::stop_token stop = {});

// The background completion: finish_authorization within the sign-in limit, and on a failure,
// while the launch that started it is still current, its failure code. The operation token is
// held until it ends.
void complete_sign_in(std::shared_ptr<sidecar::SidecarSupervisor> supervisor,
                      std::shared_ptr<const credentials::McpConnectionSecrets> secrets,
                      std::string connection_id, std::string session_id,
                      std::int64_t expected_revision, std::uint64_t generation,
                      secret_vault_handle::OperationToken token, std::stop_token stop);

// The command: starts the sign-in and its completion, answers {"sessionId"}.
std::expected<json::Value, std::string> authorize_mcp_connection(
    sidecar::SidecarSupervisor& supervisor, credentials::McpConnectionSecrets& secrets,
    platform::Opener& opener, std::string connection_id, std::int64_t expected_revision);

}  // namespace caldermoss::mcp_connections::oauth
