#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::deletion_confirmation_events {

namespace led = live_event_delivery;

namespace {

std::expected<DeletionConfirmationRequestedEvent, json::ReadError> read_event(
    json::ObjectReader& r) {
  auto request_id = r.string("requestId");
  if (!request_id)
    return std::unexpected(request_id.error());
  auto kind = led::read_enum<DeletionConfirmationEntityKind>(r, "entityKind", kEntityKindNames);
  if (!kind)
    return std::unexpected(kind.error());
  auto entity_id = r.string("entityId");
  if (!entity_id)
    return std::unexpected(entity_id.error());
  auto project_id = r.string("projectId");
  if (!project_id)
    return std::unexpected(project_id.error());
  auto occurred_at = r.string("occurredAt");
  if (!occurred_at)
    return std::unexpected(occurred_at.error());
  return DeletionConfirmationRequestedEvent{std::move(*request_id), *kind, std::move(*entity_id),
                                            std::move(*project_id), std::move(*occurred_at)};
}

}  // namespace

std::optional<DeletionConfirmationRequestedEvent> parse_deletion_confirmation_event(
    std::string_view line) {
  return led::read_typed_line<DeletionConfirmationRequestedEvent>(
      line, kLineType, read_event,
      [](const DeletionConfirmationRequestedEvent& e) { return validate_event(e); });
}

bool declares_deletion_confirmation_event(std::string_view line) {
  return led::declares_type(line, kLineType);
}

bool validate_event(const DeletionConfirmationRequestedEvent& e) {
  if (!led::not_blank(e.request_id) || !led::not_blank(e.entity_id) ||
      !led::not_blank(e.project_id) || !led::not_blank(e.occurred_at)) {
    return false;
  }
  // A whole project is named twice; both must be the same bytes.
  return e.entity_kind != DeletionConfirmationEntityKind::project || e.entity_id == e.project_id;
}

json::Value to_json(const DeletionConfirmationRequestedEvent& e) {
  json::Value out = json::Value::object();
  out["requestId"] = e.request_id;
  out["entityKind"] = std::string(kEntityKindNames[static_cast<std::size_t>(e.entity_kind)]);
  out["entityId"] = e.entity_id;
  out["projectId"] = e.project_id;
  out["occurredAt"] = e.occurred_at;
  return out;
}

bool deliver_deletion_confirmation_event(DeletionConfirmationRequestedEvent event,
                                         led::EventSink& events, led::EventSink& statuses) {
  if (events.emit(kRequestedEvent, to_json(event)))
    return true;
  led::emit_status(statuses, led::kDeletionConfirmationStatusEvent,
                   led::kDeletionConfirmationEmitFailed);
  return false;
}

}  // namespace caldermoss::sidecar::deletion_confirmation_events
