/*
 * Turns one line of text into a NotificationEvent and writes an event back as JSON.
 * parse_notification_event parses the line, lets read_event check its members, then checks that
 * the members fit together; a failure at any stage gives nullopt with no reason attached.
 */
#include "notifications/events/events.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "notifications/types/types.hpp"
#include "result/try.hpp"

namespace caldermoss::notifications {
namespace {

// read_event demands every one of these, so a member added to the event belongs here too.
constexpr std::array<std::string_view, 5> kMembers{"type", "notificationId", "projectId",
                                                   "revision", "desktopCandidate"};

std::expected<NotificationEvent, json::ReadError> read_event(const json::Value& v) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject));
  // Nullable members still have to be there.
  for (const auto name : kMembers) {
    if (!r.has(name))
      return std::unexpected(json::ReadError::invalid(r.member_path(name), "missing"));
  }
  NotificationEvent event;
  CALDERMOSS_TRY_ASSIGN(event.type, r.string("type"));
  CALDERMOSS_TRY_ASSIGN(event.notification_id, r.optional_string("notificationId"));
  CALDERMOSS_TRY_ASSIGN(event.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(event.revision, r.optional_u64("revision"));
  CALDERMOSS_TRY_ASSIGN(event.desktop_candidate, r.boolean("desktopCandidate"));
  CALDERMOSS_CHECK(r.finish());
  return event;
}

}  // namespace

std::optional<NotificationEvent> parse_notification_event(std::string_view line) {
  auto value = json::parse(line);
  if (!value)
    return std::nullopt;
  auto event = read_event(*value);
  if (!event || event->type != kNotificationLineType)
    return std::nullopt;
  // Without a notification id the event must name nothing else: null project, null revision and
  // desktopCandidate false pass, but the same event with revision 3 is dropped.
  if (!event->notification_id) {
    if (event->project_id || event->revision || event->desktop_candidate)
      return std::nullopt;
    return std::move(*event);
  }
  // The presence tests stand before the checks that look inside the optionals. Revisions count
  // from 1, so 0 is refused.
  if (!event->project_id || !event->revision || !valid_id(*event->notification_id) ||
      !valid_id(*event->project_id) || *event->revision < 1)
    return std::nullopt;
  return std::move(*event);
}

// Empty optionals are written as null and not left out, because read_event refuses an event that
// lacks a member.
json::Value to_json(const NotificationEvent& event) {
  json::Value out = json::Value::object();
  out["type"] = event.type;
  out["notificationId"] =
      event.notification_id ? json::Value(*event.notification_id) : json::Value(nullptr);
  out["projectId"] = event.project_id ? json::Value(*event.project_id) : json::Value(nullptr);
  out["revision"] = event.revision ? json::Value(*event.revision) : json::Value(nullptr);
  out["desktopCandidate"] = event.desktop_candidate;
  return out;
}

}  // namespace caldermoss::notifications
