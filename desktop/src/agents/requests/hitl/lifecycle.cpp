/*
 * Turns a line from the agent service into an event for the page. register_lines ties page_event
 * to the line type; page_event has the line parsed and checked, then writes the record back out as
 * JSON. The one field table, kEvent, serves both reading and writing, so the two directions cannot
 * drift apart. A line that fails at any step yields nothing.
 */
#include "agents/requests/hitl/lifecycle.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "agents/requests/hitl/record_fields.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::agent_requests::hitl {
namespace {

namespace record = json::record;
using record::Text;

// Free-form members go to the page with their keys in byte order, at every level.
struct Metadata {
  using type = std::shared_ptr<const json::Value>;
  // Takes any JSON value, null included, and keeps its own copy behind a shared pointer, so copies
  // of the event share one tree.
  static record::Read<type> read(const json::Value& v) {
    return std::make_shared<const json::Value>(v);
  }
  static void write(const type& metadata, json::Value& out) {
    // An event built without metadata holds a null pointer, which is written as JSON null instead
    // of being dereferenced.
    out = metadata ? record::sorted(*metadata) : json::Value(nullptr);
  }
};

using E = HitlLifecycleEvent;
// The order here is the order of the members in the output. runId, resumeRunId and resumeError are
// the ones that may be null.
constexpr auto kEvent = record::fields<E>(
    kRecordForm, record::required<Text>("id", &E::id), record::required<Text>("type", &E::type),
    record::required<Text>("eventType", &E::event_type), record::required<Text>("kind", &E::kind),
    record::required<Text>("requestId", &E::request_id),
    record::required<Text>("projectId", &E::project_id),
    record::required<Text>("taskId", &E::task_id), record::or_null<Text>("runId", &E::run_id),
    record::required<Text>("title", &E::title), record::required<Text>("status", &E::status),
    record::required<Text>("resumeStatus", &E::resume_status),
    record::or_null<Text>("resumeRunId", &E::resume_run_id),
    record::or_null<Text>("resumeError", &E::resume_error),
    record::required<Text>("createdAt", &E::created_at),
    record::required<Text>("updatedAt", &E::updated_at),
    record::required<Metadata>("metadata", &E::metadata));

std::optional<sidecar::live_event_delivery::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_hitl_line(line);
  if (!event)
    return std::nullopt;
  return sidecar::live_event_delivery::PageEvent{kLifecyclePageEvent, to_json(*event)};
}

}  // namespace

std::optional<HitlLifecycleEvent> parse_sidecar_hitl_line(std::string_view line) {
  std::vector<json::Repeat> repeats;
  // Repeated names are collected during parsing because the finished tree no longer shows them.
  auto value = json::parse_noting_repeats(line, record_read_options(), repeats);
  if (!value)
    return std::nullopt;
  auto event = FieldsOf<kEvent, kEvent.size>::read(*value);
  if (!event || event->type != kLifecycleLineType)
    return std::nullopt;
  // Only the line's own members may not come twice: inside `metadata`, and in members passed
  // over, the last one counts.
  const auto own = [&](const json::Value& object, std::string_view name) {
    // The address comparison singles out the line's outermost object, so a repeated "id" inside
    // metadata is let through although kEvent lists that name. It relies on `value` staying in
    // place, not being copied, between parsing and this check.
    return &object == &*value && std::ranges::find(kEvent.names, name) != kEvent.names.end();
  };
  if (!json::refuse_repeats(*value, repeats, own))
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const HitlLifecycleEvent& e) {
  return record::write(kEvent, e);
}

std::expected<void, std::string> register_lines(sidecar::live_event_delivery::LineRegistry& lines) {
  return sidecar::live_event_delivery::add_page_event(lines, kLifecycleLineType, page_event);
}

}  // namespace caldermoss::agent_requests::hitl
