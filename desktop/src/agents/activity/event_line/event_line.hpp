#pragma once

// The agent service's live activity line: the session as it now stands and, when the change
// concerns one, the item. A valid line goes to every window as "caldermoss://agent-activity-event";
// any other is dropped without a word, and never passed on in part.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/activity/records/records.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::agent_activity::event_line {

inline constexpr std::string_view kLineType = "agent.activity.event";
inline constexpr std::string_view kPageEvent = "caldermoss://agent-activity-event";

struct AgentActivityEvent {
  AgentActivitySession session;
  std::optional<AgentActivityItem> item;
};

// The event of one whole stdout line (without its line end), or nothing.
std::optional<AgentActivityEvent> parse_sidecar_agent_activity_line(std::string_view line);

// {"session","item"}, the item as null when there is none.
json::Value to_json(const AgentActivityEvent& event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::agent_activity::event_line
