/*
 * Recognises the agent service's lines that carry a run event and turns them into page events.
 * `register_lines` hands `page_event` to the registry under the line type; `page_event` parses the
 * line into a typed event and writes that as JSON, or returns nothing.
 */
#include "resources/file_processor/event_line/event_line.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::file_processor::event_line {
namespace {

namespace live = sidecar::live_event_delivery;

std::optional<live::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_file_processor_line(line);
  if (!event)
    return std::nullopt;
  // Writing the typed event moves its kind from `eventType` back to `type`, so pages see the same
  // form as the events inside a run record.
  return live::PageEvent{kPageEvent, records::to_json(*event)};
}

}  // namespace

std::optional<records::FileProcessorRunEvent> parse_sidecar_file_processor_line(
    std::string_view line) {
  // The limit on line length used by live delivery replaces the parser's own default.
  auto value = records::parse_document(line, live::line_read_options().max_bytes);
  if (!value)
    return std::nullopt;
  // The line's members are the event's, with its kind under `eventType` beside the line's type.
  if (!value->is_object())
    return std::nullopt;
  // The string check has to come before `get_ref`, which throws when the value has another type.
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != kLineType)
    return std::nullopt;
  auto event = records::read_line_event(*value);
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::file_processor::event_line
