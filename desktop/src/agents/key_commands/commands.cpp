/*
 * Runs the page's key commands: each asks a key service for a status and returns it as JSON.
 * Commands that save, test or delete follow one path: begin the vault operation, act on the key,
 * announce the resulting status to media generation, release the operation, reply. The Gemini
 * commands also need the analysis model from the agent service and fetch it before they touch the
 * key. A failure before the announcement returns at once, so nothing is announced.
 */
#include "agents/key_commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "media/generation/native_events/native_events.hpp"
#include "result/try.hpp"

namespace caldermoss::provider_keys::commands {
namespace {

namespace native_events = media_generation::native_events;

// Media generation hears of every change of an OpenAI, Together or Higgsfield key: a deletion
// stops that provider's attempts, and the readiness goes out again. An Expo key is none of its
// business, which the media side judges by the name.
void refresh_media(const ProviderKeyStatus& status, bool deleted,
                   const native_events::KeyServices& media) {
  native_events::key_changed(media, word(status.provider), deleted);
}

// The analysis report first, then the media report; neither changes the reply.
void announce_gemini(const GeminiKeyStatus& status, std::string_view model, bool deleted,
                     const native_events::KeyServices& media) {
  // The callback captures status and model by reference, so it must have run by the time this call
  // returns.
  native_events::key_changed(media, "gemini", deleted, [&] {
    readiness::publish_analysis_readiness(media.supervisor, status, model);
  });
}

}  // namespace

// Takes no vault operation and announces nothing, since it only reads.
Reply get_provider_key_status(const ProviderKeyService& keys, std::string provider) {
  auto status = keys.get_provider_key_status(provider);
  if (!status)
    return std::unexpected(std::move(status.error().message));
  return to_json_value(*status);
}

Reply save_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                            const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                            MediaGenerationCoordinator& media, std::string provider,
                            secret::SecretString api_key) {
  // Begun before the key service is called: a refused operation ends the command with the key
  // untouched.
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  auto status = keys.save_provider_api_key(provider, std::move(api_key));
  if (!status)
    return std::unexpected(std::move(status.error().message));
  // Whatever status came back is announced, good or bad; false says only that this was no
  // deletion.
  refresh_media(*status, false, {supervisor, gemini, keys, media});
  // Released after the announcement, so media generation is told while the operation is still
  // held.
  operation.release();
  return to_json_value(*status);
}

Reply test_provider_api_key(const SecretVault& vault, ProviderKeyService& keys,
                            const SidecarSupervisor& supervisor, const GeminiKeyService& gemini,
                            MediaGenerationCoordinator& media, std::string provider) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  auto status = keys.test_provider_api_key(provider);
  if (!status)
    return std::unexpected(std::move(status.error().message));
  refresh_media(*status, false, {supervisor, gemini, keys, media});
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
  // Returns a plain status and not an expected, so a delete that did not work shows only in
  // status.status.
  const ProviderKeyStatus status = keys.delete_provider_api_key(*parsed);
  // Only a key that is gone stops its attempts; a vault that failed the delete leaves them be.
  refresh_media(status, status.status == KeyStatusKind::missing, {supervisor, gemini, keys, media});
  operation.release();
  return to_json_value(status);
}

Reply get_gemini_key_status(const GeminiKeyService& gemini, const SidecarSupervisor& supervisor) {
  // The status depends on the model too, so an agent service that cannot answer makes even this
  // read an error.
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  return to_json_value(gemini.status(model));
}

Reply save_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                          const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                          MediaGenerationCoordinator& media, secret::SecretString api_key) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  // Fetched before the save, so a failed lookup leaves the stored key as it was. The same model
  // then serves the status and the readiness report.
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  const GeminiKeyStatus status = gemini.save(std::move(api_key), model);
  announce_gemini(status, model, false, {supervisor, gemini, keys, media});
  operation.release();
  return to_json_value(status);
}

Reply test_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                          const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                          MediaGenerationCoordinator& media) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  const GeminiKeyStatus status = gemini.test(model);
  announce_gemini(status, model, false, {supervisor, gemini, keys, media});
  operation.release();
  return to_json_value(status);
}

Reply delete_gemini_api_key(const SecretVault& vault, GeminiKeyService& gemini,
                            const SidecarSupervisor& supervisor, const ProviderKeyService& keys,
                            ArtifactAnalysisCoordinator& analysis,
                            MediaGenerationCoordinator& media) {
  CALDERMOSS_TRY(operation, vault.begin_native_operation());
  // Comes first, so cancellation is asked for before the key goes. If the model lookup below
  // fails, the command ends with the analyses cancelled and the key still there.
  analysis.cancel_all();
  CALDERMOSS_TRY(model, readiness::analysis_model(supervisor));
  const GeminiKeyStatus status = gemini.remove();
  // Counts as a deletion only when the service reports the key missing; another status is
  // announced as a plain change.
  announce_gemini(status, model, status.status == GeminiStatusKind::missing,
                  {supervisor, gemini, keys, media});
  operation.release();
  return to_json_value(status);
}

}  // namespace caldermoss::provider_keys::commands
