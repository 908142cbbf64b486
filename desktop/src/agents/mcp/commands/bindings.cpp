/*
 * Connects the MCP connection operations to the application shell: a table binds command names to
 * functions, one function places the connection secrets in the app's managed state, and another
 * registers the live event lines. The line tasks look up those same secrets through the app, so
 * they find services only after manage_services has run.
 */
#include "agents/mcp/commands/bindings.hpp"

#include <array>

#include "agents/mcp/cleanup/cleanup.hpp"
#include "agents/mcp/commands/commands.hpp"
#include "agents/mcp/documentation/documentation.hpp"
#include "agents/mcp/native_events/native_events.hpp"
#include "agents/mcp/oauth/oauth.hpp"
#include "agents/mcp/requests/requests.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/dialogs.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "vault/project_secrets/commands/bindings.hpp"

namespace caldermoss::mcp_connections::commands {
namespace {

using command_binding::bind;

// Each entry lists the JSON names of the call's own arguments in the order of the function's
// parameters; services, dialogs and stop tokens get no name here. For the connection test, six
// parameters leave two names, connectionId and expectedRevision.
constexpr std::array kBindings{
    bind<&oauth::authorize_mcp_connection>("authorize_mcp_connection",
                                           {"connectionId", "expectedRevision"}),
    bind<&requests::manage_mcp_connections>("manage_mcp_connections", {"request"}),
    bind<&mcp_connection_credential_status>("mcp_connection_credential_status",
                                            {"connectionId", "expectedRevision"}),
    bind<&mcp_connection_pick_executable>("mcp_connection_pick_executable",
                                          {"connectionId", "expectedRevision"}),
    bind<&mcp_connection_remove_credential>("mcp_connection_remove_credential",
                                            {"connectionId", "expectedRevision"}),
    bind<&mcp_connection_save_credential>("mcp_connection_save_credential",
                                          {"connectionId", "expectedRevision", "values"}),
    bind<&documentation::open_mcp_catalog_documentation>("open_mcp_catalog_documentation",
                                                         {"catalogId"}),
    bind<&cleanup::repair_mcp_connection_cleanup>("repair_mcp_connection_cleanup", {"cleanupId"}),
    bind<&test_mcp_connection>("test_mcp_connection", {"connectionId", "expectedRevision"}),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

void manage_services(platform::App& app, const secret_vault_handle::SecretVault& vault) {
  // A runtime already managed by the app is shared; without one, the secrets get a new runtime of
  // their own. The app's runtime must therefore be managed before this call to be used.
  auto runtime = app.state<async_runtime::Runtime>();
  app.manage(credentials::McpConnectionSecrets::create(
      vault, runtime ? *runtime : std::make_shared<async_runtime::Runtime>()));
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime,
    std::function<std::optional<platform::App>()> find_app) {
  // The lookup runs on each call rather than once at registration, so no app handle is kept
  // between calls.
  native_events::FindServices find =
      [find_app = std::move(find_app)]() -> std::optional<native_events::Services> {
    auto app = find_app();
    if (!app)
      return std::nullopt;
    auto supervisor = app->state<sidecar::SidecarSupervisor>();
    auto secrets = app->state<credentials::McpConnectionSecrets>();
    // Both services or nothing: a task never receives a supervisor without the secrets, or the
    // reverse.
    if (!supervisor || !secrets)
      return std::nullopt;
    return native_events::Services{std::move(*supervisor), std::move(*secrets)};
  };
  return native_events::register_lines(registry, std::move(runtime), std::move(find));
}

}  // namespace caldermoss::mcp_connections::commands
