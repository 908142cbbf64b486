/*
 * Turns agent-service lines into page events and outcome codes. The handlers built here are stored
 * in a LineRegistry and run later, for each line passed to them: a live family reports a refused
 * or unsent update on its status event, while a page event reports neither. The reading helpers
 * start from one set of JSON options, so they agree on size and repeated members.
 */
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/typed_line.hpp"
#include "text/text.hpp"

namespace caldermoss::sidecar::live_event_delivery {

json::Value to_json(const LiveEventDeliveryError& error) {
  json::Value out = json::Value::object();
  out["code"] = std::string(error.code);
  out["message"] = std::string(error.message);
  return out;
}

void emit_status(EventSink& sink, std::string_view event, const LiveEventDeliveryError& error) {
  (void)sink.emit(event, to_json(error));
}

bool deliver_live_event(const LiveFamily& family, const json::Value& payload, EventSink& events,
                        EventSink& statuses) {
  if (events.emit(family.event, payload))
    return true;
  emit_status(statuses, family.status_event, {kNativeEmitFailed, family.emit_failed_text});
  return false;
}

std::expected<void, std::string> add_live_family(
    LineRegistry& registry, const LiveFamily& family,
    std::function<std::optional<json::Value>(std::string_view line)> payload_of) {
  // The handler outlives this call, so it owns copies of the family and the reader. The copied
  // family still holds string views, so the texts behind them must live as long as the registry,
  // as constants do.
  auto deliver = [family, payload_of = std::move(payload_of)](const EventLine& line) {
    auto payload = payload_of(line.text);
    if (!payload) {
      emit_status(line.sink, family.status_event, {kNativeValidationFailed, family.rejected_text});
      return family.rejected;
    }
    // The line's own sink carries both the event and, if that emit fails, the status.
    return deliver_live_event(family, *payload, line.sink, line.sink)
               ? StdoutEventOutcome::delivered
               : family.undelivered;
  };
  return registry.add_type(family.type, std::move(deliver));
}

std::expected<void, std::string> add_page_event(
    LineRegistry& registry, std::string_view type,
    std::optional<PageEvent> (*read)(std::string_view line)) {
  return registry.add_type(type, [read](const EventLine& line) {
    auto event = read(line.text);
    if (!event)
      return StdoutEventOutcome::ignored;
    (void)line.sink.emit(event->event, event->payload);
    // The outcome does not depend on the emit: a line that could be read counts as delivered even
    // when the emit fails.
    return StdoutEventOutcome::delivered;
  });
}

json::ReadOptions line_read_options() {
  json::ReadOptions options;
  options.max_bytes = 8u * 1024u * 1024u;
  options.max_depth = kLineMaxDepth;
  // A line {"type":"a","type":"b"} is therefore read as type "b".
  options.duplicate_members = json::DuplicateMembers::last_wins;
  options.unknown_members = json::UnknownMembers::ignore;
  return options;
}

std::optional<json::Value> read_line(std::string_view line) {
  auto value = json::parse(line, line_read_options());
  if (!value)
    return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> line_type(const json::Value& value) {
  if (!value.is_object())
    return std::nullopt;
  auto it = value.find("type");
  // Checked before the get below, which throws on a value that is not a string; a `type` of 7
  // yields nothing, like a missing one.
  if (it == value.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> routed_line_type(std::string_view line) {
  json::ReadOptions options = line_read_options();
  // One level deeper than read_line allows: a line nested 128 deep still gets its type here, while
  // read_line and declares_type turn it down at 127.
  options.max_depth = kRoutedLineMaxDepth;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  return line_type(*value);
}

bool declares_type(std::string_view line, std::string_view type) {
  auto value = read_line(line);
  if (!value)
    return false;
  auto found = line_type(*value);
  return found && *found == type;
}

bool not_blank(std::string_view value) {
  return !text::trim(value).empty();
}

}  // namespace caldermoss::sidecar::live_event_delivery
