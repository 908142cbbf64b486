#include "sidecar/terminal/terminal_events.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::sidecar::terminal {

namespace {

std::expected<TerminalStatus, json::ReadError> read_status_members(json::ObjectReader& r) {
  TerminalStatus s;
  CALDERMOSS_TRY(status, live_event_delivery::read_enum<TerminalSessionStatus>(r, "status"));
  s.status = status;
  CALDERMOSS_TRY(session_id, r.optional_string("sessionId"));
  CALDERMOSS_TRY(shell, r.optional_string("shell"));
  CALDERMOSS_TRY(cols, r.optional_integer<std::uint16_t>("cols"));
  CALDERMOSS_TRY(rows, r.optional_integer<std::uint16_t>("rows"));
  CALDERMOSS_TRY(started_at, r.optional_string("startedAt"));
  CALDERMOSS_TRY(ended_at, r.optional_string("endedAt"));
  CALDERMOSS_TRY(exit_code, r.optional_integer<std::int32_t>("lastExitCode"));
  CALDERMOSS_TRY(last_error, r.optional_string("lastError"));
  s.session_id = std::move(session_id);
  s.shell = std::move(shell);
  s.cols = cols;
  s.rows = rows;
  s.started_at = std::move(started_at);
  s.ended_at = std::move(ended_at);
  s.last_exit_code = exit_code;
  s.last_error = std::move(last_error);
  return s;
}

std::optional<TerminalStatusEvent> read_status_event(const json::Value& value) {
  auto r = json::ObjectReader::over(value, json::UnknownMembers::ignore);
  if (!r)
    return std::nullopt;
  auto terminal = read_status_members(*r);
  auto message = r->optional_string("message");
  auto signal = r->optional_string("signal");
  auto created_at = r->string("createdAt");
  if (!terminal || !message || !signal || !created_at)
    return std::nullopt;
  return TerminalStatusEvent{std::move(*terminal), std::move(*message), std::move(*signal),
                             std::move(*created_at)};
}

std::optional<TerminalOutputEvent> read_output_event(const json::Value& value) {
  auto r = json::ObjectReader::over(value, json::UnknownMembers::ignore);
  if (!r)
    return std::nullopt;
  auto session_id = r->string("sessionId");
  auto sequence = r->u64("sequence");
  auto data = r->string("data");
  auto created_at = r->string("createdAt");
  if (!session_id || !sequence || !data || !created_at)
    return std::nullopt;
  return TerminalOutputEvent{std::move(*session_id), *sequence, std::move(*data),
                             std::move(*created_at)};
}

json::Value text_or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

template <class T>
json::Value number_or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

void write_status_members(const TerminalStatus& s, json::Value& out) {
  out["status"] = named_enum::to_string(s.status);
  out["sessionId"] = text_or_null(s.session_id);
  out["shell"] = text_or_null(s.shell);
  out["cols"] = number_or_null(s.cols);
  out["rows"] = number_or_null(s.rows);
  out["startedAt"] = text_or_null(s.started_at);
  out["endedAt"] = text_or_null(s.ended_at);
  out["lastExitCode"] = number_or_null(s.last_exit_code);
  out["lastError"] = text_or_null(s.last_error);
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
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  return read_status_members(r);
}

json::Value to_json(const TerminalStatus& status) {
  json::Value out = json::Value::object();
  write_status_members(status, out);
  return out;
}

json::Value to_json(const TerminalStatusEvent& event) {
  json::Value out = json::Value::object();
  write_status_members(event.terminal, out);
  out["message"] = text_or_null(event.message);
  out["signal"] = text_or_null(event.signal);
  out["createdAt"] = event.created_at;
  return out;
}

json::Value to_json(const TerminalOutputEvent& event) {
  json::Value out = json::Value::object();
  out["sessionId"] = event.session_id;
  out["sequence"] = event.sequence;
  out["data"] = event.data;
  out["createdAt"] = event.created_at;
  return out;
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
