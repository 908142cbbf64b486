#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::deletion_confirmation_events {

using live_event_delivery::not_blank;

namespace {

std::expected<DeletionConfirmationRequestedEvent, json::ReadError> read_event(
    json::ObjectReader& r) {
  DeletionConfirmationRequestedEvent e;
  CALDERMOSS_TRY_ASSIGN(e.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(
      e.entity_kind,
      live_event_delivery::read_enum<DeletionConfirmationEntityKind>(r, "entityKind"));
  CALDERMOSS_TRY_ASSIGN(e.entity_id, r.string("entityId"));
  CALDERMOSS_TRY_ASSIGN(e.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(e.occurred_at, r.string("occurredAt"));
  return e;
}

}  // namespace

std::optional<DeletionConfirmationRequestedEvent> parse_deletion_confirmation_event(
    std::string_view line) {
  return live_event_delivery::read_typed_line<DeletionConfirmationRequestedEvent>(
      line, kFamily.type, read_event, validate_event);
}

bool declares_deletion_confirmation_event(std::string_view line) {
  return live_event_delivery::declares_type(line, kFamily.type);
}

bool validate_event(const DeletionConfirmationRequestedEvent& e) {
  if (!not_blank(e.request_id) || !not_blank(e.entity_id) || !not_blank(e.project_id) ||
      !not_blank(e.occurred_at)) {
    return false;
  }
  // A whole project is named twice; both must be the same bytes.
  return e.entity_kind != DeletionConfirmationEntityKind::project || e.entity_id == e.project_id;
}

json::Value to_json(const DeletionConfirmationRequestedEvent& e) {
  json::Value out = json::Value::object();
  out["requestId"] = e.request_id;
  out["entityKind"] = named_enum::to_string(e.entity_kind);
  out["entityId"] = e.entity_id;
  out["projectId"] = e.project_id;
  out["occurredAt"] = e.occurred_at;
  return out;
}

bool deliver_deletion_confirmation_event(const DeletionConfirmationRequestedEvent& event,
                                         live_event_delivery::EventSink& events,
                                         live_event_delivery::EventSink& statuses) {
  return live_event_delivery::deliver_live_event(kFamily, to_json(event), events, statuses);
}

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry) {
  return live_event_delivery::add_live_family(registry, kFamily, parse_deletion_confirmation_event,
                                              to_json);
}

}  // namespace caldermoss::sidecar::deletion_confirmation_events
