#include "agents/activity/event_line/event_line.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/activity/wire/wire.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::agent_activity::event_line {

namespace {

namespace live = sidecar::live_event_delivery;

constexpr std::array<std::string_view, 3> kLineFields = {"type", "session", "item"};

std::optional<live::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_agent_activity_line(line);
  if (!event)
    return std::nullopt;
  return live::PageEvent{kPageEvent, to_json(*event)};
}

}  // namespace

std::optional<AgentActivityEvent> parse_sidecar_agent_activity_line(std::string_view line) {
  // Lines are read with repeated members refused, unlike the router's own look at the type.
  auto value = wire::parse(line, live::line_read_options().max_bytes);
  if (!value)
    return std::nullopt;
  auto f = wire::fields(*value, kLineFields, "struct SidecarAgentActivityEvent");
  if (!f)
    return std::nullopt;
  auto type = wire::text((*f)[0], "type");
  if (!type || *type != kLineType)
    return std::nullopt;
  auto session = wire::record((*f)[1], "session", read_session);
  auto item = wire::optional_record((*f)[2], read_item);
  if (!session || !item)
    return std::nullopt;
  return AgentActivityEvent{std::move(*session), std::move(*item)};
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
