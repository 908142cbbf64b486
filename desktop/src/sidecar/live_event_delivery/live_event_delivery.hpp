#pragma once

// What every consumer of the agent service's event lines shares: the page-side event sink, the
// router's outcome codes and line registry, the live-update families and the reading of one line.
//
// A line is one JSON object whose `type` names its kind; the members of that kind's record stand
// beside `type`. Lines are read with last-wins for repeated members and a size cap matching the
// supervisor's line framing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/live_event_delivery/outcome.hpp"

namespace caldermoss::sidecar::live_event_delivery {

// Events to the page. The shell connects it to the application's broadcast emit.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Broadcast to every listener of the front end; the payload's member order is kept.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const json::Value& payload) = 0;
  // Whether the window of that label is open.
  virtual bool window_exists(std::string_view label) const = 0;
};

// Whether a line's launch is still the live one (the supervisor answers).
class ConnectionGate {
 public:
  virtual ~ConnectionGate() = default;
  virtual bool connection_is_current(std::uint64_t generation) const = 0;
  // Stays true while the agent service is being stopped for quitting or an update.
  virtual bool import_cleanup_connection_is_current(std::uint64_t generation) const = 0;
};

inline constexpr std::string_view kNativeValidationFailed = "native_validation_failed";
inline constexpr std::string_view kNativeEmitFailed = "native_emit_failed";

// The status payload of the live-update families: two fixed texts.
struct LiveEventDeliveryError {
  std::string_view code;
  std::string_view message;

  friend bool operator==(const LiveEventDeliveryError&, const LiveEventDeliveryError&) = default;
};

// {"code","message"} in that order.
json::Value to_json(const LiveEventDeliveryError& error);

// Emits the status; a failure of this emit is dropped (there is nobody left to tell).
void emit_status(EventSink& sink, std::string_view event, const LiveEventDeliveryError& error);

// A live-update family: the page must learn when one of its updates is lost, so an invalid line
// and a failed emit are both reported on its status event and counted by the supervisor.
struct LiveFamily {
  std::string_view type;          // its line type
  std::string_view event;         // the page event of a valid line
  std::string_view status_event;  // where losses are reported
  std::string_view rejected_text;
  std::string_view emit_failed_text;
  StdoutEventOutcome rejected;
  StdoutEventOutcome undelivered;
};

// Emits `payload` as the family's event through `events`; when that fails, the emit-failed status
// goes out through `statuses` and the answer is false.
bool deliver_live_event(const LiveFamily& family, const json::Value& payload, EventSink& events,
                        EventSink& statuses);

// ---- reading one line ----

// How deep a line nests, its outermost value counting as the first level.
inline constexpr std::size_t kLineMaxDepth = 127;
// The deepest any line type may nest: the router looks at every line this deep so that none is
// lost before its own reader, which holds the line to its type's bound.
inline constexpr std::size_t kRoutedLineMaxDepth = 128;

// Lines as long as the supervisor passes on (8 MiB), kLineMaxDepth deep, repeated members
// last-wins.
json::ReadOptions line_read_options();
// The line as one JSON value, or nothing when it is not exactly one.
std::optional<json::Value> read_line(std::string_view line);
// The `type` of a line that is one JSON object, read as deep as any line type allows.
std::optional<std::string> routed_line_type(std::string_view line);
// The `type` member when `value` is an object and the member is a string.
std::optional<std::string> line_type(const json::Value& value);
// The line is JSON whose `type` is exactly `type` (whole, byte for byte).
bool declares_type(std::string_view line, std::string_view type);
// Holds a character that is not Unicode white space.
bool not_blank(std::string_view text);

}  // namespace caldermoss::sidecar::live_event_delivery
