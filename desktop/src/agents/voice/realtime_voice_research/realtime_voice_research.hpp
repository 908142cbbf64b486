#pragma once

// Stops the background research the assistant started during a realtime voice conversation,
// once the conversation ends. What runs and how it stops is the agent service's business.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::realtime_voice_research {

inline constexpr std::string_view kClosePath = "/voice/realtime/research/close";
inline constexpr std::string_view kInvalidScopeText =
    "A valid voice session and conversation are required.";
inline constexpr std::string_view kCloseFailedPrefix = "Voice research could not stop: ";

struct RealtimeVoiceResearchScope {
  std::string voice_session_id;
  std::string pm_thread_id;

  // Both members, as strings; nothing else.
  static std::expected<RealtimeVoiceResearchScope, std::string> from_json_arg(
      const json::Value& value);
};

std::expected<json::Value, std::string> close_realtime_voice_research(
    const sidecar::SidecarSupervisor& supervisor, RealtimeVoiceResearchScope request);

}  // namespace caldermoss::voice_sessions::realtime_voice_research
