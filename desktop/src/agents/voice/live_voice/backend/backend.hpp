#pragma once

// The agent service's side of a live voice session: it records the conversation, does the work
// the voice model delegates and receives the shared screen. The page's records are read strictly
// (no member they do not know), written in their own order and posted; replies pass through.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::live_voice::backend {

inline constexpr std::string_view kStartPath = "/voice/live/start";
inline constexpr std::string_view kClosePath = "/voice/live/close";
inline constexpr std::string_view kEventsPath = "/voice/live/events";
inline constexpr std::string_view kDelegatePath = "/voice/live/delegate";
inline constexpr std::string_view kScreenContextPath = "/voice/live/screen-context";

inline constexpr std::string_view kScopeText =
    "A voice session and assistant conversation are required.";
inline constexpr std::string_view kScreenSessionText =
    "A valid voice session is required for screen context.";
inline constexpr std::string_view kScreenRevisionText = "Screen context revision must be positive.";
inline constexpr std::string_view kUnmatchedEventText =
    "data did not match any variant of untagged enum LiveBackendEvent";

// Each record keeps its body as it will be written, and what its check needs.
struct LiveScope {
  std::string voice_session_id;
  std::string pm_thread_id;
  json::Value body;
  static std::expected<LiveScope, std::string> from_json_arg(const json::Value& value);
};

struct LiveEventsRequest {
  json::Value body;
  static std::expected<LiveEventsRequest, std::string> from_json_arg(const json::Value& value);
};

struct LiveDelegationRequest {
  json::Value body;
  static std::expected<LiveDelegationRequest, std::string> from_json_arg(const json::Value& value);
};

struct LiveScreenRequest {
  std::string voice_session_id;
  std::uint64_t revision = 0;
  json::Value body;
  static std::expected<LiveScreenRequest, std::string> from_json_arg(const json::Value& value);
};

std::expected<void, std::string> validate_screen_request(const LiveScreenRequest& request);

std::expected<json::Value, std::string> start_live_voice_backend(
    const sidecar::SidecarSupervisor& supervisor, LiveScope request);
std::expected<json::Value, std::string> close_live_voice_backend(
    const sidecar::SidecarSupervisor& supervisor, LiveScope request);
std::expected<json::Value, std::string> append_live_voice_events(
    const sidecar::SidecarSupervisor& supervisor, LiveEventsRequest request);
std::expected<json::Value, std::string> delegate_live_voice_work(
    const sidecar::SidecarSupervisor& supervisor, LiveDelegationRequest request);
std::expected<json::Value, std::string> update_live_voice_screen_context(
    const sidecar::SidecarSupervisor& supervisor, LiveScreenRequest request);

}  // namespace caldermoss::voice_sessions::live_voice::backend
