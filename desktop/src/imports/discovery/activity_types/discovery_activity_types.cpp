/*
 * Reads, checks and writes snapshots of a discovery attempt's progress. The field tables tie JSON
 * member names to struct members and serve both directions, so reading and writing cannot drift
 * apart. Reading settles only the shape: types, accepted names and required members. The rules
 * that span several members, such as how many calls may run at once, live in the valid methods,
 * and projection_valid runs both steps. A caller that uses a read function directly has to call
 * valid itself.
 */
#include "imports/discovery/activity_types/discovery_activity_types.hpp"

#include <algorithm>
#include <set>

#include "imports/discovery/support_types/record_reading.hpp"
#include "imports/discovery/text/discovery_text.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::discovery_activity_types {
namespace {

namespace checks = discovery_support_types::record;
namespace record = json::record;
using checks::Read;
using discovery_text::utf16_length;
using json::Value;

// Shared limit for the two long texts, a message's text and a call's summary.
constexpr std::uint64_t kContentMax = 8192;

// Length is counted in UTF-16 units, not bytes: a character outside the basic plane takes two, so
// 80 of them already fill a label's 160.
bool bounded_safe(std::string_view value, std::size_t max) {
  return utf16_length(value) <= max && safe_text::safe_text(value, max);
}

bool date_time(std::string_view text) {
  return rfc3339::parse(text).has_value();
}

// The event's type member: it names the activity event and nothing else.
struct EventType {
  using type = std::string;
  // A value that is not a string keeps its own error; a string with another event name gets the
  // one made here. Both carry the path.
  static Read<std::string> read(const Value& v, std::string_view path = {}) {
    auto type = json::as_string(v, path);
    if (type && *type != kActivityEventType)
      return std::unexpected(json::ReadError::invalid(std::string(path), "not an activity event"));
    return type;
  }
  static void write(const std::string& type, Value& out) { out = type; }
};

using record::defaulted;
using record::nullable;
using record::Of;
using record::required;
using record::Text;
using record::U64;

// `truncated` may be left out (false), never null.
constexpr auto kMessage = record::fields<DiscoveryMessage>(
    checks::kRecord,
    required<record::Name<MessageKind, "not one of the accepted names">>("kind",
                                                                         &DiscoveryMessage::kind),
    required<Text>("text", &DiscoveryMessage::text),
    defaulted<record::Bool>("truncated", &DiscoveryMessage::truncated),
    required<Text>("at", &DiscoveryMessage::at));

// A nullable member maps to an empty optional. Whether an end time or error code fits the status
// is not decided here but in valid.
constexpr auto kCall = record::fields<DiscoveryCurrentCall>(
    checks::kRecord, required<Text>("callRef", &DiscoveryCurrentCall::call_ref),
    required<U64>("startSequence", &DiscoveryCurrentCall::start_sequence),
    required<Text>("label", &DiscoveryCurrentCall::label),
    nullable<Text>("target", &DiscoveryCurrentCall::target),
    required<record::Name<CallStatus, "not one of the accepted names">>(
        "status", &DiscoveryCurrentCall::status),
    nullable<Text>("summary", &DiscoveryCurrentCall::summary),
    defaulted<record::Bool>("truncated", &DiscoveryCurrentCall::truncated),
    nullable<record::Name<types::ErrorCode, "not one of the accepted names">>(
        "errorCode", &DiscoveryCurrentCall::error_code),
    required<Text>("startedAt", &DiscoveryCurrentCall::started_at),
    nullable<Text>("endedAt", &DiscoveryCurrentCall::ended_at));

// Nests the message and call tables, so those must be defined before it.
constexpr auto kProjection = record::fields<DiscoveryActivityProjection>(
    checks::kRecord, required<Text>("importRef", &DiscoveryActivityProjection::import_ref),
    required<Text>("attemptRef", &DiscoveryActivityProjection::attempt_ref),
    required<U64>("sourceRevision", &DiscoveryActivityProjection::source_revision),
    required<U64>("projectionRevision", &DiscoveryActivityProjection::projection_revision),
    required<record::Name<ActivityState, "not one of the accepted names">>(
        "state", &DiscoveryActivityProjection::state),
    nullable<Of<kMessage>>("message", &DiscoveryActivityProjection::message),
    required<record::List<Of<kCall>>>("calls", &DiscoveryActivityProjection::calls),
    nullable<Text>("waitingReason", &DiscoveryActivityProjection::waiting_reason),
    nullable<Text>("outcome", &DiscoveryActivityProjection::outcome),
    required<record::Name<types::NextAction, "not one of the accepted names">>(
        "nextAction", &DiscoveryActivityProjection::next_action));

constexpr auto kActivityChanged = record::fields<DiscoveryActivityChanged>(
    checks::kRecord, required<EventType>("type", &DiscoveryActivityChanged::type),
    required<Of<kProjection>>("projection", &DiscoveryActivityChanged::projection));

}  // namespace

