#include "tasks/plan_run_events/plan_run_events.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::tasks::plan_run_events {

namespace {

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
  const bool nested = e.path.find_first_of(".[") != std::string::npos;
  if (e.kind != json::ReadErrorKind::duplicate_member || !nested)
    return std::nullopt;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  auto again = json::parse(line, options);
  if (!again)
    return std::nullopt;
  return std::move(*again);
}

namespace record = json::record;
using record::required;
using record::Text;

// Any value, null included, passed on with its members sorted.
struct Snapshot {
  using type = std::shared_ptr<const json::Value>;
  static record::Read<type> read(const json::Value& v) {
    return std::make_shared<const json::Value>(record::sorted(v));
  }
  static void write(const type& value, json::Value& out) {
    out = value ? *value : json::Value(nullptr);
  }
};

using Event = ExecutionPlanRunLifecycleEvent;
constexpr auto kEvent = record::fields<Event>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    required<Text>("type", &Event::type), required<Text>("id", &Event::id),
    required<Text>("eventType", &Event::event_type),
    required<Text>("projectId", &Event::project_id),
    record::or_null<Text>("planRunId", &Event::plan_run_id),
    required<Snapshot>("snapshot", &Event::snapshot),
    required<Text>("createdAt", &Event::created_at));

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
  auto event = record::read(kEvent, *value);
  if (!event || event->type != kLineType)
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const ExecutionPlanRunLifecycleEvent& event) {
  return record::write(kEvent, event);
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry) {
  return sidecar::live_event_delivery::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::tasks::plan_run_events
