/*
 * Recognises the agent service's output lines that switch screen sharing and turns them into page
 * events. register_lines ties the line type to page_event, which parses the line and wraps the
 * result for the page. Parsing goes from strict JSON to the record and then to the fixed values
 * and blank checks. A line that fails at any stage gives nothing, without a reason.
 */
#include "agents/voice/realtime_voice/screen_share_control/screen_share_control.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::voice_sessions::realtime_voice::screen_share_control {
namespace {

namespace live = sidecar::live_event_delivery;

namespace record = json::record;
using record::Text;

using E = VoiceScreenShareControlEvent;
// Type and source are read as free text here; the parser compares them with their constants
// afterwards.
constexpr auto kEvent = record::fields<E>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    record::required<Text>("type", &E::type), record::required<Text>("requestId", &E::request_id),
    record::required<record::Bool>("enabled", &E::enabled),
    record::required<Text>("voiceSessionId", &E::voice_session_id),
    record::or_null<Text>("pmThreadId", &E::pm_thread_id),
    record::required<Text>("source", &E::source),
    record::required<Text>("createdAt", &E::created_at));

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
  // Needs the parsed value from above; a missing required member or one of the wrong type ends
  // here.
  auto event = record::read(kEvent, *value);
  if (!event || event->type != kLineType || event->source != kSource)
    return std::nullopt;
  // The creation time only has to be non-blank and is not read as a date. The thread id is left
  // out of this check, since it may be null.
  if (!live::not_blank(event->request_id) || !live::not_blank(event->voice_session_id) ||
      !live::not_blank(event->created_at))
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const VoiceScreenShareControlEvent& event) {
  return record::write(kEvent, event);
}

// A failure to register is handed to the caller unchanged.
std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kLineType, page_event);
}

}  // namespace caldermoss::voice_sessions::realtime_voice::screen_share_control
