#pragma once

// What is said and shown in a realtime voice conversation, recorded in its planning-chat thread
// by the agent service. The captured image never passes here, only its measurements.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::realtime_voice::thread_records {

inline constexpr std::string_view kTranscriptTurnsPath = "/voice/realtime/transcript-turns";
inline constexpr std::string_view kScreenContextPath = "/voice/realtime/screen-context-events";
inline constexpr std::string_view kTranscriptPrefix = "PM voice transcript could not be saved: ";
inline constexpr std::string_view kScreenContextPrefix =
    "PM voice screen context could not be saved: ";

struct RealtimeVoiceScreenContextSnapshot {
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t byte_size = 0;
};
json::Value to_json(const RealtimeVoiceScreenContextSnapshot& snapshot);

// The optional `snapshot` argument: an object (other members ignored) or an array of the four
// values in order.
struct OptionalSnapshot {
  std::optional<RealtimeVoiceScreenContextSnapshot> value;

  static std::expected<OptionalSnapshot, std::string> from_call(const command_binding::Call& call,
                                                                std::string_view name);
};

std::expected<json::Value, std::string> record_realtime_voice_transcript_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string pm_thread_id, std::string role,
    std::string text, std::string input_mode, std::optional<std::string> voice_session_id,
    std::optional<std::string> realtime_item_id);

std::expected<json::Value, std::string> record_realtime_voice_screen_context_event(
    const sidecar::SidecarSupervisor& supervisor, std::string pm_thread_id, std::string phase,
    std::string summary, std::optional<std::string> item_id,
    std::optional<std::string> source_label, std::optional<std::string> error_name,
    std::optional<std::string> voice_session_id, OptionalSnapshot snapshot);

}  // namespace caldermoss::voice_sessions::realtime_voice::thread_records
