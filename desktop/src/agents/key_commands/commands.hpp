#pragma once

// The key commands of the page. A command that changes or checks a key holds the vault's native
// operation from its first step to its reply, so an update or a shutdown waits for it. Everything
// about the key itself comes back as a status; only an unopened vault, a closed gate, an
// unsupported provider and an unreachable agent service (for Gemini) are errors. No argument of
// these commands is ever logged.

#include <expected>
#include <string>

#include "json/strict_json.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "providers/keys/readiness/readiness.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::provider_keys::commands {

using gemini::GeminiKeyService;
using media_generation::coordinator::MediaGenerationCoordinator;
using readiness::ArtifactAnalysisCoordinator;
using secret_vault_handle::SecretVault;
using sidecar::SidecarSupervisor;

using Reply = std::expected<json::Value, std::string>;

Reply get_provider_key_status(const ProviderKeyService& keys, std::string provider);
Reply save_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                            const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                            MediaGenerationCoordinator& media, std::string provider,
                            secret::SecretString api_key);
Reply test_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                            const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                            MediaGenerationCoordinator& media, std::string provider);
Reply delete_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                              const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                              MediaGenerationCoordinator& media, std::string provider);

Reply get_gemini_key_status(const GeminiKeyService& gemini, const SidecarSupervisor& supervisor);
Reply save_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                          const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                          MediaGenerationCoordinator& media, secret::SecretString api_key);
Reply test_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                          const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                          MediaGenerationCoordinator& media);
Reply delete_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                            const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                            ArtifactAnalysisCoordinator& analysis,
                            MediaGenerationCoordinator& media);

}  // namespace caldermoss::provider_keys::commands
