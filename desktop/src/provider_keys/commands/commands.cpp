#include "provider_keys/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::provider_keys::commands {
namespace {

std::optional<readiness::MediaProvider> media_provider(Provider provider) {
  switch (provider) {
    case Provider::openai:
      return readiness::MediaProvider::openai;
    case Provider::together:
      return readiness::MediaProvider::together;
    case Provider::higgsfield:
      return readiness::MediaProvider::higgsfield;
    case Provider::expo:
      break;
  }
  return std::nullopt;
}

// Both reports, analysis first; neither changes the reply.
void publish_gemini(const SidecarSupervisor& supervisor, const GeminiKeyStatus& status,
                    std::string_view model, const ProviderKeyService& keys,
                    const GeminiKeyService& gemini) {
  readiness::publish_analysis_readiness(supervisor, status, model);
  readiness::publish_media_readiness(supervisor, keys, gemini);
}

}  // namespace

Reply get_provider_key_status(const ProviderKeyService& keys, std::string provider) {
  auto status = keys.get_provider_key_status(provider);
  if (!status)
    return std::unexpected(std::move(status.error().message));
  return to_json_value(*status);
}

Reply save_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                            const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                            std::string provider, secret::SecretString api_key) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  auto status = keys.save_provider_api_key(provider, std::move(api_key));
  if (!status)
    return std::unexpected(std::move(status.error().message));
  readiness::refresh_media(*status, supervisor, keys, gemini);
  operation.release();
  return to_json_value(*status);
}

Reply test_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                            const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                            std::string provider) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  auto status = keys.test_provider_api_key(provider);
  if (!status)
    return std::unexpected(std::move(status.error().message));
  readiness::refresh_media(*status, supervisor, keys, gemini);
  operation.release();
  return to_json_value(*status);
}

Reply delete_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                              const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                              MediaGenerationCoordinator& media, std::string provider) {
  // The vault is asked before the name: an unopened vault answers first.
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  auto parsed = parse_provider(provider);
  if (!parsed)
    return std::unexpected(std::move(parsed.error().message));
  const ProviderKeyStatus status = keys.delete_provider_api_key(*parsed);
  readiness::refresh_media(status, supervisor, keys, gemini);
  if (status.status == KeyStatusKind::missing) {
    if (auto target = media_provider(status.provider))
      media.cancel_provider(*target);
  }
  operation.release();
  return to_json_value(status);
}

Reply get_gemini_key_status(const GeminiKeyService& gemini, const SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  return to_json_value(gemini.status(model));
}

Reply save_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                          const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                          secret::SecretString api_key) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  const GeminiKeyStatus status = gemini.save(std::move(api_key), model);
  publish_gemini(supervisor, status, model, keys, gemini);
  operation.release();
  return to_json_value(status);
}

Reply test_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                          const SidecarSupervisor& supervisor, const ProviderKeyService& keys) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  const GeminiKeyStatus status = gemini.test(model);
  publish_gemini(supervisor, status, model, keys, gemini);
  operation.release();
  return to_json_value(status);
}

Reply delete_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                            const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                            ArtifactAnalysisCoordinator& analysis,
                            MediaGenerationCoordinator& media) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  analysis.cancel_all();
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  const GeminiKeyStatus status = gemini.remove();
  if (status.status == GeminiStatusKind::missing)
    media.cancel_provider(readiness::MediaProvider::google);
  publish_gemini(supervisor, status, model, keys, gemini);
  operation.release();
  return to_json_value(status);
}

}  // namespace caldermoss::provider_keys::commands
