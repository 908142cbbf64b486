#pragma once

// The credential broker: every change of a connection's stored credentials, and every hand-out
// of them, happens only against a fresh credential intent the agent service issued for exactly
// that connection at exactly the expected revision; changes are then settled by a commit.
//
// Requests of this module run under the request limit of the connection timings (5 s); a caller
// with a longer limit of its own (a browser sign-in) passes it as `until`, and the earlier wins.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::mcp_connections::broker {

using credentials::McpConnectionSecrets;
using credentials::Timings;
using credentials::Values;
using sidecar::SidecarSupervisor;
using sidecar::loopback_client::SidecarResponseError;

inline constexpr std::string_view kIdentityInvalidText = "Connection identity is invalid.";
inline constexpr std::string_view kNoResponseText =
    "The connection service did not respond. Try again.";
inline constexpr std::string_view kConnectionChangedText =
    "Connection changed. Refresh its settings before trying again.";
inline constexpr std::string_view kAuthorizationChangedText =
    "Connection credential authorization changed. Try again.";
inline constexpr std::string_view kTransportInvalidText = "Connection transport is invalid.";
inline constexpr std::string_view kSignInFirstText =
    "Sign in or save the credentials for this connection before testing.";
inline constexpr std::string_view kTestInterruptedText =
    "Connection test was interrupted. Try again.";
inline constexpr std::string_view kRevisionInvalidText =
    "Connection credential revision is invalid.";
inline constexpr std::string_view kContextInvalidText = "Connection credential context is invalid.";
inline constexpr std::string_view kNotCapturedText = "Connection credential could not be captured.";
inline constexpr std::string_view kCaptureUnfinishedText =
    "Connection credential capture did not finish. Remove credentials before retrying.";
inline constexpr std::string_view kCaptureUnconfirmedText =
    "Credential capture was not confirmed. Refresh the connection; remove credentials before "
    "trying another capture.";
inline constexpr std::string_view kCommitUnconfirmedText =
    "The connection credential commit was not confirmed.";

inline constexpr std::string_view kConnectionsPath = "/mcp-connections";
inline constexpr std::string_view kCommitPath = "/mcp-connections/internal/credential-commit";
inline constexpr std::string_view kMaterializedPath =
    "/mcp-connections/internal/credentials/materialized";

// 1 to 80 ASCII letters, digits and "-".
bool valid_connection_id(std::string_view id);
// The words the connections collection uses for routes of its own: a connection of that name
// would address them instead.
bool route_word(std::string_view id);
// The id rule, no route word, and an expected revision of at least 1.
std::expected<void, std::string> check_identity(std::string_view connection_id,
                                                std::int64_t expected_revision);
inline constexpr std::string_view kUnsafeIdText =
    "This connection or assignment identity is invalid.";
// The rule of every identifier the front end names in a path or query: 1 to 160 ASCII letters,
// digits, "-", ".", ":" or "_", and neither "." nor "..". The id itself when it passes.
std::expected<std::string, std::string> safe_id(std::string_view id);

// "/mcp-connections/" + id, for an id that passed a rule.
std::string connection_path(std::string_view connection_id);

// The request limit, cut short by the caller's own.
async_runtime::Deadline request_deadline(const Timings& timings,
                                         const async_runtime::Deadline& until);
// A time-limited request's result with an elapsed limit as the no-response text.
template <class T>
std::expected<T, std::string> within_limit(
    std::expected<T, sidecar::supervisor_http::Limited<std::string>> result) {
  if (result)
    return std::move(*result);
  if (auto* text = std::get_if<std::string>(&result.error()))
    return std::unexpected(std::move(*text));
  return std::unexpected(std::string(kNoResponseText));
}

// The agent service's record of the connection, when it is still that connection at that
// revision.
std::expected<json::Value, std::string> assert_connection(
    const SidecarSupervisor& supervisor, const Timings& timings, std::string_view connection_id,
    std::int64_t expected_revision,
    const async_runtime::Deadline& until = async_runtime::Deadline::never());

