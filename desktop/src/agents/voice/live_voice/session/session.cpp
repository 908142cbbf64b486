/*
 * Creates a live session by joining three sources: the agent service's preferences and session
 * texts, the stored OpenAI key, and the page's offer. The steps run in a fixed order and the first
 * failure ends the call, so OpenAI is contacted only after everything local has succeeded. The
 * result tells the page which model was used and whether to greet, along with the connection
 * answer.
 */
#include "agents/voice/live_voice/session/session.hpp"

#include <nlohmann/json.hpp>

#include "agents/voice/live_voice/client/client.hpp"
#include "agents/voice/live_voice/configuration/configuration.hpp"
#include "agents/voice/memory_context/voice_memory_context.hpp"
#include "agents/voice/preferences/voice_preferences.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::voice_sessions::live_voice::session {
namespace {

namespace contracts = realtime_voice::contracts;

// Both ids are optional in the request, so presence is tested before each is dereferenced.
bool in_scope(const contracts::RealtimeVoiceSessionRequest& request) {
  return request.pm_thread_id && contracts::usable_id(*request.pm_thread_id) &&
         request.voice_session_id && contracts::usable_id(*request.voice_session_id);
}

}  // namespace

std::expected<json::Value, std::string> create_session_at(
    const openai_exchange::Target& target, const provider_keys::ProviderKeyService& keys,
    const sidecar::SidecarSupervisor& supervisor,
    const contracts::RealtimeVoiceSessionRequest& request, std::string_view offer_sdp,
    bool use_backup) {
  if (!in_scope(request))
    return std::unexpected(std::string(kScopeText));

  auto preferences =
      sidecar::supervisor_http::get_sidecar_json(supervisor, voice_preferences::kPreferencesPath);
  if (!preferences)
    return std::unexpected(std::move(preferences.error()));
  // On a JSON value that is not an object, find returns end(), so such a reply ends in
  // kModelChangedText. So does a missing, non-text or different model.
  const auto model = preferences->find("model");
  if (!preferences->is_object() || model == preferences->end() || !model->is_string() ||
      *model != named_enum::to_string(voice_preferences::VoiceModel::gpt_live_1))
    return std::unexpected(std::string(kModelChangedText));

  // The agent service's own words about its texts are of no use to the page here.
  auto config =
      sidecar::supervisor_http::post_sidecar_json<contracts::RealtimeVoiceSessionConfiguration>(
          supervisor, contracts::kSessionInstructionsPath, contracts::to_json(request),
          contracts::read_configuration);
  if (!config)
    return std::unexpected(std::string(contracts::kVoiceContextUnavailableText));
  auto session = configuration::live_configuration(*config, use_backup);
  if (!session)
    return std::unexpected(std::move(session.error()));
  // Two layers: a failed read ends the call, while metadata without a memory state succeeds and
  // merely leaves voiceMemoryState out of the result.
  auto memory = voice_memory_context::VoiceMemoryState::from_metadata(config->metadata);
  if (!memory)
    return std::unexpected(std::move(memory.error()));
  std::optional<contracts::LiveGreetingContext> greeting;
  // The texts are derived a second time because live_configuration keeps only the instructions.
  // Without should_create no greeting is sought and greet is false.
  if (config->greeting_response && config->greeting_response->should_create) {
    auto texts = config->live_session_texts();
    if (!texts)
      return std::unexpected(std::move(texts.error()));
    greeting = std::move(texts->greeting);
  }

  // Fetched only after the service's replies have been accepted, so earlier failures never touch
  // the key.
  auto key = keys.get_provider_api_key_for_internal_use("openai");
  if (!key)
    return std::unexpected(std::string(kKeyText));
  // Uses the client's own SDP limit: 65536 bytes pass and 65537 do not. A request lacking both a
  // key and a usable offer hears about the key first.
  if (offer_sdp.size() > client::kMaxSdpBytes || text::trim(offer_sdp).empty())
    return std::unexpected(std::string(kOfferText));

  auto answer = client::create_session(target, *key, *session, offer_sdp);
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  json::Value out = json::Value::object();
  // Taken from the session actually sent, so it cannot disagree with the model requested from
  // OpenAI.
  out["usingBackup"] = (*session)["model"] == configuration::kBackupModel;
  out["sessionId"] = std::move(answer->session_id);
  out["sdp"] = std::move(answer->sdp);
  // The greeting member is present exactly when greet is true.
  out["greet"] = greeting.has_value();
  if (greeting)
    out["greeting"] = contracts::to_json(*greeting);
  if (*memory)
    out["voiceMemoryState"] = voice_memory_context::to_json(**memory);
  return out;
}

std::expected<json::Value, std::string> create_live_voice_session(
    const provider_keys::ProviderKeyService& keys, const sidecar::SidecarSupervisor& supervisor,
    contracts::RealtimeVoiceSessionRequest request, std::string offer_sdp,
    std::optional<bool> use_backup) {
  // An absent use_backup means the primary model. The target comes from the environment here,
  // while create_session_at accepts any target its caller supplies.
  return create_session_at(openai_exchange::from_environment(), keys, supervisor, request,
                           offer_sdp, use_backup.value_or(false));
}

}  // namespace caldermoss::voice_sessions::live_voice::session
