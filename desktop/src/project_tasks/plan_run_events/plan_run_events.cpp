/*
 * Turns a line of text from the sidecar into an execution plan run event, and that event into a
 * page event. Once register_lines has added page_event to the registry, a line goes through
 * read_envelope, read_event and the type check, then to_json builds the page's payload. A line
 * that fails at any step yields nullopt, with no error detail.
 */
#include "project_tasks/plan_run_events/plan_run_events.hpp"

#include <nlohmann/json.hpp>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::project_tasks::plan_run_events {

namespace {

// 8 MiB, or 8388608 bytes.
constexpr std::size_t kMaxLineBytes = 8u * 1024u * 1024u;

// A repeated member of the envelope makes the line invalid; one repeated inside the snapshot
// keeps its last value.
std::optional<json::Value> read_envelope(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(line, options);
  if (value)
    return std::move(*value);
  const json::ReadError& e = value.error();
  // A dot or bracket in the error path means the repeat lies below the top level: "snapshot.id" is
  // nested, "id" is not.
  const bool nested = e.path.find_first_of(".[") != std::string::npos;
  if (e.kind != json::ReadErrorKind::duplicate_member || !nested)
    return std::nullopt;
  // Only the duplicate rule changes for the second parse; the size limit and the tolerance for
  // unknown members stay in force.
  options.duplicate_members = json::DuplicateMembers::last_wins;
  auto again = json::parse(line, options);
  if (!again)
    return std::nullopt;
  return std::move(*again);
}

std::expected<ExecutionPlanRunLifecycleEvent, json::ReadError> read_event(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  ExecutionPlanRunLifecycleEvent e;
  CALDERMOSS_TRY_ASSIGN(e.type, r.string("type"));
  CALDERMOSS_TRY_ASSIGN(e.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(e.event_type, r.string("eventType"));
  CALDERMOSS_TRY_ASSIGN(e.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(e.plan_run_id, r.optional_string("planRunId"));
  CALDERMOSS_TRY(snapshot, r.value("snapshot"));
  // Held as a shared pointer to const, so copies of the event share one snapshot that cannot be
  // changed through them.
  e.snapshot = std::make_shared<const json::Value>(record_forms::sorted_members(*snapshot));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  return e;
}

std::optional<sidecar::live_event_delivery::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_execution_plan_run_line(line);
  if (!event)
    return std::nullopt;
  return sidecar::live_event_delivery::PageEvent{kPageEvent, to_json(*event)};
}

}  // namespace

std::optional<ExecutionPlanRunLifecycleEvent> parse_sidecar_execution_plan_run_line(
    std::string_view line) {
  auto value = read_envelope(line);
  if (!value)
    return std::nullopt;
  auto event = read_event(*value);
  // The type is compared only after a successful read, since event holds no value otherwise.
  if (!event || event->type != kLineType)
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const ExecutionPlanRunLifecycleEvent& event) {
  json::Value out = json::Value::object();
  out["type"] = event.type;
  out["id"] = event.id;
  out["eventType"] = event.event_type;
  out["projectId"] = event.project_id;
  // An absent planRunId is written as an explicit null, so the page finds the member in each
  // payload.
  out["planRunId"] = event.plan_run_id ? json::Value(*event.plan_run_id) : json::Value(nullptr);
  out["snapshot"] = event.snapshot ? *event.snapshot : json::Value(nullptr);
  out["createdAt"] = event.created_at;
  return out;
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry) {
  return sidecar::live_event_delivery::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::project_tasks::plan_run_events
