#pragma once

// What every consumer of the agent service's event lines shares: the page-side event sink, the
// router's outcome codes, the status payload of the live-update families and the reading of one
// line.
//
// A line is one JSON object whose `type` names its kind; the members of that kind's record stand
// beside `type`. Lines are read with last-wins for repeated members and a size cap matching the
// supervisor's line framing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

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

// The result of the router and of its special deliverers. The supervisor notes a health error for
// every code of 2 or more.
enum class StdoutEventOutcome : std::uint8_t {
  Ignored = 0,
  Delivered = 1,
  WorkspaceChangeRejected = 2,
  WorkspaceChangeUndelivered = 3,
  ProjectCreationRejected = 4,
  ProjectCreationUndelivered = 5,
  DeletionConfirmationRejected = 6,
  DeletionConfirmationUndelivered = 7,
  PersonalizationUndelivered = 8,
  NativeEventRejected = 9,
  NotMine = 10,  // only between a special deliverer and the router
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

inline constexpr std::string_view kProjectCreationStatusEvent =
    "caldermoss://project-creation-delivery-status";
inline constexpr std::string_view kWorkspaceChangeStatusEvent =
    "caldermoss://workspace-change-status";
inline constexpr std::string_view kDeletionConfirmationStatusEvent =
    "caldermoss://deletion-confirmation-delivery-status";

inline constexpr LiveEventDeliveryError kProjectCreationEmitFailed{
    kNativeEmitFailed, "Caldermoss could not deliver a project creation update."};
inline constexpr LiveEventDeliveryError kProjectCreationRejected{
    kNativeValidationFailed, "Caldermoss rejected an invalid project creation update."};
inline constexpr LiveEventDeliveryError kWorkspaceChangeEmitFailed{
    kNativeEmitFailed, "Caldermoss could not deliver a live workspace update."};
inline constexpr LiveEventDeliveryError kWorkspaceChangeRejected{
    kNativeValidationFailed, "Caldermoss rejected an invalid live workspace update."};
inline constexpr LiveEventDeliveryError kDeletionConfirmationEmitFailed{
    kNativeEmitFailed, "Caldermoss could not deliver a deletion confirmation request."};
inline constexpr LiveEventDeliveryError kDeletionConfirmationRejected{
    kNativeValidationFailed, "Caldermoss rejected an invalid deletion confirmation request."};

// Emits the status; a failure of this emit is dropped (there is nobody left to tell).
void emit_status(EventSink& sink, std::string_view event, const LiveEventDeliveryError& error);

// ---- reading one line ----

// Lines as long as the supervisor passes on (8 MiB), repeated members last-wins.
json::ReadOptions line_read_options();
// The line as one JSON value, or nothing when it is not exactly one.
std::optional<json::Value> read_line(std::string_view line);
// The `type` member when `value` is an object and the member is a string.
std::optional<std::string> line_type(const json::Value& value);
// The line is JSON whose `type` is exactly `type` (whole, byte for byte).
bool declares_type(std::string_view line, std::string_view type);
// Holds a character that is not Unicode white space.
bool not_blank(std::string_view text);

// The position of `name` in a closed list of wire names (exact, case-sensitive).
template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names,
                                      std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name)
      return i;
  }
  return std::nullopt;
}

// Reads the member as one of `names`; invalid_value for any other string.
template <class E, std::size_t N>
std::expected<E, json::ReadError> read_enum(json::ObjectReader& r, std::string_view member,
                                            const std::array<std::string_view, N>& names) {
  auto text = r.string(member);
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto index = name_index(names, *text);
  if (!index)
    return std::unexpected(json::ReadError::invalid(r.member_path(member), "unknown name"));
  return static_cast<E>(*index);
}

}  // namespace caldermoss::sidecar::live_event_delivery
