#pragma once

// The MCP connection commands and services, as the shell registers them.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/mcp/credentials/credentials.hpp"
#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<mcp_connections::credentials::McpConnectionSecrets> {
  static constexpr std::string_view name = "secrets";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::mcp_connections::commands {

std::span<const command_binding::Binding> bindings();

// The connection secrets over `vault`, as managed state of the app; their background work runs
// on the app's runtime.
void manage_services(platform::App& app, const secret_vault_handle::SecretVault& vault);

// The three MCP line types. Their tasks find the supervisor and the connection secrets through
// the application `find_app` gives, and do nothing once it is gone.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::mcp_connections::commands
