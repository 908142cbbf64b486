#pragma once

// A realtime voice session: the session texts from the agent service, then a short-lived client
// secret from OpenAI made with the user's own key. The page gets the secret and never the key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/voice/memory_context/voice_memory_context.hpp"
#include "agents/voice/openai_exchange/openai_exchange.hpp"
#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "providers/keys/service/service.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::realtime_voice::session {

inline constexpr std::string_view kClientSecretsPath = "/v1/realtime/client_secrets";
inline constexpr std::string_view kSafetyIdentifier = "caldermoss-forvale-local-user";
// OpenAI's reply holds a token and its session; anything near this size is not one.
inline constexpr std::size_t kMaxReplyBytes = 1u << 20;

struct RealtimeVoiceClientSecret {
  std::string value;
  std::optional<std::int64_t> expires_at;
  json::Value tools;
  std::vector<contracts::RealtimeVoiceConversationItem> conversation_items;
  std::optional<contracts::RealtimeVoiceGreetingResponse> greeting_response;
  std::optional<voice_memory_context::VoiceMemoryState> voice_memory_state;
};
json::Value to_json(const RealtimeVoiceClientSecret& secret);

// A message already passed through the secret redaction.
struct RealtimeVoiceError {
  std::string message;
  explicit RealtimeVoiceError(std::string_view text);
};

// The client-secret exchange with OpenAI for session texts already read.
std::expected<RealtimeVoiceClientSecret, RealtimeVoiceError> create_client_secret(
    const openai_exchange::Target& target,
    const contracts::RealtimeVoiceSessionConfiguration& configuration,
    const provider_keys::ProviderKeyService& keys);

std::expected<json::Value, std::string> create_realtime_voice_session(
    const provider_keys::ProviderKeyService& keys, const sidecar::SidecarSupervisor& supervisor,
    contracts::OptionalSessionRequest request);

}  // namespace caldermoss::voice_sessions::realtime_voice::session
