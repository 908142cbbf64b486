#pragma once

// The agent service reports each event of a file-processor run as one stdout line of type
// "file.processor.event", its members at the top level. A valid line reaches every page as
// "caldermoss://file-processor-event"; an invalid one is dropped without a word.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "resources/file_processor/records/records.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::file_processor::event_line {

inline constexpr std::string_view kLineType = "file.processor.event";
inline constexpr std::string_view kPageEvent = "caldermoss://file-processor-event";

// The run event a line carries, its `eventType` becoming the event's `type`; nothing for a line
// that is not exactly such a line.
std::optional<records::FileProcessorRunEvent> parse_sidecar_file_processor_line(
    std::string_view line);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::file_processor::event_line
