#pragma once

// The records of the agent service's terminal sessions and the reading of its "terminal.output"
// and "terminal.status" lines. The sessions themselves (processes, chunking, numbering) are the
// agent service's; these records only carry what it says.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::sidecar::terminal {

inline constexpr std::string_view kOutputLineType = "terminal.output";
inline constexpr std::string_view kStatusLineType = "terminal.status";
inline constexpr std::string_view kOutputEvent = "caldermoss://terminal-output";
inline constexpr std::string_view kStatusEvent = "caldermoss://terminal-status";

enum class TerminalSessionStatus : std::uint8_t {
  unavailable,
  idle,
  starting,
  running,
  terminated,
  failed,
};
inline constexpr auto kSessionStatusNames = named_enum::name_table<TerminalSessionStatus::failed>(
    {"unavailable", "idle", "starting", "running", "terminated", "failed"});
constexpr const auto& enum_names(TerminalSessionStatus) {
  return kSessionStatusNames;
}

// The reply of every terminal command.
struct TerminalStatus {
  TerminalSessionStatus status = TerminalSessionStatus::unavailable;
  std::optional<std::string> session_id;
  std::optional<std::string> shell;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::int32_t> last_exit_code;
  std::optional<std::string> last_error;

  friend bool operator==(const TerminalStatus&, const TerminalStatus&) = default;
};

// A status change: the nine members of TerminalStatus, then these three.
struct TerminalStatusEvent {
  TerminalStatus terminal;
  std::optional<std::string> message;
  std::optional<std::string> signal;
  std::string created_at;

  friend bool operator==(const TerminalStatusEvent&, const TerminalStatusEvent&) = default;
};

// One chunk of a session's output, passed on as it came.
struct TerminalOutputEvent {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::string data;
  std::string created_at;

  friend bool operator==(const TerminalOutputEvent&, const TerminalOutputEvent&) = default;
};

using SidecarTerminalEvent = std::variant<TerminalOutputEvent, TerminalStatusEvent>;

// A terminal line as its record; nothing for any other line and for a malformed one alike.
// Members the record does not name (`type` among them) are ignored.
std::optional<SidecarTerminalEvent> parse_sidecar_terminal_line(std::string_view line);

// Reads a TerminalStatus from an object: unknown members ignored, `status` required.
std::expected<TerminalStatus, json::ReadError> read_terminal_status(const json::Value& value);

// Writers: every member in declaration order, absent ones as null.
json::Value to_json(const TerminalStatus& status);
json::Value to_json(const TerminalStatusEvent& event);
json::Value to_json(const TerminalOutputEvent& event);

// The page event of a recognised line: its name and payload.
std::string_view event_name(const SidecarTerminalEvent& event);
json::Value to_json(const SidecarTerminalEvent& event);

// Both line types, for the router: a record goes to the page under its event name.
std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::sidecar::terminal
