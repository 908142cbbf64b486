#include "agent_requests/hitl/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include "agent_requests/hitl/requests.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::agent_requests::hitl {
namespace {

// Free-form members go to the page with their keys in byte order, at every level: the canonical
// writing sorts them, and reading it back keeps that order.
json::Value sorted(const json::Value& value) {
  auto canonical = json::write_canonical(value);
  if (!canonical)
    return value;
  auto read = json::parse(*canonical, record_read_options());
  return read ? std::move(*read) : value;
}

std::expected<HitlLifecycleEvent, json::ReadError> read_event(const json::Value& value) {
  CALDERMOSS_TRY(
      object, record_object(value,
                            {"id", "type", "eventType", "kind", "requestId", "projectId", "taskId",
                             "runId", "title", "status", "resumeStatus", "resumeRunId",
                             "resumeError", "createdAt", "updatedAt", "metadata"},
                            16));
  CALDERMOSS_TRY(r, json::ObjectReader::over(object, json::UnknownMembers::ignore));
  HitlLifecycleEvent e;
  CALDERMOSS_TRY_ASSIGN(e.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(e.type, r.string("type"));
  CALDERMOSS_TRY_ASSIGN(e.event_type, r.string("eventType"));
  CALDERMOSS_TRY_ASSIGN(e.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(e.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(e.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(e.task_id, r.string("taskId"));
  CALDERMOSS_TRY_ASSIGN(e.run_id, r.optional_string("runId"));
  CALDERMOSS_TRY_ASSIGN(e.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(e.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(e.resume_status, r.string("resumeStatus"));
  CALDERMOSS_TRY_ASSIGN(e.resume_run_id, r.optional_string("resumeRunId"));
  CALDERMOSS_TRY_ASSIGN(e.resume_error, r.optional_string("resumeError"));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(e.updated_at, r.string("updatedAt"));
  CALDERMOSS_TRY(metadata, r.value("metadata"));
  e.metadata = std::make_shared<const json::Value>(*metadata);
  return e;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::optional<sidecar::live_event_delivery::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_hitl_line(line);
  if (!event)
    return std::nullopt;
  return sidecar::live_event_delivery::PageEvent{kLifecyclePageEvent, to_json(*event)};
}

}  // namespace

std::optional<HitlLifecycleEvent> parse_sidecar_hitl_line(std::string_view line) {
  auto value = json::parse(line, record_read_options());
  if (!value)
    return std::nullopt;
  auto event = read_event(*value);
  if (!event || event->type != kLifecycleLineType)
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const HitlLifecycleEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["type"] = e.type;
  out["eventType"] = e.event_type;
  out["kind"] = e.kind;
  out["requestId"] = e.request_id;
  out["projectId"] = e.project_id;
  out["taskId"] = e.task_id;
  out["runId"] = optional_text(e.run_id);
  out["title"] = e.title;
  out["status"] = e.status;
  out["resumeStatus"] = e.resume_status;
  out["resumeRunId"] = optional_text(e.resume_run_id);
  out["resumeError"] = optional_text(e.resume_error);
  out["createdAt"] = e.created_at;
  out["updatedAt"] = e.updated_at;
  out["metadata"] = e.metadata ? sorted(*e.metadata) : json::Value(nullptr);
  return out;
}

std::expected<void, std::string> register_lines(sidecar::live_event_delivery::LineRegistry& lines) {
  return sidecar::live_event_delivery::add_page_event(lines, kLifecycleLineType, page_event);
}

}  // namespace caldermoss::agent_requests::hitl
