#pragma once

// The agent service's three MCP event lines: it asks for a connection's credentials, announces a
// renewed sign-in, or tells that a connection's settings changed. Each line is tied to the
// agent-service launch that wrote it; work it starts does nothing for a launch since replaced.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/mcp/credentials/credentials.hpp"
#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::mcp_connections::native_events {

inline constexpr std::string_view kRequestType = "mcp.credentials.request";
inline constexpr std::string_view kRenewalType = "mcp.credentials.renew";
inline constexpr std::string_view kChangedType = "mcp.connection.changed";
inline constexpr std::string_view kChangedEvent = "caldermoss://mcp-connection-changed";
inline constexpr std::string_view kFailedPath = "/mcp-connections/internal/credentials/failed";

struct CredentialRequestEvent {
  std::string type;
  std::string request_id;
  std::string connection_id;
  std::int64_t connection_revision = 0;
  friend bool operator==(const CredentialRequestEvent&, const CredentialRequestEvent&) = default;
};

struct CredentialRenewalEvent {
  std::string type;
  std::string request_id;
  std::string connection_id;
  std::int64_t credential_revision = 0;
  friend bool operator==(const CredentialRenewalEvent&, const CredentialRenewalEvent&) = default;
};

struct ConnectionChangedEvent {
  std::string type;
  std::string connection_id;
  std::int64_t revision = 0;
  friend bool operator==(const ConnectionChangedEvent&, const ConnectionChangedEvent&) = default;
};

using McpNativeEvent =
    std::variant<CredentialRequestEvent, CredentialRenewalEvent, ConnectionChangedEvent>;

// The event of one line, or nothing for any line that is not exactly one of the three: every
// member present once with its type, no other member, ids by the connection id rule, the
// integer at least 1.
std::optional<McpNativeEvent> parse_native_event(std::string_view line);

// {"connectionId","revision"}.
json::Value changed_payload(const ConnectionChangedEvent& event);
// {"connectionId","connectionRevision","requestId"}.
json::Value failed_report(const CredentialRequestEvent& event);

// The shared services a task needs, looked up when it starts; nothing once the application went.
struct Services {
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
  std::shared_ptr<credentials::McpConnectionSecrets> secrets;
};
using FindServices = std::function<std::optional<Services>()>;

// One request line's delivery, to its end: on a failure while the launch that asked is still
// current, the failure report (which names no reason).
void deliver_credentials(const Services& services, const CredentialRequestEvent& event,
                         std::uint64_t generation);

// Acts on one event without waiting: a change goes to the page through `sink` (a failed emit is
// dropped), a request and a renewal each start a task on `runtime`.
void deliver_native_event(McpNativeEvent event, std::uint64_t generation,
                          sidecar::live_event_delivery::EventSink& sink,
                          async_runtime::Runtime& runtime, const FindServices& find);

// The three line types; a line that gives no event counts as not handled.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime, FindServices find);

}  // namespace caldermoss::mcp_connections::native_events
