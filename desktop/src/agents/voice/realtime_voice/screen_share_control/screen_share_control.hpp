#pragma once

// The agent service's decision, taken by a voice tool, to start or stop sharing the user's screen
// with the assistant. A valid line goes to the page as "caldermoss://voice-screen-share-control";
// the page acts on it only for the voice session it names. Any other line is not one of these.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::voice_sessions::realtime_voice::screen_share_control {

inline constexpr std::string_view kLineType = "voice.screen_share_control";
inline constexpr std::string_view kPageEvent = "caldermoss://voice-screen-share-control";
inline constexpr std::string_view kSource = "pm_voice_tool";

struct VoiceScreenShareControlEvent {
  std::string type;
  std::string request_id;
  bool enabled = false;
  std::string voice_session_id;
  std::optional<std::string> pm_thread_id;
  std::string source;
  std::string created_at;
};

// The event of one whole output line, or nothing.
std::optional<VoiceScreenShareControlEvent> parse_sidecar_voice_screen_share_control_line(
    std::string_view line);

// All seven members in order, the thread as null when there is none.
json::Value to_json(const VoiceScreenShareControlEvent& event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::voice_sessions::realtime_voice::screen_share_control
