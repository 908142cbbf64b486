#pragma once

// Preview status and log lines of the agent service, handed to the page. Only the launch that is
// current speaks: a replaced agent service's late status never reaches the page.

#include <expected>
#include <string>
#include <string_view>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::previews::events {

inline constexpr std::string_view kPageEvent = "caldermoss://project-preview-event";

// delivered once the page was given the event; ignored for a line of a launch no longer
// current and for a line that does not read.
sidecar::live_event_delivery::StdoutEventOutcome deliver(
    const sidecar::live_event_delivery::EventLine& line);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::previews::events