bool text(std::string_view value) {
  return bounded_safe(value, 500);
}

// Ties status, end time and error code together. A running call has neither end time nor error
// code; an ended one needs a readable end time. An error code is allowed only on a failed call,
// but a failed call may come without one.
bool DiscoveryCurrentCall::valid() const {
  if (!safe_text::uuid(call_ref) || !checks::safe_integer(start_sequence))
    return false;
  if (!bounded_safe(label, 160))
    return false;
  if (target && !bounded_safe(*target, 255))
    return false;
  if (summary && !discovery_text::content(*summary, kContentMax, true))
    return false;
  if (!date_time(started_at))
    return false;
  // The call is settled here when there is no end time: succeeded or failed without one is
  // refused.
  if (!ended_at)
    return status == CallStatus::running && !error_code;
  if (!date_time(*ended_at) || status == CallStatus::running)
    return false;
  return status == CallStatus::failed || !error_code;
}

// Checks each part alone first, then the rules between calls, and last whether the state may carry
// a message or calls at all.
bool DiscoveryActivityProjection::valid() const {
  if (!safe_text::uuid(import_ref) || !safe_text::uuid(attempt_ref))
    return false;
  if (!checks::safe_integer(source_revision) || !checks::safe_integer(projection_revision))
    return false;
  if (message &&
      (!discovery_text::content(message->text, kContentMax, true) || !date_time(message->at))) {
    return false;
  }
  if (!std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.valid(); }))
    return false;
  if ((waiting_reason && !text(*waiting_reason)) || (outcome && !text(*outcome)))
    return false;

  // Pointers into calls, not copies; they hold because calls does not change during this check.
  std::vector<const DiscoveryCurrentCall*> running;
  std::vector<const DiscoveryCurrentCall*> ended;
  for (const auto& c : calls)
    (c.status == CallStatus::running ? running : ended).push_back(&c);
  // Four running and one ended call is the fullest snapshot allowed; five running calls fail
  // although the total is still five.
  if (calls.size() > 5 || running.size() > 4 || ended.size() > 1)
    return false;
  std::set<std::string_view> refs;
  for (const auto& c : calls) {
    // A repeated reference makes insert report false, so two calls can never share one. The set
    // holds views into calls.
    if (!refs.insert(c.call_ref).second)
      return false;
    // A call cannot start after the snapshot it appears in: at revision 7 a start of 7 passes and
    // 8 fails.
    if (c.start_sequence > projection_revision)
      return false;
  }
  // The one ended call a snapshot may hold is the most recently started.
  if (!ended.empty()) {
    // With the ended call started at 5, a running call from 3 passes while one from 5 or 6 fails,
    // since equal starts count as later.
    const std::uint64_t last = ended.front()->start_sequence;
    if (std::any_of(running.begin(), running.end(),
                    [last](const auto* c) { return c->start_sequence >= last; })) {
      return false;
    }
  }
  // Only preparing and running may show a message or calls. In the other states, waiting included,
  // both must be empty.
  const bool active = state == ActivityState::preparing || state == ActivityState::running;
  return active || (!message && calls.empty());
}

Read<DiscoveryActivityProjection> read_projection(const Value& v, std::string_view path) {
  return record::read_at(kProjection, v, path);
}

// Parses the text strictly first, then takes the same path as an already parsed value, so both
// entrances accept the same shapes.
Read<DiscoveryActivityProjection> read_projection_text(std::string_view text) {
  CALDERMOSS_TRY(value, checks::parse_strict(text));
  return read_projection(value);
}

Read<DiscoveryActivityChanged> read_activity_changed(const Value& v) {
  return record::read(kActivityChanged, v);
}

// A value that fails to read gives false as well, so the caller cannot tell a bad shape from a
// broken rule.
bool projection_valid(const Value& value) {
  auto projection = read_projection(value);
  return projection && projection->valid();
}

// Writes through the table used for reading and does not call valid, so checking comes before
// this.
void write_projection(const DiscoveryActivityProjection& projection, Value& out) {
  record::write(kProjection, projection, out);
}

Value write_activity_changed(const DiscoveryActivityChanged& changed) {
  return record::write(kActivityChanged, changed);
}

}  // namespace caldermoss::imports::discovery_activity_types
