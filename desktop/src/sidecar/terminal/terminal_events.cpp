#include "sidecar/terminal/terminal_events.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::terminal {

namespace {

namespace record = json::record;
using record::Text;

// Agent-service replies: members it adds later are passed over.
constexpr record::Options kReply{.unknown = json::UnknownMembers::ignore, .array_form = false};

using S = TerminalStatus;
constexpr auto kStatus = record::fields<S>(
    kReply,
    record::required<record::Name<TerminalSessionStatus, "unknown name">>("status", &S::status),
    record::or_null<Text>("sessionId", &S::session_id), record::or_null<Text>("shell", &S::shell),
    record::or_null<record::Int<std::uint16_t>>("cols", &S::cols),
    record::or_null<record::Int<std::uint16_t>>("rows", &S::rows),
    record::or_null<Text>("startedAt", &S::started_at),
    record::or_null<Text>("endedAt", &S::ended_at),
    record::or_null<record::Int<std::int32_t>>("lastExitCode", &S::last_exit_code),
    record::or_null<Text>("lastError", &S::last_error));

// What a status line adds after the status's own members.
using SE = TerminalStatusEvent;
constexpr auto kStatusEventTail =
    record::fields<SE>(kReply, record::or_null<Text>("message", &SE::message),
                       record::or_null<Text>("signal", &SE::signal),
                       record::required<Text>("createdAt", &SE::created_at));

using O = TerminalOutputEvent;
constexpr auto kOutputLine = record::fields<O>(
    kReply, record::required<Text>("sessionId", &O::session_id),
    record::required<record::U64>("sequence", &O::sequence),
    record::required<Text>("data", &O::data), record::required<Text>("createdAt", &O::created_at));

std::optional<TerminalStatusEvent> read_status_event(const json::Value& value) {
  auto terminal = record::read(kStatus, value);
  auto event = record::read(kStatusEventTail, value);
  if (!terminal || !event)
    return std::nullopt;
  event->terminal = std::move(*terminal);
  return std::move(*event);
}

std::optional<TerminalOutputEvent> read_output_event(const json::Value& value) {
  auto event = record::read(kOutputLine, value);
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

}  // namespace

std::optional<SidecarTerminalEvent> parse_sidecar_terminal_line(std::string_view line) {
  auto value = live_event_delivery::read_line(line);
  if (!value)
    return std::nullopt;
  auto type = live_event_delivery::line_type(*value);
  if (type == kOutputLineType) {
    if (auto output = read_output_event(*value))
      return SidecarTerminalEvent(std::move(*output));
  } else if (type == kStatusLineType) {
    if (auto status = read_status_event(*value))
      return SidecarTerminalEvent(std::move(*status));
  }
  return std::nullopt;
}

std::expected<TerminalStatus, json::ReadError> read_terminal_status(const json::Value& value) {
  return record::read(kStatus, value);
}

json::Value to_json(const TerminalStatus& status) {
  return record::write(kStatus, status);
}

json::Value to_json(const TerminalStatusEvent& event) {
  json::Value out = record::write(kStatus, event.terminal);
  record::append(kStatusEventTail, event, out);
  return out;
}

json::Value to_json(const TerminalOutputEvent& event) {
  return record::write(kOutputLine, event);
}

std::string_view event_name(const SidecarTerminalEvent& event) {
  return std::holds_alternative<TerminalOutputEvent>(event) ? kOutputEvent : kStatusEvent;
}

json::Value to_json(const SidecarTerminalEvent& event) {
  return std::visit([](const auto& e) { return to_json(e); }, event);
}

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry) {
  using live_event_delivery::PageEvent;
  constexpr auto page_event = [](std::string_view line) -> std::optional<PageEvent> {
    auto event = parse_sidecar_terminal_line(line);
    if (!event)
      return std::nullopt;
    return PageEvent{event_name(*event), to_json(*event)};
  };
  CALDERMOSS_CHECK(live_event_delivery::add_page_event(registry, kOutputLineType, page_event));
  return live_event_delivery::add_page_event(registry, kStatusLineType, page_event);
}

}  // namespace caldermoss::sidecar::terminal
