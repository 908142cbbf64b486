#pragma once

// The agent service's line about one notification change: a flat object of exactly five members.
// An identified event names a notification, its project and its new revision; a bare one names
// nothing and is never a desktop candidate.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::notifications {

inline constexpr std::string_view kNotificationLineType = "notification.event";
inline constexpr std::string_view kNotificationPageEvent = "caldermoss://notification-event";

struct NotificationEvent {
  std::string type;
  std::optional<std::string> notification_id;
  std::optional<std::string> project_id;
  std::optional<std::uint64_t> revision;
  bool desktop_candidate = false;
};

// The event of one whole line, or nothing when the line is not a valid one.
std::optional<NotificationEvent> parse_notification_event(std::string_view line);

// All five members, an absent value as null.
json::Value to_json(const NotificationEvent& event);

}  // namespace caldermoss::notifications
