#pragma once

// What the page says about a voice conversation about to start, and the session texts the agent
// service answers with. The native side passes the page's description on untouched; of the
// session texts it checks only what a session cannot start without.

#include <expected>
// The records hold JSON values passed through untouched.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::voice_sessions::realtime_voice::contracts {

// Both voice engines read their session texts here.
inline constexpr std::string_view kSessionInstructionsPath = "/voice/realtime/session-instructions";
inline constexpr std::string_view kRealtimeModel = "gpt-realtime-2.1";
inline constexpr std::string_view kTranscriptionModel = "gpt-realtime-whisper";
inline constexpr std::string_view kVoice = "marin";
inline constexpr std::string_view kVoiceContextUnavailableText =
    "Caldermoss voice context is unavailable.";

// Session and thread ids in voice arguments: not blank, at most this many bytes before trimming.
inline constexpr std::size_t kMaxIdBytes = 200;
// Not blank after trimming and short enough; the value itself is sent untrimmed.
bool usable_id(std::string_view id);
// Holds something besides Unicode white space.
bool not_blank(std::string_view text);

// The reader's own words for a refused record ("member \"x\" is missing", ...).
std::string describe(const json::ReadError& error);

struct RealtimeVoiceSessionRequest {
  std::optional<std::string> purpose;
  std::optional<std::string> pm_thread_id;
  std::optional<std::string> voice_session_id;
  std::optional<std::string> project_id;
  std::optional<json::Value> user_profile;
  std::optional<json::Value> recent_navigation;  // an array
  std::optional<std::vector<std::string>> available_tool_names;

  // Unknown members ignored; a string member of another type, a non-array navigation and a
  // tool name that is not text are refused.
  static std::expected<RealtimeVoiceSessionRequest, std::string> from_json_arg(
      const json::Value& value);
};

// The seven members, absent ones as null, appended to `out` in their order.
void write_members(const RealtimeVoiceSessionRequest& request, json::Value& out);
json::Value to_json(const RealtimeVoiceSessionRequest& request);

// The `request` argument of the realtime session command: absent and null mean a request
// whose members are all absent.
struct OptionalSessionRequest {
  RealtimeVoiceSessionRequest value;

  static std::expected<OptionalSessionRequest, std::string> from_call(
      const command_binding::Call& call, std::string_view name);
};

struct RealtimeVoiceConversationItem {
  std::string id;
  std::string role;
  std::string text;
};

struct RealtimeVoiceGreetingResponse {
  bool should_create = false;
  std::optional<std::string> purpose;
};

// first_greeting, reconnect_ack, resume or onboarding_intro.
struct LiveGreetingContext {
  std::optional<std::string> preferred_name;
  std::string language_code;
  std::string purpose;
};

struct RealtimeVoiceSessionConfiguration {
  std::string instructions;
  json::Value tools = json::Value::array();
  json::Value metadata;  // null when absent
  std::vector<RealtimeVoiceConversationItem> conversation_items;
  std::optional<RealtimeVoiceGreetingResponse> greeting_response;
  std::optional<std::string> live_instructions;
  std::optional<LiveGreetingContext> live_greeting;

  // The trimmed live instructions and the greeting context as stored, or
  // kVoiceContextUnavailableText when either is missing or blank.
  struct LiveTexts {
    std::string instructions;
    LiveGreetingContext greeting;
  };
  std::expected<LiveTexts, std::string> live_session_texts() const;
};

std::expected<RealtimeVoiceSessionConfiguration, json::ReadError> read_configuration(
    const json::Value& value);

json::Value to_json(const RealtimeVoiceConversationItem& item);
json::Value to_json(const RealtimeVoiceGreetingResponse& greeting);
json::Value to_json(const LiveGreetingContext& greeting);
json::Value items_to_json(const std::vector<RealtimeVoiceConversationItem>& items);

}  // namespace caldermoss::voice_sessions::realtime_voice::contracts
