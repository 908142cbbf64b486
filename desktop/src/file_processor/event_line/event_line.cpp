/*
 * Turns one line from the sidecar into a typed run event and passes it on as a page event.
 * register_lines ties the line type to page_event, which parses the line and writes the event back
 * as JSON. A line that fails at any step gives nullopt, and the reason is dropped.
 */
#include "file_processor/event_line/event_line.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::file_processor::event_line {
namespace {

namespace live = sidecar::live_event_delivery;
using records::FileProcessorRunEvent;

// The line's members are the event's, with its kind under `eventType` beside the line's `type`.
records::Read<FileProcessorRunEvent> read_line_event(json::ObjectReader& r) {
  // The type is checked before any other member is read, so a line of another type ends here.
  CALDERMOSS_TRY(type, r.string("type"));
  if (type != kLineType)
    return std::unexpected(json::ReadError::invalid("type", "is not a file-processor event"));
  FileProcessorRunEvent e;
  CALDERMOSS_TRY_ASSIGN(e.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(e.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(e.provider,
                        records::enum_member<records::ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(e.type,
                        records::enum_member<records::FileProcessorRunEventType>(r, "eventType"));
  CALDERMOSS_TRY_ASSIGN(e.sequence, r.integer<std::uint32_t>("sequence"));
  CALDERMOSS_TRY_ASSIGN(e.message, r.optional_string("message"));
  CALDERMOSS_TRY_ASSIGN(e.data, r.optional_string("data"));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  CALDERMOSS_TRY(metadata, r.value("metadata"));
  e.metadata = *metadata;
  // An explicit null counts as a missing activity: both leave e.activity unset, which
  // records::to_json writes as null.
  if (const json::Value* activity = r.optional_value("activity"); activity && !activity->is_null())
    e.activity = *activity;
  return e;
}

std::optional<live::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_file_processor_line(line);
  if (!event)
    return std::nullopt;
  // The page gets the event's own form, so the kind read from `eventType` goes out under `type`
  // and the line's own type is gone.
  return live::PageEvent{kPageEvent, records::to_json(*event)};
}

}  // namespace

std::optional<FileProcessorRunEvent> parse_sidecar_file_processor_line(std::string_view line) {
  // The byte limit is taken from the live line options, not from parse_document's default.
  auto value = records::parse_document(line, live::line_read_options().max_bytes);
  if (!value)
    return std::nullopt;
  auto reader = json::ObjectReader::over(*value, json::UnknownMembers::ignore);
  if (!reader)
    return std::nullopt;
  auto event = read_line_event(*reader);
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::file_processor::event_line
