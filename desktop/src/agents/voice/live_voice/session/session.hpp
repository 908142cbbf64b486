#pragma once

// A live voice session: the page's connection offer sent to OpenAI's live service with the
// session texts of the agent service, on the primary model or, when the page asks after a
// rejection, on the backup model. The key is read from the vault and stays in the request header.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/voice/openai_exchange/openai_exchange.hpp"
#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "providers/keys/service/service.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::live_voice::session {

inline constexpr std::string_view kScopeText =
    "A voice session and assistant conversation are required.";
inline constexpr std::string_view kModelChangedText =
    "The voice model changed. Start a new conversation.";
inline constexpr std::string_view kKeyText = "Add or repair your OpenAI API key in Settings.";
inline constexpr std::string_view kOfferText = "GPT-Live requires a valid connection offer.";

std::expected<json::Value, std::string> create_session_at(
    const openai_exchange::Target& target, const provider_keys::ProviderKeyService& keys,
    const sidecar::SidecarSupervisor& supervisor,
    const realtime_voice::contracts::RealtimeVoiceSessionRequest& request,
    std::string_view offer_sdp, bool use_backup);

std::expected<json::Value, std::string> create_live_voice_session(
    const provider_keys::ProviderKeyService& keys, const sidecar::SidecarSupervisor& supervisor,
    realtime_voice::contracts::RealtimeVoiceSessionRequest request, std::string offer_sdp,
    std::optional<bool> use_backup);

}  // namespace caldermoss::voice_sessions::live_voice::session
