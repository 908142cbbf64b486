#pragma once

// For the .cpp files of the line readers: one strict record per line. Kept apart from the module's
// header because it needs the whole JSON library.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::live_event_delivery {

// A line of exactly `type`, read as one strict record: `read` takes the members after `type` (its
// result tests true when read), unknown members are refused, and `valid` checks the record. Nothing
// for any other line.
template <class Event, class Read, class Valid>
std::optional<Event> read_typed_line(std::string_view line, std::string_view type, Read&& read,
                                     Valid&& valid) {
  auto value = read_line(line);
  if (!value || line_type(*value) != type)
    return std::nullopt;
  auto r = json::ObjectReader::over(*value, json::UnknownMembers::reject);
  if (!r || !r->string("type"))
    return std::nullopt;
  auto event = read(*r);
  if (!event || !r->finish() || !valid(*event))
    return std::nullopt;
  return std::move(*event);
}

}  // namespace caldermoss::sidecar::live_event_delivery
