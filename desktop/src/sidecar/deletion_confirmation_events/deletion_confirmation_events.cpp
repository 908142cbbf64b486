/*
 * Reads an agent-service line into a typed deletion request, checks it and writes it back out as
 * the JSON the page receives. One field table, kEvent, serves both directions, so the member names
 * read from a line are also those of the payload. The parser and writer are registered together
 * under kFamily, which supplies the line type and the page and status events.
 */
#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::deletion_confirmation_events {

using live_event_delivery::not_blank;

namespace {

namespace record = json::record;
using record::Text;

using E = DeletionConfirmationRequestedEvent;
// A member added to the struct needs an entry here too, or it is neither read nor written.
constexpr auto kEvent = record::fields<E>(
    record::required<Text>("requestId", &E::request_id),
    record::required<record::Name<DeletionConfirmationEntityKind, "unknown name">>("entityKind",
                                                                                   &E::entity_kind),
    record::required<Text>("entityId", &E::entity_id),
    record::required<Text>("projectId", &E::project_id),
    record::required<Text>("occurredAt", &E::occurred_at));

}  // namespace

std::optional<DeletionConfirmationRequestedEvent> parse_deletion_confirmation_event(
    std::string_view line) {
  return live_event_delivery::read_typed_line<kEvent>(line, kFamily.type, validate_event);
}

// Looks at `type` alone: a line with blank or missing members can answer true here while the
// parser returns nothing for it.
bool declares_deletion_confirmation_event(std::string_view line) {
  return live_event_delivery::declares_type(line, kFamily.type);
}

// Task "t1" in project "p1" passes, and so does project "p1" with project_id "p1"; project "p1"
// with project_id "p2" is refused. The time is checked only for not being blank, not for its
// format.
bool validate_event(const DeletionConfirmationRequestedEvent& e) {
  if (!not_blank(e.request_id) || !not_blank(e.entity_id) || !not_blank(e.project_id) ||
      !not_blank(e.occurred_at)) {
    return false;
  }
  // A whole project is named twice; both must be the same bytes.
  return e.entity_kind != DeletionConfirmationEntityKind::project || e.entity_id == e.project_id;
}

json::Value to_json(const DeletionConfirmationRequestedEvent& e) {
  return record::write(kEvent, e);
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
