/*
 * Declares the records, commands and fixed messages for signing coding agents in and out. A status
 * record holds a list of provider entries and, if there is one, the active session; the session
 * commands return a session record alone. The read functions turn JSON into these structs and
 * report a `json::ReadError`, and `to_json` writes them back, while the commands do their own
 * reading and report errors as text. The enums travel as words, through the name table beside each
 * one.
 */
#pragma once

// Signing the coding agents in and out. The agent service runs each sign-in in a pseudo-terminal
// it owns and keeps the session, its output and the account state; the app holds nothing between
// calls and passes the strictly read records on.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/readiness/provider_readiness.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "sidecar/terminal/terminal_bridge.hpp"

namespace caldermoss::provider_sign_in {

using provider_readiness::ExternalProviderId;
using provider_readiness::ProviderConnectionRequired;

enum class ProviderAccountProfile : std::uint8_t { shared, forvale, signed_out };
// The template argument is the last enumerator and the names follow the enumerators' order:
// `signed_out` has value 2 and so takes the third name. A new value needs its name in the same
// position.
inline constexpr auto kProviderAccountProfileNames =
    named_enum::name_table<ProviderAccountProfile::signed_out>({"shared", "forvale", "signed_out"});
// The argument's value is ignored. Its type alone picks the overload, so generic code can find the
// right table from an enum value by argument-dependent lookup.
constexpr const auto& enum_names(ProviderAccountProfile) {
  return kProviderAccountProfileNames;
}

enum class ProviderSignInMethod : std::uint8_t { browser, device };
inline constexpr auto kProviderSignInMethodNames =
    named_enum::name_table<ProviderSignInMethod::device>({"browser", "device"});
constexpr const auto& enum_names(ProviderSignInMethod) {
  return kProviderSignInMethodNames;
}

// `idle` is also the default of a session record, where it goes with an empty id and no provider.
enum class ProviderSignInSessionState : std::uint8_t {
  idle,
  starting,
  running,
  succeeded,
  failed,
  canceled,
};
inline constexpr auto kProviderSignInSessionStateNames =
    named_enum::name_table<ProviderSignInSessionState::canceled>(
        {"idle", "starting", "running", "succeeded", "failed", "canceled"});
constexpr const auto& enum_names(ProviderSignInSessionState) {
  return kProviderSignInSessionStateNames;
}

inline constexpr std::string_view kDeviceCodeCodexOnlyText =
    "Device-code sign-in is available only for Codex.";
// Answers a link that differs from the built-in one; `kDocsNotOpenedText` is for the right link
// when the opener fails.
inline constexpr std::string_view kUnsupportedSignInDocsText =
    "Unsupported provider sign-in documentation link.";
inline constexpr std::string_view kDocsNotOpenedText =
    "Could not open documentation in your default browser.";

// The live output event carries these three members plus the session id and provider. A line here
// has neither, so it means something only inside its session record.
struct ProviderSignInOutputLine {
  std::uint64_t sequence = 0;
  std::string data;
  std::string created_at;
};

// One shape for three uses: the reply to a session command, the active session within a status,
// and the body of a status event. A member added here needs an entry in `kSession` too, or it is
// neither read nor written.
struct ProviderSignInSessionStatus {
  std::optional<std::string> session_id;
  std::optional<ExternalProviderId> provider;
  ProviderSignInSessionState status = ProviderSignInSessionState::idle;
  std::optional<std::string> command_preview;
  // Empty means that no size was given, which is not the same as 0.
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  // Signed, so a negative code fits; empty keeps "no exit code" apart from exit code 0.
  std::optional<std::int32_t> last_exit_code;
  std::optional<std::string> last_error;
  std::vector<ProviderSignInOutputLine> output_lines;
  std::optional<std::string> notice;
};

struct ProviderSignInProviderStatus {
  ExternalProviderId provider = ExternalProviderId::codex_cli;
  std::string label;
  bool installed = false;
  // Three answers: true, false or none. Test the contained value, not just the optional, because
  // an optional holding false still counts as true in a condition.
  std::optional<bool> authenticated;
  bool ready_for_sign_in = false;
  std::optional<ProviderAccountProfile> profile;
  std::optional<bool> logout_unverified;
  std::optional<std::string> account_email;
  std::optional<std::string> workspace_name;
  std::string command_preview;
  // The link as the service sent it. `open_provider_sign_in_docs` accepts it only if it equals
  // `sign_in_docs_url` for the same provider.
  std::string docs_url;
  std::string detail;
  std::string manual_fallback;
  std::optional<std::string> repair_action;
  std::optional<ProviderConnectionRequired> connection_required;
};

struct ProviderSignInStatus {
  // Plain text, unlike the session's state: no name table limits it, so code that compares it must
  // expect words it does not know.
  std::string status;
  std::vector<ProviderSignInProviderStatus> providers;
  std::optional<ProviderSignInSessionStatus> active_session;
  std::string checked_at;
  std::optional<std::string> last_error;
};

std::expected<ProviderSignInSessionStatus, json::ReadError> read_session_status(
    const json::Value& value);
std::expected<ProviderSignInStatus, json::ReadError> read_sign_in_status(const json::Value& value);
// Members in order; absent ones as null, but `notice` is left out when absent.
json::Value to_json(const ProviderSignInSessionStatus& session);
// Absent `profile`, `logoutUnverified`, `accountEmail`, `workspaceName` and
// `connectionRequired` are left out of an entry; every other absent member is null.
json::Value to_json(const ProviderSignInStatus& status);

// The built-in sign-in guide of each coding agent; only that exact link is ever opened.
std::string_view sign_in_docs_url(ExternalProviderId provider);

using SessionId = sidecar::terminal::SessionId;

std::expected<ProviderSignInStatus, std::string> get_provider_sign_in_status(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<ProviderSignInStatus, std::string> sign_out_provider_account(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider);
// Needs an opener instead of the supervisor, and gives JSON null on success.
std::expected<json::Value, std::string> open_provider_sign_in_docs(platform::Opener& opener,
                                                                   ExternalProviderId provider,
                                                                   std::string docs_url);

// The record's `session_id` identifies the session for the three commands below. It is optional,
// so check that it is there before using it.
std::expected<ProviderSignInSessionStatus, std::string> start_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider, std::uint16_t cols,
    std::uint16_t rows, std::optional<ProviderSignInMethod> method,
    std::optional<bool> switch_account);
std::expected<ProviderSignInSessionStatus, std::string> write_provider_sign_in_input(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id, std::string data);
std::expected<ProviderSignInSessionStatus, std::string> resize_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id, std::uint16_t cols,
    std::uint16_t rows);
std::expected<ProviderSignInSessionStatus, std::string> stop_provider_sign_in_session(
    const sidecar::SidecarSupervisor& supervisor, SessionId session_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::provider_sign_in
