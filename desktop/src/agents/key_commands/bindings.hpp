#pragma once

// The key commands and the key pages, as the shell registers them.

#include <span>
#include <string_view>

#include "framework/plugins.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "providers/keys/readiness/readiness.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "shared/command_binding/binding.hpp"
#include "shared/command_binding/opener.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<provider_keys::ProviderKeyService> {
  static constexpr std::string_view name = "providerKeys";
};
template <>
struct service_parameter<provider_keys::gemini::GeminiKeyService> {
  static constexpr std::string_view name = "geminiKeys";
};
template <>
struct service_parameter<media_generation::coordinator::MediaGenerationCoordinator> {
  static constexpr std::string_view name = "mediaGeneration";
};
template <>
struct service_parameter<provider_keys::readiness::ArtifactAnalysisCoordinator> {
  static constexpr std::string_view name = "artifactAnalysis";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::provider_keys::commands {

std::span<const command_binding::Binding> bindings();

// The key services and the analysis hook the key commands reach, as managed state of the app.
// The media coordinator is the application's own, managed with the media flows.
void manage_key_services(platform::App& app, const secret_vault_handle::SecretVault& vault);

}  // namespace caldermoss::provider_keys::commands
