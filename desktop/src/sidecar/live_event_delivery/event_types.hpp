#pragma once

// Registration of lines that each carry one whole event. It needs the full JSON header, so only
// source files include it.

#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::live_event_delivery {

// Registers `types` for events read whole from their line: `parse` turns the line's JSON into an
// event, or nothing (the line is then ignored), and `deliver` takes the event, answering whether it
// was delivered.
template <class Parse, class Deliver>
std::expected<void, std::string> add_event_types(LineRegistry& registry,
                                                 std::initializer_list<std::string_view> types,
                                                 Parse parse, Deliver deliver) {
  auto handler = [parse, deliver](const EventLine& line) {
    auto value = read_line(line.text);
    if (!value)
      return StdoutEventOutcome::ignored;
    auto event = parse(*value);
    if (!event)
      return StdoutEventOutcome::ignored;
    return deliver(std::move(*event)) ? StdoutEventOutcome::delivered : StdoutEventOutcome::ignored;
  };
  for (const std::string_view type : types)
    CALDERMOSS_CHECK(registry.add_type(type, handler));
  return {};
}

}  // namespace caldermoss::sidecar::live_event_delivery
