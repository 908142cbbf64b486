/*
 * Turns one line of text into a checked notification event and back into JSON. Parsing goes from
 * JSON syntax through the field table to the rules that span several members, and a failure at any
 * stage gives nothing.
 */
#include "product/notifications/events/events.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "product/notifications/types/types.hpp"

namespace caldermoss::notifications {
namespace {

namespace record = json::record;

// Nullable members still have to be there.
using E = NotificationEvent;
// One table serves both reading and writing, so a member added here changes both directions.
constexpr auto kEvent =
    record::fields<E>(record::Options{.array_form = false, .located = true},
                      record::required<record::Text>("type", &E::type),
                      record::nullable<record::Text>("notificationId", &E::notification_id),
                      record::nullable<record::Text>("projectId", &E::project_id),
                      record::nullable<record::U64>("revision", &E::revision),
                      record::required<record::Bool>("desktopCandidate", &E::desktop_candidate));

}  // namespace

std::optional<NotificationEvent> parse_notification_event(std::string_view line) {
  auto value = json::parse(line);
  if (!value)
    return std::nullopt;
  auto event = record::read(kEvent, *value);
  if (!event || event->type != kNotificationLineType)
    return std::nullopt;
  // Without an identifier, a project, a revision or a set candidate flag makes the line invalid,
  // so half-filled events never get through.
  if (!event->notification_id) {
    if (event->project_id || event->revision || event->desktop_candidate)
      return std::nullopt;
    return std::move(*event);
  }
  // An identified event needs both other values, and revisions start at 1, so 0 is refused.
  if (!event->project_id || !event->revision || !valid_id(*event->notification_id) ||
      !valid_id(*event->project_id) || *event->revision < 1)
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const NotificationEvent& event) {
  return record::write(kEvent, event);
}

}  // namespace caldermoss::notifications
