#include "providers/external/run_events.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::external_agent_provider {

namespace {

namespace live = sidecar::live_event_delivery;
namespace record = json::record;
using record::Text;

// The line names the event's type `eventType` (its `type`, the tag, names the line); the page
// gets it as `type`.
constexpr auto event_record(std::string_view type_member, std::string_view tag = {}) {
  using E = AgentProviderEvent;
  return record::fields<E>(
      record::Options{.unknown = json::UnknownMembers::ignore,
                      .array_form = false,
                      .tag = tag,
                      .located = true},
      record::required<Text>("id", &E::id), record::required<Text>("runId", &E::run_id),
      record::required<record::Name<ExternalAgentProviderId>>("provider", &E::provider),
      record::required<record::Name<AgentProviderEventType>>(type_member, &E::type),
      record::required<record::Int<std::uint32_t>>("sequence", &E::sequence),
      record::or_null<Text>("message", &E::message), record::or_null<Text>("data", &E::data),
      record::required<Text>("createdAt", &E::created_at),
      record::required<record::Any>("metadata", &E::metadata),
      record::or_null<record::Any>("activity", &E::activity));
}
constexpr auto kLine = event_record("eventType", "type");
constexpr auto kPageEvent = event_record("type");

}  // namespace

std::optional<AgentProviderEvent> parse_sidecar_agent_provider_line(std::string_view line) {
  // Unlike the router's look at the type, a member of the line given twice makes it invalid;
  // inside `metadata` and `activity`, and in members the line skips, the last one counts.
  auto event = record::read_refusing_own_repeats(
      line, live::line_read_options(),
      [](const json::Value& value) -> record::Read<AgentProviderEvent> {
        if (live::line_type(value) != kAgentProviderLineType)
          return std::unexpected(json::ReadError::invalid("type", "another line type"));
        return record::read(kLine, value);
      });
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const AgentProviderEvent& e) {
  return record::write(kPageEvent, e);
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kAgentProviderLineType,
                              [](std::string_view line) -> std::optional<live::PageEvent> {
                                auto event = parse_sidecar_agent_provider_line(line);
                                if (!event)
                                  return std::nullopt;
                                return live::PageEvent{kAgentProviderEvent, to_json(*event)};
                              });
}

}  // namespace caldermoss::external_agent_provider
