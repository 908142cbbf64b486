/*
 * Turns agent-provider lines from the sidecar into events for the page. register_lines ties the
 * line type to a handler, which parses a line into an AgentProviderEvent and writes it again as
 * the page's JSON. A line that cannot be read yields no event and no error text.
 */
#include "external_agent_provider/run_events.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::external_agent_provider {

namespace wire = json::members;
namespace {

namespace live = sidecar::live_event_delivery;

// A line has two kinds of type: "type" says what sort of line it is, and "eventType" says what
// happened in the run. Only the second is kept in the event.
std::expected<AgentProviderEvent, json::ReadError> read_event(json::ObjectReader& r) {
  AgentProviderEvent e;
  CALDERMOSS_TRY(type, r.string("type"));
  // Tested before the other members are read, so a line of another type is refused for that reason
  // and not for a member it was never meant to have.
  if (type != kAgentProviderLineType)
    return std::unexpected(json::ReadError::invalid(r.member_path("type"), "another line type"));
  CALDERMOSS_TRY_ASSIGN(e.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(e.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(e.provider, wire::read_enum<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(e.type, wire::read_enum<AgentProviderEventType>(r, "eventType"));
  CALDERMOSS_TRY_ASSIGN(e.sequence, r.integer<std::uint32_t>("sequence"));
  CALDERMOSS_TRY_ASSIGN(e.message, r.optional_string("message"));
  CALDERMOSS_TRY_ASSIGN(e.data, r.optional_string("data"));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  CALDERMOSS_TRY(metadata, r.value("metadata"));
  e.metadata = *metadata;
  // An absent activity and an explicit null are treated alike: both leave the field empty, and
  // to_json writes null for either.
  if (const json::Value* activity = r.optional_value("activity");
      activity != nullptr && !activity->is_null())
    e.activity = *activity;
  return e;
}

}  // namespace

// Broken JSON, a value that is not an object, another line type and a bad member all end in
// nullopt, so the caller cannot tell them apart.
std::optional<AgentProviderEvent> parse_sidecar_agent_provider_line(std::string_view line) {
  // Unlike the router's own reading, a member given twice makes the line invalid.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto r = json::ObjectReader::over(*value, json::UnknownMembers::ignore);
  if (!r)
    return std::nullopt;
  auto event = read_event(*r);
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

// The run event type goes out as "type", although the line carried it as "eventType". The result
// is therefore not a line: parse_sidecar_agent_provider_line would refuse it.
json::Value to_json(const AgentProviderEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["runId"] = e.run_id;
  out["provider"] = wire::name(e.provider);
  out["type"] = wire::name(e.type);
  out["sequence"] = e.sequence;
  out["message"] = wire::or_null(e.message);
  out["data"] = wire::or_null(e.data);
  out["createdAt"] = e.created_at;
  out["metadata"] = e.metadata;
  out["activity"] = e.activity.value_or(json::Value(nullptr));
  return out;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kAgentProviderLineType,
                              [](std::string_view line) -> std::optional<live::PageEvent> {
                                // The parser checks the line type again, so it also holds for
                                // callers that do not come through the registry.
                                auto event = parse_sidecar_agent_provider_line(line);
                                if (!event)
                                  return std::nullopt;
                                return live::PageEvent{kAgentProviderEvent, to_json(*event)};
                              });
}

}  // namespace caldermoss::external_agent_provider
