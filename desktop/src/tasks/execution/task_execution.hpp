#pragma once

// Changes of the agent service's task-execution capacity, passed to the page as they came once
// their envelope has been checked.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::tasks::task_execution {

inline constexpr std::string_view kLineType = "task_execution_capacity.event";
inline constexpr std::string_view kChangedEventType = "task_execution_capacity.changed";
inline constexpr std::string_view kPageEvent = "caldermoss://task-execution-capacity-event";

// The whole line when it is of this type, says the capacity changed, carries an object snapshot
// and string `id` and `createdAt`; nothing otherwise.
std::optional<json::Value> parse_sidecar_task_execution_capacity_line(std::string_view line);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::tasks::task_execution
