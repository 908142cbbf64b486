#include "sidecar/project_creation_events/project_creation_events.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::project_creation_events {

using live_event_delivery::not_blank;
using live_event_delivery::read_enum;

namespace {

std::expected<ProjectCreationUserStepEvent, json::ReadError> read_event(json::ObjectReader& r) {
  ProjectCreationUserStepEvent e;
  CALDERMOSS_TRY_ASSIGN(e.event_type, read_enum<ProjectCreationUserStepEventType>(r, "eventType"));
  CALDERMOSS_TRY_ASSIGN(e.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(e.required_step, read_enum<ProjectCreationRequiredStep>(r, "requiredStep"));
  CALDERMOSS_TRY_ASSIGN(e.status, read_enum<ProjectCreationRequestStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(e.source, read_enum<ProjectCreationRequestSource>(r, "source"));
  CALDERMOSS_TRY_ASSIGN(e.scope, read_enum<ProjectCreationRequestScope>(r, "scope"));
  CALDERMOSS_TRY_ASSIGN(e.scope_id, r.string("scopeId"));
  CALDERMOSS_TRY_ASSIGN(e.project_name, r.string("projectName"));
  CALDERMOSS_TRY_ASSIGN(e.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(e.occurred_at, r.string("occurredAt"));
  return e;
}

}  // namespace

std::optional<ProjectCreationUserStepEvent> parse_project_creation_user_step_event(
    std::string_view line) {
  return live_event_delivery::read_typed_line<ProjectCreationUserStepEvent>(
      line, kFamily.type, read_event, validate_event);
}

bool declares_project_creation_user_step_event(std::string_view line) {
  return live_event_delivery::declares_type(line, kFamily.type);
}

bool validate_event(const ProjectCreationUserStepEvent& e) {
  if (!not_blank(e.request_id) || !not_blank(e.scope_id) || !not_blank(e.project_name) ||
      !not_blank(e.occurred_at)) {
    return false;
  }
  if (e.project_id && !not_blank(*e.project_id))
    return false;
  if (e.source == ProjectCreationRequestSource::pm_chat &&
      e.scope != ProjectCreationRequestScope::chat_thread) {
    return false;
  }
  if (static_cast<std::uint8_t>(e.event_type) != static_cast<std::uint8_t>(e.status))
    return false;
  const bool resolved = e.event_type == ProjectCreationUserStepEventType::resolved;
  return e.project_id.has_value() == resolved;
}

json::Value to_json(const ProjectCreationUserStepEvent& e) {
  json::Value out = json::Value::object();
  out["eventType"] = named_enum::to_string(e.event_type);
  out["requestId"] = e.request_id;
  out["requiredStep"] = named_enum::to_string(e.required_step);
  out["status"] = named_enum::to_string(e.status);
  out["source"] = named_enum::to_string(e.source);
  out["scope"] = named_enum::to_string(e.scope);
  out["scopeId"] = e.scope_id;
  out["projectName"] = e.project_name;
  out["projectId"] = e.project_id ? json::Value(*e.project_id) : json::Value(nullptr);
  out["occurredAt"] = e.occurred_at;
  return out;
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
