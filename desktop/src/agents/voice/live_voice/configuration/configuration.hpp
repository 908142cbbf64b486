#pragma once

// The live session as OpenAI is asked to create it: the model, the voice, delegation to the
// client, the assistant's live instructions and the recent conversation within a text budget.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::voice_sessions::live_voice::configuration {

inline constexpr std::string_view kPrimaryModel = "gpt-live-1.1";
inline constexpr std::string_view kBackupModel = "gpt-live-1";
inline constexpr std::string_view kBackupDelegationCue =
    "When delegation is needed, generate <|SpawnThinking|>. Keep that cue silent.";
inline constexpr std::size_t kConversationBudget = 8192;
inline constexpr std::size_t kExaminedItems = 128;
inline constexpr std::size_t kSmallestShortenedBudget = 32;
inline constexpr std::string_view kOmittedMarker = " \u2026[middle omitted]\u2026 ";

// The text's head and tail around the marker, at most `budget` bytes, cut at character
// boundaries. `budget` is at least kSmallestShortenedBudget.
std::string shorten(std::string_view text, std::size_t budget);

// The conversation messages, oldest first.
json::Value conversation_input(
    const std::vector<realtime_voice::contracts::RealtimeVoiceConversationItem>& items);

std::expected<json::Value, std::string> live_configuration(
    const realtime_voice::contracts::RealtimeVoiceSessionConfiguration& configuration,
    bool use_backup);

}  // namespace caldermoss::voice_sessions::live_voice::configuration