enum class Operation : std::uint8_t { save, remove, read };
inline constexpr auto kOperationNames =
    named_enum::name_table<Operation::read>({"save", "remove", "read"});
constexpr const auto& enum_names(Operation) {
  return kOperationNames;
}

struct CredentialIntent {
  std::string request_id;
  std::string connection_id;
  std::int64_t connection_revision = 0;
  std::int64_t credential_revision = 0;
  std::string endpoint;
  std::string expires_at;

  friend bool operator==(const CredentialIntent&, const CredentialIntent&) = default;
};

// Exactly the six members.
std::expected<CredentialIntent, json::ReadError> read_intent(const json::Value& value);
// For that connection at that revision, with nothing missing.
std::expected<void, std::string> validate_intent(const CredentialIntent& intent,
                                                 std::string_view connection_id,
                                                 std::int64_t expected_revision);
// {"expectedRevision", ["oauthSessionId",] "operation"}.
json::Value intent_body(std::int64_t expected_revision, Operation operation,
                        const std::optional<std::string>& oauth_session_id = std::nullopt);
// Asks for an intent and checks it.
std::expected<CredentialIntent, std::string> intent(
    const SidecarSupervisor& supervisor, const Timings& timings, std::string_view connection_id,
    std::int64_t expected_revision, Operation operation,
    const std::optional<std::string>& oauth_session_id = std::nullopt,
    const async_runtime::Deadline& until = async_runtime::Deadline::never());

// {"configured","connectionId","credentialRevision","endpoint","expectedRevision","requestId"}.
json::Value commit_body(const CredentialIntent& intent, std::int64_t new_revision, bool configured);
// The commit, in the detailed error mode; an elapsed limit is the unconfirmed text without code.
std::expected<json::Value, SidecarResponseError> commit(
    const SidecarSupervisor& supervisor, const Timings& timings, const CredentialIntent& intent,
    std::int64_t new_revision, bool configured,
    const async_runtime::Deadline& until = async_runtime::Deadline::never());
// The error codes that mean the commit certainly did not happen.
bool definitively_refused(const SidecarResponseError& error);

// Stores `values` as the next credential revision: staged, committed, then the older revisions
// removed (commit accepted) or the staged one discarded (commit refused). The commit's reply.
// The caller holds the credential lock.
std::expected<json::Value, std::string> capture(
    const SidecarSupervisor& supervisor, const McpConnectionSecrets& secrets,
    const CredentialIntent& intent, const Values& values,
    const async_runtime::Deadline& until = async_runtime::Deadline::never());

// Whether a connection with this transport needs stored credentials.
bool credentials_needed(const json::Value& transport);
// {"requestId","connectionId","connectionRevision","credentialRevision","endpoint","values"
//  [,"executablePath"]}, written into a zeroed buffer.
secret::SecretBuffer materialized_body(const CredentialIntent& intent, const Values& values,
                                       const std::optional<std::string>& executable_path);

// Hands the connection's credentials (and, for a stdio connection, its verified program) to the
// agent-service launch of `generation`, under the credential lock.
std::expected<void, std::string> deliver_for_generation(
    const SidecarSupervisor& supervisor, const McpConnectionSecrets& secrets,
    std::string_view connection_id, std::int64_t expected_revision, std::uint64_t generation,
    std::stop_token stop = {},
    const async_runtime::Deadline& until = async_runtime::Deadline::never());

// A member of an object, or nullptr.
const json::Value* member(const json::Value& value, std::string_view name);
// The string at `path` through nested objects, or nullptr.
const std::string* text_at(const json::Value& value, std::initializer_list<std::string_view> path);

// A reply that carries secret values: the success check, then `read` over the parsed body (it
// answers whether the body was its record). The body and every string parsed from it are zeroed
// before this returns.
std::expected<void, std::string> read_secret_reply(
    sidecar::loopback_client::Reply reply, const std::function<bool(const json::Value&)>& read);

}  // namespace caldermoss::mcp_connections::broker
