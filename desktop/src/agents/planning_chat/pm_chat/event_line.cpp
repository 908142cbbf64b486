/*
 * Reads one line of the agent service's output and turns it into the event sent to the page.
 * Control enters through `page_event`, which `register_lines` ties to the line type. The parser
 * checks syntax, tag, described members and repeated names in turn, and the first check that fails
 * yields nothing. A line that passes is written out again by `to_json`, which uses the same
 * description that read it.
 */
#include "agents/planning_chat/pm_chat/event_line.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "json/record.hpp"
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

namespace record = json::record;
using record::Text;

// Lets a member be described by `read_turn` and `to_json`, so a turn inside a line follows the
// rules set in records.cpp.
struct Turn {
  using type = PmChatTurnRecord;
  static record::Read<type> read(const json::Value& value) { return read_turn(value); }
  static void write(const type& turn, json::Value& out) { out = to_json(turn); }
};

// The line's members besides its `type`; on the page the event type takes that name.
using E = PmChatEvent;
constexpr auto kLine = record::fields<E>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .tag = "type"},
    record::required<Text>("id", &E::id), record::required<Text>("threadId", &E::thread_id),
    record::required<Named<PmChatProvider>>("provider", &E::provider),
    record::required<Named<PmChatEventType>>("eventType", &E::type),
    record::required<record::Int<std::uint32_t>>("sequence", &E::sequence),
    record::or_null<Text>("message", &E::message), record::or_null<Text>("data", &E::data),
    record::or_null<Turn>("turn", &E::turn),
    record::absent_or<record::Any>("activity", &E::activity),
    record::required<Text>("createdAt", &E::created_at),
    record::required<record::Any>("metadata", &E::metadata));

}  // namespace

std::optional<PmChatEvent> parse_sidecar_pm_chat_line(std::string_view line) {
  json::ReadOptions options = live::line_read_options();
  // Replaces whatever depth the shared line options carry, so it has to be set before the parse.
  options.max_depth = 128;
  std::vector<json::Repeat> repeats;
  // Repeats are only noted here, because whether one matters depends on the object it sits in.
  auto value = json::parse_noting_repeats(line, options, repeats);
  if (!value)
    return std::nullopt;
  if (!value->is_object())
    return std::nullopt;
  // The string test must come before `get_ref`, which throws when the value holds another type.
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != kPmChatLineType)
    return std::nullopt;
  auto event = record::read(kLine, *value);
  if (!event)
    return std::nullopt;
  // Unlike the router's look at the type, a member of the line or of its turn given twice spoils
  // the line; inside `metadata`, `activity` and members passed over the last one counts.
  const auto turn = value->find("turn");
  // Objects are told apart by address, so `*value` must stay where it is until the repeats are
  // judged. Two `turnId` members directly in `turn` refuse the line, while two inside that turn's
  // `metadata` do not.
  const auto own = [&](const json::Value& object, std::string_view name) {
    if (&object == &*value)
      return name == kLine.options.tag || std::ranges::find(kLine.names, name) != kLine.names.end();
    return turn != value->end() && &object == &*turn && is_turn_member(name);
  };
  if (!json::refuse_repeats(*value, repeats, own))
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const PmChatEvent& e) {
  json::Value line = record::write(kLine, e);
  json::Value out = json::Value::object();
  // Moves each member over in turn, so "eventType":"turn.output" leaves as "type":"turn.output" at
  // the same place in the sequence.
  for (auto& [name, member] : line.items())
    out[name == "eventType" ? std::string("type") : name] = std::move(member);
  return out;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry) {
  return live::add_page_event(registry, kPmChatLineType, page_event);
}

}  // namespace caldermoss::planning_chat::pm_chat
