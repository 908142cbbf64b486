#include "sidecar/project_creation_events/project_creation_events.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::project_creation_events {

namespace led = live_event_delivery;

namespace {

std::expected<ProjectCreationUserStepEvent, json::ReadError> read_event(json::ObjectReader& r) {
  ProjectCreationUserStepEvent e;
  auto event_type =
      led::read_enum<ProjectCreationUserStepEventType>(r, "eventType", kEventTypeNames);
  if (!event_type)
    return std::unexpected(event_type.error());
  auto request_id = r.string("requestId");
  if (!request_id)
    return std::unexpected(request_id.error());
  auto step = led::read_enum<ProjectCreationRequiredStep>(r, "requiredStep", kRequiredStepNames);
  if (!step)
    return std::unexpected(step.error());
  auto status = led::read_enum<ProjectCreationRequestStatus>(r, "status", kStatusNames);
  if (!status)
    return std::unexpected(status.error());
  auto source = led::read_enum<ProjectCreationRequestSource>(r, "source", kSourceNames);
  if (!source)
    return std::unexpected(source.error());
  auto scope = led::read_enum<ProjectCreationRequestScope>(r, "scope", kScopeNames);
  if (!scope)
    return std::unexpected(scope.error());
  auto scope_id = r.string("scopeId");
  if (!scope_id)
    return std::unexpected(scope_id.error());
  auto project_name = r.string("projectName");
  if (!project_name)
    return std::unexpected(project_name.error());
  auto project_id = r.optional_string("projectId");
  if (!project_id)
    return std::unexpected(project_id.error());
  auto occurred_at = r.string("occurredAt");
  if (!occurred_at)
    return std::unexpected(occurred_at.error());
  e.event_type = *event_type;
  e.request_id = std::move(*request_id);
  e.required_step = *step;
  e.status = *status;
  e.source = *source;
  e.scope = *scope;
  e.scope_id = std::move(*scope_id);
  e.project_name = std::move(*project_name);
  e.project_id = std::move(*project_id);
  e.occurred_at = std::move(*occurred_at);
  return e;
}

}  // namespace

std::optional<ProjectCreationUserStepEvent> parse_project_creation_user_step_event(
    std::string_view line) {
  return led::read_typed_line<ProjectCreationUserStepEvent>(
      line, kLineType, read_event,
      [](const ProjectCreationUserStepEvent& e) { return validate_event(e); });
}

bool declares_project_creation_user_step_event(std::string_view line) {
  return led::declares_type(line, kLineType);
}

bool validate_event(const ProjectCreationUserStepEvent& e) {
  if (!led::not_blank(e.request_id) || !led::not_blank(e.scope_id) ||
      !led::not_blank(e.project_name) || !led::not_blank(e.occurred_at)) {
    return false;
  }
  if (e.project_id && !led::not_blank(*e.project_id))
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
  out["eventType"] = std::string(kEventTypeNames[static_cast<std::size_t>(e.event_type)]);
  out["requestId"] = e.request_id;
  out["requiredStep"] = std::string(kRequiredStepNames[static_cast<std::size_t>(e.required_step)]);
  out["status"] = std::string(kStatusNames[static_cast<std::size_t>(e.status)]);
  out["source"] = std::string(kSourceNames[static_cast<std::size_t>(e.source)]);
  out["scope"] = std::string(kScopeNames[static_cast<std::size_t>(e.scope)]);
  out["scopeId"] = e.scope_id;
  out["projectName"] = e.project_name;
  out["projectId"] = e.project_id ? json::Value(*e.project_id) : json::Value(nullptr);
  out["occurredAt"] = e.occurred_at;
  return out;
}

bool deliver_project_creation_event(ProjectCreationUserStepEvent event, led::EventSink& events,
                                    led::EventSink& statuses) {
  if (events.emit(kUserStepEvent, to_json(event)))
    return true;
  led::emit_status(statuses, led::kProjectCreationStatusEvent, led::kProjectCreationEmitFailed);
  return false;
}

}  // namespace caldermoss::sidecar::project_creation_events
