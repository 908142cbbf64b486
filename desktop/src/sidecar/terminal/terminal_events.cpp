#include "sidecar/terminal/terminal_events.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::terminal {

using live_event_delivery::line_type;
using live_event_delivery::read_enum;
using live_event_delivery::read_line;

namespace {

std::expected<TerminalStatus, json::ReadError> read_status_members(json::ObjectReader& r) {
  TerminalStatus s;
  auto status = read_enum<TerminalSessionStatus>(r, "status", kSessionStatusNames);
  if (!status)
    return std::unexpected(status.error());
  s.status = *status;
  auto session_id = r.optional_string("sessionId");
  if (!session_id)
    return std::unexpected(session_id.error());
  auto shell = r.optional_string("shell");
  if (!shell)
    return std::unexpected(shell.error());
  auto cols = r.optional_integer<std::uint16_t>("cols");
  if (!cols)
    return std::unexpected(cols.error());
  auto rows = r.optional_integer<std::uint16_t>("rows");
  if (!rows)
    return std::unexpected(rows.error());
  auto started_at = r.optional_string("startedAt");
  if (!started_at)
    return std::unexpected(started_at.error());
  auto ended_at = r.optional_string("endedAt");
  if (!ended_at)
    return std::unexpected(ended_at.error());
  auto exit_code = r.optional_integer<std::int32_t>("lastExitCode");
  if (!exit_code)
    return std::unexpected(exit_code.error());
  auto last_error = r.optional_string("lastError");
  if (!last_error)
    return std::unexpected(last_error.error());
  s.session_id = std::move(*session_id);
  s.shell = std::move(*shell);
  s.cols = *cols;
  s.rows = *rows;
  s.started_at = std::move(*started_at);
  s.ended_at = std::move(*ended_at);
  s.last_exit_code = *exit_code;
  s.last_error = std::move(*last_error);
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
  out["status"] = std::string(kSessionStatusNames[static_cast<std::size_t>(s.status)]);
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
  auto value = read_line(line);
  if (!value)
    return std::nullopt;
  auto type = line_type(*value);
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
  auto r = json::ObjectReader::over(value, json::UnknownMembers::ignore);
  if (!r)
    return std::unexpected(r.error());
  return read_status_members(*r);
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

}  // namespace caldermoss::sidecar::terminal
