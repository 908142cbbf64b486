#pragma once

// For the .cpp files of the line readers: one strict record per line and the registration of its
// type. Kept apart from the module's header because it needs the whole JSON library.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::live_event_delivery {

// A line's members after its `type`, object form only, strangers refused.
inline constexpr json::record::Options kTypedLine{.array_form = false, .tag = "type"};

// A line of exactly `type`, read as one strict record by `Description` (with kTypedLine), and
// `valid` checks the record. Nothing for any other line.
template <const auto& Description, class Valid>
auto read_typed_line(std::string_view line, std::string_view type, Valid&& valid)
    -> std::optional<typename std::remove_cvref_t<decltype(Description)>::record_type> {
  auto value = read_line(line);
  if (!value || line_type(*value) != type)
    return std::nullopt;
  auto event = json::record::read(Description, *value, kTypedLine);
  if (!event || !valid(*event))
    return std::nullopt;
  return std::move(*event);
}

// Registers the family's type: `payload_of` gives the page payload of a valid line and nothing
// for an invalid one, which is reported as rejected.
std::expected<void, std::string> add_live_family(
    LineRegistry& registry, const LiveFamily& family,
    std::function<std::optional<json::Value>(std::string_view line)> payload_of);

// The same with the family's reader and writer.
template <class Event>
std::expected<void, std::string> add_live_family(LineRegistry& registry, const LiveFamily& family,
                                                 std::optional<Event> (*parse)(std::string_view),
                                                 json::Value (*write)(const Event&)) {
  return add_live_family(registry, family,
                         [parse, write](std::string_view line) -> std::optional<json::Value> {
                           auto event = parse(line);
                           if (!event)
                             return std::nullopt;
                           return write(*event);
                         });
}

// A record on its way to the page.
struct PageEvent {
  std::string_view event;
  json::Value payload;
};

// Registers a type whose valid lines go to the page as `read` gives them. An invalid line is
// ignored, and a failed emit still counts as delivered: only the live families report losses.
std::expected<void, std::string> add_page_event(
    LineRegistry& registry, std::string_view type,
    std::optional<PageEvent> (*read)(std::string_view line));

}  // namespace caldermoss::sidecar::live_event_delivery
