/*
 * Turns one output line into a checked event, and turns an event back into JSON for the page. The
 * field table kEvent drives both directions, so reading and writing share the same member names
 * and order. Parsing ends in validate_event, which holds the rules that span several fields, and
 * register_lines ties the parser and the writer to the family's line type.
 */
#include "sidecar/project_creation_events/project_creation_events.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::project_creation_events {

using live_event_delivery::not_blank;

namespace {

namespace record = json::record;
using record::Text;
template <class T>
using Name = record::Name<T, "unknown name">;

using E = ProjectCreationUserStepEvent;
// A new field needs its entry here, or it is neither read nor written. Only projectId may be null.
constexpr auto kEvent = record::fields<E>(
    record::required<Name<ProjectCreationUserStepEventType>>("eventType", &E::event_type),
    record::required<Text>("requestId", &E::request_id),
    record::required<Name<ProjectCreationRequiredStep>>("requiredStep", &E::required_step),
    record::required<Name<ProjectCreationRequestStatus>>("status", &E::status),
    record::required<Name<ProjectCreationRequestSource>>("source", &E::source),
    record::required<Name<ProjectCreationRequestScope>>("scope", &E::scope),
    record::required<Text>("scopeId", &E::scope_id),
    record::required<Text>("projectName", &E::project_name),
    record::or_null<Text>("projectId", &E::project_id),
    record::required<Text>("occurredAt", &E::occurred_at));

}  // namespace

std::optional<ProjectCreationUserStepEvent> parse_project_creation_user_step_event(
    std::string_view line) {
  return live_event_delivery::read_typed_line<kEvent>(line, kFamily.type, validate_event);
}

bool declares_project_creation_user_step_event(std::string_view line) {
  return live_event_delivery::declares_type(line, kFamily.type);
}

bool validate_event(const ProjectCreationUserStepEvent& e) {
  if (!not_blank(e.request_id) || !not_blank(e.scope_id) || !not_blank(e.project_name) ||
      !not_blank(e.occurred_at)) {
    return false;
  }
  // A null projectId arrives here as an empty optional and passes; one that is present must hold
  // text.
  if (e.project_id && !not_blank(*e.project_id))
    return false;
  // The rule runs one way: pm_chat with voice_session fails, while voice with chat_thread passes.
  if (e.source == ProjectCreationRequestSource::pm_chat &&
      e.scope != ProjectCreationRequestScope::chat_thread) {
    return false;
  }
  // The two enums pair by position, so reordering either changes which events pass: resolved (1)
  // with completed (1) is accepted, resolved (1) with pending (0) is not.
  if (static_cast<std::uint8_t>(e.event_type) != static_cast<std::uint8_t>(e.status))
    return false;
  const bool resolved = e.event_type == ProjectCreationUserStepEventType::resolved;
  // Rejects both a resolved event without a project id and a required, canceled or failed one that
  // carries an id.
  return e.project_id.has_value() == resolved;
}

json::Value to_json(const ProjectCreationUserStepEvent& e) {
  return record::write(kEvent, e);
}

bool deliver_project_creation_event(const ProjectCreationUserStepEvent& event,
                                    live_event_delivery::EventSink& events,
                                    live_event_delivery::EventSink& statuses) {
  return live_event_delivery::deliver_live_event(kFamily, to_json(event), events, statuses);
}

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry) {
  return live_event_delivery::add_live_family(registry, kFamily,
                                              parse_project_creation_user_step_event, to_json);
}

}  // namespace caldermoss::sidecar::project_creation_events
