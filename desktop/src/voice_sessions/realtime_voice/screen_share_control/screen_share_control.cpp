/*
 * Picks screen share control events out of the sidecar's output lines and turns them into page
 * events. register_lines ties page_event to kLineType in the registry; page_event parses a line,
 * checks it and rebuilds its JSON from the struct, so members the struct does not hold never reach
 * the page. A line that fails any check yields nullopt, with no error text.
 */
#include "voice_sessions/realtime_voice/screen_share_control/screen_share_control.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::voice_sessions::realtime_voice::screen_share_control {
namespace {

namespace live = sidecar::live_event_delivery;

std::expected<VoiceScreenShareControlEvent, json::ReadError> read_event(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  VoiceScreenShareControlEvent event;
  CALDERMOSS_TRY_ASSIGN(event.type, r.string("type"));
  CALDERMOSS_TRY_ASSIGN(event.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(event.enabled, r.boolean("enabled"));
  CALDERMOSS_TRY_ASSIGN(event.voice_session_id, r.string("voiceSessionId"));
  CALDERMOSS_TRY_ASSIGN(event.pm_thread_id, r.optional_string("pmThreadId"));
  CALDERMOSS_TRY_ASSIGN(event.source, r.string("source"));
  CALDERMOSS_TRY_ASSIGN(event.created_at, r.string("createdAt"));
  return event;
}

// The payload is built from the parsed event, not copied from the line, so its members are the
// ones to_json writes.
std::optional<live::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_voice_screen_share_control_line(line);
  if (!event)
    return std::nullopt;
  return live::PageEvent{kPageEvent, to_json(*event)};
}

}  // namespace

std::optional<VoiceScreenShareControlEvent> parse_sidecar_voice_screen_share_control_line(
    std::string_view line) {
  // Unlike the router's first look at the type, a repeated member spoils the line.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto event = read_event(*value);
  // Tested here as well as by the registry's key, since the parser can be called directly with any
  // line. Both texts must match exactly.
  if (!event || event->type != kLineType || event->source != kSource)
    return std::nullopt;
  // These three must hold visible text, though createdAt is not checked to be a date. pmThreadId
  // is optional and is not tested for blankness.
  if (!live::not_blank(event->request_id) || !live::not_blank(event->voice_session_id) ||
      !live::not_blank(event->created_at))
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const VoiceScreenShareControlEvent& event) {
  json::Value out = json::Value::object();
  out["type"] = event.type;
  out["requestId"] = event.request_id;
  out["enabled"] = event.enabled;
  out["voiceSessionId"] = event.voice_session_id;
  out["pmThreadId"] = event.pm_thread_id ? json::Value(*event.pm_thread_id) : json::Value(nullptr);
  out["source"] = event.source;
  out["createdAt"] = event.created_at;
  return out;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::voice_sessions::realtime_voice::screen_share_control
