#pragma once

// Tools the realtime voice model calls run in the agent service; each step of a call is recorded
// in the conversation's thread. A connected-service action (a tool named "connection_...") is
// held to the agent-service launch that was current when it began and to its review window.

#include <chrono>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::realtime_voice::tool_calls {

inline constexpr std::string_view kToolCallsPath = "/voice/realtime/tool-calls";
inline constexpr std::string_view kToolCallTurnsPath = "/voice/realtime/tool-call-turns";
inline constexpr std::chrono::seconds kConnectedServiceWindow{420};
inline constexpr std::string_view kConnectionPrefix = "connection_";
inline constexpr std::string_view kIncompleteActionText =
    "A connected-service voice action requires its current voice session, conversation and call.";
inline constexpr std::string_view kWindowText =
    "The connected-service action did not finish within its review and execution window.";
inline constexpr std::string_view kRunPrefix = "PM voice tool call could not run: ";
inline constexpr std::string_view kSavePrefix = "PM voice tool call could not be saved: ";

struct RealtimeVoiceToolCallRequest {
  std::optional<std::string> tool_name;
  std::optional<std::string> arguments_json;
  std::optional<std::string> item_id;
  std::optional<std::string> call_id;
  std::optional<std::string> pm_thread_id;
  std::optional<std::string> voice_session_id;
  std::optional<std::string> response_id;
  std::optional<std::string> user_speech_item_id;
};
json::Value to_json(const RealtimeVoiceToolCallRequest& request);

// Whether the call is a connected-service action, or kIncompleteActionText when it is one that
// lacks its session, conversation or call. The prefix is matched without regard to case, so a
// name that differs only in case cannot slip past the checks and the launch pin.
std::expected<bool, std::string> external_connection_call(
    const RealtimeVoiceToolCallRequest& request);

// The agent service's result, its seven members in order (unknown members dropped).
std::expected<json::Value, json::ReadError> read_tool_call_result(const json::Value& value);

// Runs the call; a connected-service action within `window`.
std::expected<json::Value, std::string> invoke(const sidecar::SidecarSupervisor& supervisor,
                                               const RealtimeVoiceToolCallRequest& request,
                                               std::chrono::milliseconds window);

std::expected<json::Value, std::string> invoke_realtime_voice_tool_call(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> tool_name,
    std::optional<std::string> arguments_json, std::optional<std::string> item_id,
    std::optional<std::string> call_id, std::optional<std::string> pm_thread_id,
    std::optional<std::string> voice_session_id, std::optional<std::string> response_id,
    std::optional<std::string> user_speech_item_id);

std::expected<json::Value, std::string> record_realtime_voice_tool_call_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string pm_thread_id, std::string phase,
    std::optional<std::string> item_id, std::optional<std::string> call_id,
    std::optional<std::string> tool_name, std::optional<std::string> arguments_json,
    std::optional<std::string> result_json, std::optional<std::string> result_summary,
    std::optional<std::string> voice_session_id, std::optional<std::string> user_input_item_id);

}  // namespace caldermoss::voice_sessions::realtime_voice::tool_calls
