/*
 * Lists the key commands with the argument names the page sends, and puts key services those
 * commands work with under the app's management. The table names only the page's arguments, in
 * parameter order; service parameters do not appear in it.
 */
#include "agents/key_commands/bindings.hpp"

#include <array>

#include "agents/key_commands/api_key_pages.hpp"
#include "agents/key_commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "vault/project_secrets/commands/bindings.hpp"

namespace caldermoss::provider_keys::commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&delete_gemini_api_key>("delete_gemini_api_key"),
    bind<&delete_provider_api_key>("delete_provider_api_key", {"provider"}),
    bind<&get_gemini_key_status>("get_gemini_key_status"),
    bind<&get_provider_key_status>("get_provider_key_status", {"provider"}),
    bind<&api_key_pages::open_api_key_page>("open_api_key_page", {"provider"}),
    bind<&api_key_pages::open_together_api_key_page>("open_together_api_key_page"),
    bind<&save_gemini_api_key>("save_gemini_api_key", {"apiKey"}),
    bind<&save_provider_api_key>("save_provider_api_key", {"provider", "apiKey"}),
    bind<&test_gemini_api_key>("test_gemini_api_key"),
    bind<&test_provider_api_key>("test_provider_api_key", {"provider"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

void manage_key_services(platform::App& app, const secret_vault_handle::SecretVault& vault) {
  // Read once and given to both services, so the provider keys and the Gemini key work from the
  // same endpoints.
  const auto endpoints = endpoints::from_environment();
  app.manage(ProviderKeyService::with_vault(vault, endpoints));
  app.manage(gemini::GeminiKeyService::with_vault(vault, endpoints));
  // The type delete_gemini_api_key takes to cancel analyses before it removes the key.
  app.manage(std::make_shared<readiness::ArtifactAnalysisCoordinator>());
}

}  // namespace caldermoss::provider_keys::commands
