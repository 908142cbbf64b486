/*
 * Turns a text line from the sidecar into a chat event and the event into the JSON sent to the
 * page. The registry is given page_event as the handler for kPmChatLineType; it parses the line,
 * reads the members into a PmChatEvent and writes them out again under the page's names. A line
 * that fails at either step yields nullopt, so no page event comes of it.
 */
#include "planning_chat/pm_chat/event_line.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/live_event_delivery/typed_line.hpp"

namespace caldermoss::planning_chat::pm_chat {

namespace {

namespace live = sidecar::live_event_delivery;

std::optional<live::PageEvent> page_event(std::string_view line) {
  auto event = parse_sidecar_pm_chat_line(line);
  if (!event)
    return std::nullopt;
  return live::PageEvent{kPmChatPageEvent, to_json(*event)};
}

// Checks the line type before the other members, then stops at the first member that cannot be
// read, so a half-filled event is never returned.
std::expected<PmChatEvent, json::ReadError> read_event(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(type, r.string("type"));
  if (type != kPmChatLineType)
    return std::unexpected(json::ReadError::invalid("type", "not a chat line"));
  PmChatEvent e;
  CALDERMOSS_TRY_ASSIGN(e.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(e.thread_id, r.string("threadId"));
  CALDERMOSS_TRY_ASSIGN(e.provider, name_member<PmChatProvider>(r, "provider"));
  // "type" already names the kind of line, so the kind of event travels as "eventType".
  CALDERMOSS_TRY_ASSIGN(e.type, name_member<PmChatEventType>(r, "eventType"));
  CALDERMOSS_TRY_ASSIGN(e.sequence, r.integer<std::uint32_t>("sequence"));
  CALDERMOSS_TRY_ASSIGN(e.message, r.optional_string("message"));
  CALDERMOSS_TRY_ASSIGN(e.data, r.optional_string("data"));
  // A null turn counts as absent, whereas a null activity below is stored as it came.
  if (const json::Value* turn = r.optional_value("turn"); turn != nullptr && !turn->is_null()) {
    CALDERMOSS_TRY(record, read_turn(*turn));
    e.turn = std::move(record);
  }
  if (const json::Value* activity = r.optional_value("activity"))
    e.activity = *activity;
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  CALDERMOSS_TRY(metadata, r.value("metadata"));
  e.metadata = *metadata;
  return e;
}

}  // namespace

std::optional<PmChatEvent> parse_sidecar_pm_chat_line(std::string_view line) {
  // Unlike the router's look at the type, a member given twice spoils the line here.
  json::ReadOptions options = live::line_read_options();
  options.duplicate_members = json::DuplicateMembers::reject;
  // Nesting beyond this depth fails the parse and so drops the whole line.
  options.max_depth = 128;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto event = read_event(*value);
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

// The event type goes out as "type", the name the incoming line uses for its own kind, so this
// output cannot be fed back to parse_sidecar_pm_chat_line. An absent message, data or turn is
// written as null rather than left out.
json::Value to_json(const PmChatEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["threadId"] = e.thread_id;
  out["provider"] = named_enum::to_string(e.provider);
  out["type"] = named_enum::to_string(e.type);
  out["sequence"] = e.sequence;
  out["message"] = optional_text(e.message);
  out["data"] = optional_text(e.data);
  out["turn"] = e.turn ? to_json(*e.turn) : json::Value(nullptr);
  out["activity"] = e.activity;
  out["createdAt"] = e.created_at;
  out["metadata"] = e.metadata;
  return out;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kPmChatLineType, page_event);
}

}  // namespace caldermoss::planning_chat::pm_chat
