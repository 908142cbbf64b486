#pragma once

// Renewed browser sign-ins: when the agent service has refreshed a connection's tokens it
// announces it; the renewed values are taken, stored in place of the old ones only while the
// connection is still the same OAuth connection and the renewal keeps its grant, and the agent
// service is told whether they were kept. A renewal makes no new credential revision.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::mcp_connections::renewal {

inline constexpr std::string_view kInterruptedText = "Sign-in renewal was interrupted.";
inline constexpr std::string_view kOtherConnectionText =
    "Sign-in renewal belongs to another connection.";
inline constexpr std::string_view kConnectionChangedText =
    "Connection changed during sign-in renewal.";
inline constexpr std::string_view kTakePath = "/mcp-connections/internal/credentials/renewal/take";
inline constexpr std::string_view kSettlePath =
    "/mcp-connections/internal/credentials/renewal/settle";

struct RenewedCredentials {
  std::string connection_id;
  std::int64_t credential_revision = 0;
  std::string endpoint;
  credentials::Values values;
};

// Exactly the four members.
std::expected<RenewedCredentials, json::ReadError> read_renewed(const json::Value& value);

// The record is still this connection at this credential revision, signed in by OAuth to
// `endpoint`, with its credentials configured.
bool current_oauth_grant(const json::Value& record, std::string_view connection_id,
                         std::int64_t credential_revision, std::string_view endpoint);

// Stores the renewed values in place of the stored ones.
std::expected<void, std::string> store(const sidecar::SidecarSupervisor& supervisor,
                                       const credentials::McpConnectionSecrets& secrets,
                                       std::string_view connection_id,
                                       std::int64_t credential_revision,
                                       const RenewedCredentials& renewed);

// One renewal line, under the credential lock: take, store, settle. The result only says how it
// went; once the take succeeded the settle is sent whatever the store did.
std::expected<void, std::string> persist_for_generation(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view request_id, std::string_view connection_id, std::int64_t credential_revision,
    std::uint64_t generation);

}  // namespace caldermoss::mcp_connections::renewal
