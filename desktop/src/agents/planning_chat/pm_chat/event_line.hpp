#pragma once

// The agent service's progress lines of a running chat turn. A valid line goes to every window as
// "caldermoss://pm-chat-event" with its `eventType` under `type`; any other is dropped silently.

#include <cstdint>
#include <expected>
// Holds JSON values by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/planning_chat/pm_chat/records.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::planning_chat::pm_chat {

inline constexpr std::string_view kPmChatLineType = "pm.chat.event";
inline constexpr std::string_view kPmChatPageEvent = "caldermoss://pm-chat-event";

enum class PmChatEventType : std::uint8_t {
  turn_started,
  turn_output,
  turn_tool,
  turn_status,
  turn_completed,
  turn_failed,
  turn_canceled,
  thread_title_updated,
};
inline constexpr auto kPmChatEventTypeNames =
    named_enum::name_table<PmChatEventType::thread_title_updated>(
        {"turn.started", "turn.output", "turn.tool", "turn.status", "turn.completed", "turn.failed",
         "turn.canceled", "thread.title.updated"});
constexpr const auto& enum_names(PmChatEventType) {
  return kPmChatEventTypeNames;
}

struct PmChatEvent {
  std::string id;
  std::string thread_id;
  PmChatProvider provider = PmChatProvider::local_preview;
  PmChatEventType type = PmChatEventType::turn_started;
  std::uint32_t sequence = 0;
  std::optional<std::string> message;
  std::optional<std::string> data;
  std::optional<PmChatTurnRecord> turn;
  json::Value activity;  // null when the line had none
  std::string created_at;
  json::Value metadata;
};

// The event of one whole stdout line (without its line end), or nothing.
std::optional<PmChatEvent> parse_sidecar_pm_chat_line(std::string_view line);

// The page payload: eleven members, each always present.
json::Value to_json(const PmChatEvent& event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::planning_chat::pm_chat
