/*
 * Turns a live activity line into an event for the page. register_lines puts page_event in the
 * registry under kLineType; page_event has the line parsed into an AgentActivityEvent and writes
 * that back as JSON under the page's event name. Nothing is kept between lines.
 */
#include "agents/activity/event_line/event_line.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/activity/wire/wire.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::agent_activity::event_line {

namespace {

namespace live = sidecar::live_event_delivery;

// The order here fixes the indexes in the parser: f[0] is the type, f[1] the session, f[2] the
// item.
constexpr std::array<std::string_view, 3> kLineFields = {"type", "session", "item"};

std::optional<live::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_agent_activity_line(line);
  if (!event)
    return std::nullopt;
  return live::PageEvent{kPageEvent, to_json(*event)};
}

}  // namespace

std::optional<AgentActivityEvent> parse_sidecar_agent_activity_line(std::string_view line) {
  // Lines are read with a record's field given twice refused, unlike the router's own look at
  // the type.
  auto event = wire::read_text(
      line, live::line_read_options().max_bytes,
      [](const json::Value& value)
          -> std::expected<std::optional<AgentActivityEvent>, json::ReadError> {
        CALDERMOSS_TRY(f, wire::fields(value, kLineFields, "struct SidecarAgentActivityEvent"));
        CALDERMOSS_TRY(type, wire::text(f[0], "type"));
        // Tested before the session is read, so another type ends as a successful empty read, not
        // as an error about its session.
        if (type != kLineType)
          return std::nullopt;
        CALDERMOSS_TRY(session, wire::record(f[1], "session", read_session));
        // The item may be absent, but a malformed one fails the whole line.
        CALDERMOSS_TRY(item, wire::optional_record(f[2], read_item));
        return AgentActivityEvent{std::move(session), std::move(item)};
      });
  if (!event)
    return std::nullopt;
  // The outer layer held read errors, the inner one a foreign type; callers see both as nothing.
  return std::move(*event);
}

json::Value to_json(const AgentActivityEvent& event) {
  json::Value out = json::Value::object();
  out["session"] = agent_activity::to_json(event.session);
  out["item"] = event.item ? agent_activity::to_json(*event.item) : json::Value(nullptr);
  return out;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::agent_activity::event_line
