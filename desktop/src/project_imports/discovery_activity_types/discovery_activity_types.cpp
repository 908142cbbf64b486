/*
 * Reads, checks and writes snapshots of import discovery activity, each holding at most one
 * message and a short list of calls. The read functions build the structs from JSON and settle
 * only their shape, while the valid methods check lengths, dates, references and how the calls fit
 * together. Only projection_valid does both, so whoever uses read_projection or
 * read_activity_changed directly must call valid on the result. The write functions go the other
 * way and check nothing.
 */
#include "project_imports/discovery_activity_types/discovery_activity_types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "project_imports/discovery_support_types/record_reading.hpp"
#include "project_imports/discovery_text/discovery_text.hpp"
#include "rfc3339/rfc3339.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::discovery_activity_types {
namespace {

namespace record = discovery_support_types::record;
using discovery_text::utf16_length;
using json::ObjectReader;
using json::Value;
using record::Read;

// Shared limit for the message text and for a call's summary.
constexpr std::uint64_t kContentMax = 8192;

// The length is counted in UTF-16 units, not bytes. A character outside the basic plane takes two,
// so 81 of them make 162 and break a limit of 160.
bool bounded_safe(std::string_view value, std::size_t max) {
  return utf16_length(value) <= max && safe_text::safe_text(value, max);
}

bool date_time(std::string_view text) {
  return rfc3339::parse(text).has_value();
}

// Absent means false, but an explicit null is an error. The optional is empty in both cases, hence
// the second question to the reader: {} gives false, while {"truncated": null} gives wrong_type.
Read<bool> truncated_member(ObjectReader& r) {
  CALDERMOSS_TRY(value, r.optional_boolean("truncated"));
  if (!value && r.is_null("truncated"))
    return std::unexpected(json::ReadError{json::ReadErrorKind::wrong_type,
                                           "null is not allowed here", r.member_path("truncated")});
  return value.value_or(false);
}

Read<DiscoveryMessage> read_message(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  DiscoveryMessage m;
  CALDERMOSS_TRY_ASSIGN(m.kind, record::enum_member<MessageKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(m.text, r.string("text"));
  CALDERMOSS_TRY_ASSIGN(m.truncated, truncated_member(r));
  CALDERMOSS_TRY_ASSIGN(m.at, r.string("at"));
  // Comes last, when each member has been asked for, so that the reader can judge the object as a
  // whole.
  CALDERMOSS_CHECK(r.finish());
  return m;
}

// Takes the members as they stand. A running call with an end time is read without complaint, and
// DiscoveryCurrentCall::valid refuses it afterwards.
Read<DiscoveryCurrentCall> read_call(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  DiscoveryCurrentCall c;
  CALDERMOSS_TRY_ASSIGN(c.call_ref, r.string("callRef"));
  CALDERMOSS_TRY_ASSIGN(c.start_sequence, r.u64("startSequence"));
  CALDERMOSS_TRY_ASSIGN(c.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(c.target, record::nullable_string(r, "target"));
  CALDERMOSS_TRY_ASSIGN(c.status, record::enum_member<CallStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.summary, record::nullable_string(r, "summary"));
  CALDERMOSS_TRY_ASSIGN(c.truncated, truncated_member(r));
  CALDERMOSS_TRY_ASSIGN(c.error_code, record::nullable<types::ErrorCode>(
                                          r, "errorCode", &types::read_enum<types::ErrorCode>));
  CALDERMOSS_TRY_ASSIGN(c.started_at, r.string("startedAt"));
  CALDERMOSS_TRY_ASSIGN(c.ended_at, record::nullable_string(r, "endedAt"));
  CALDERMOSS_CHECK(r.finish());
  return c;
}

Value or_null(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

// Replaces whatever out held, so the caller may pass a fresh or null slot.
void write_message(const DiscoveryMessage& m, Value& out) {
  out = Value::object();
  out["kind"] = std::string(named_enum::to_string(m.kind));
  out["text"] = m.text;
  out["truncated"] = m.truncated;
  out["at"] = m.at;
}

void write_call(const DiscoveryCurrentCall& c, Value& out) {
  out = Value::object();
  out["callRef"] = c.call_ref;
  out["startSequence"] = c.start_sequence;
  out["label"] = c.label;
  out["target"] = or_null(c.target);
  out["status"] = std::string(named_enum::to_string(c.status));
  out["summary"] = or_null(c.summary);
  out["truncated"] = c.truncated;
  out["errorCode"] =
      c.error_code ? Value(std::string(named_enum::to_string(*c.error_code))) : Value(nullptr);
  out["startedAt"] = c.started_at;
  out["endedAt"] = or_null(c.ended_at);
}

}  // namespace

bool text(std::string_view value) {
  return bounded_safe(value, 500);
}

// Besides the bounds on each field, ties the end time, status and error code together.
bool DiscoveryCurrentCall::valid() const {
  if (!safe_text::uuid(call_ref) || !record::safe_integer(start_sequence))
    return false;
  if (!bounded_safe(label, 160))
    return false;
  if (target && !bounded_safe(*target, 255))
    return false;
  if (summary && !discovery_text::content(*summary, kContentMax, true))
    return false;
  if (!date_time(started_at))
    return false;
  // A call without an end must be running and can't have an error code yet.
  if (!ended_at)
    return status == CallStatus::running && !error_code;
  if (!date_time(*ended_at) || status == CallStatus::running)
    return false;
  // An error code is allowed only on a failed call, but a failed call may do without one.
  return status == CallStatus::failed || !error_code;
}

// Checks each part alone first and then the calls against each other and against the state, so the
// later steps can rely on calls that are valid in themselves.
bool DiscoveryActivityProjection::valid() const {
  if (!safe_text::uuid(import_ref) || !safe_text::uuid(attempt_ref))
    return false;
  if (!record::safe_integer(source_revision) || !record::safe_integer(projection_revision))
    return false;
  if (message &&
      (!discovery_text::content(message->text, kContentMax, true) || !date_time(message->at))) {
    return false;
  }
  if (!std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.valid(); }))
    return false;
  if ((waiting_reason && !text(*waiting_reason)) || (outcome && !text(*outcome)))
    return false;

  // Both lists hold pointers into calls, which stays unchanged while they are in use.
  std::vector<const DiscoveryCurrentCall*> running;
  std::vector<const DiscoveryCurrentCall*> ended;
  for (const auto& c : calls)
    (c.status == CallStatus::running ? running : ended).push_back(&c);
  // Four running calls and one ended call are the most that fit. Five running calls fail although
  // the total is within bounds.
  if (calls.size() > 5 || running.size() > 4 || ended.size() > 1)
    return false;
  // The set holds views of the call references, so a repeated reference is found without copying
  // strings.
  std::set<std::string_view> refs;
  for (const auto& c : calls) {
    if (!refs.insert(c.call_ref).second)
      return false;
    // A call can't have started after the revision that reports it; an equal number passes.
    if (c.start_sequence > projection_revision)
      return false;
  }
  // The one ended call a snapshot may hold is the most recently started.
  if (!ended.empty()) {
    // The size check above leaves at most one ended call, so the front is the only one. With an
    // ended call at 7, running calls at 3 and 5 pass, while one at 7 or 9 fails.
    const std::uint64_t last = ended.front()->start_sequence;
    if (std::any_of(running.begin(), running.end(),
                    [last](const auto* c) { return c->start_sequence >= last; })) {
      return false;
    }
  }
  // Outside preparing and running, a snapshot must have dropped its message and calls. The waiting
  // reason and outcome aren't tied to the state here.
  const bool active = state == ActivityState::preparing || state == ActivityState::running;
  return active || (!message && calls.empty());
}

Read<DiscoveryActivityProjection> read_projection(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  DiscoveryActivityProjection p;
  CALDERMOSS_TRY_ASSIGN(p.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(p.attempt_ref, r.string("attemptRef"));
  CALDERMOSS_TRY_ASSIGN(p.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(p.projection_revision, r.u64("projectionRevision"));
  CALDERMOSS_TRY_ASSIGN(p.state, record::enum_member<ActivityState>(r, "state"));
  CALDERMOSS_TRY_ASSIGN(p.message, record::nullable<DiscoveryMessage>(r, "message", &read_message));
  CALDERMOSS_TRY_ASSIGN(p.calls, record::list<DiscoveryCurrentCall>(r, "calls", &read_call));
  CALDERMOSS_TRY_ASSIGN(p.waiting_reason, record::nullable_string(r, "waitingReason"));
  CALDERMOSS_TRY_ASSIGN(p.outcome, record::nullable_string(r, "outcome"));
  CALDERMOSS_TRY_ASSIGN(p.next_action, record::enum_member<types::NextAction>(r, "nextAction"));
  CALDERMOSS_CHECK(r.finish());
  return p;
}

Read<DiscoveryActivityProjection> read_projection_text(std::string_view text) {
  CALDERMOSS_TRY(value, record::parse_strict(text));
  return read_projection(value);
}

Read<DiscoveryActivityChanged> read_activity_changed(const Value& v) {
  CALDERMOSS_TRY(r, record::object(v, {}));
  DiscoveryActivityChanged changed;
  CALDERMOSS_TRY_ASSIGN(changed.type, r.string("type"));
  // The type is settled before the projection is opened, so a different event is reported as such
  // and not as a malformed projection.
  if (changed.type != kActivityEventType)
    return std::unexpected(json::ReadError::invalid("type", "not an activity event"));
  CALDERMOSS_TRY(projection, r.value("projection"));
  // Passing "projection" as the path lets errors inside name their place in the whole event.
  CALDERMOSS_TRY_ASSIGN(changed.projection, read_projection(*projection, "projection"));
  CALDERMOSS_CHECK(r.finish());
  return changed;
}

// Gives one false for both malformed JSON values and well-formed ones that break the rules; the
// cause is lost, so use read_projection where it matters.
bool projection_valid(const Value& value) {
  auto projection = read_projection(value);
  return projection && projection->valid();
}

void write_projection(const DiscoveryActivityProjection& p, Value& out) {
  out = Value::object();
  out["importRef"] = p.import_ref;
  out["attemptRef"] = p.attempt_ref;
  out["sourceRevision"] = p.source_revision;
  out["projectionRevision"] = p.projection_revision;
  out["state"] = std::string(named_enum::to_string(p.state));
  if (p.message) {
    write_message(*p.message, out["message"]);
  } else {
    out["message"] = nullptr;
  }
  // This reference points inside out and is used only until the loop ends, before further members
  // are added.
  Value& calls = out["calls"] = Value::array();
  for (const auto& c : p.calls) {
    // A null is pushed first to make the slot that write_call then fills in place.
    calls.push_back(nullptr);
    write_call(c, calls.back());
  }
  out["waitingReason"] = or_null(p.waiting_reason);
  out["outcome"] = or_null(p.outcome);
  out["nextAction"] = std::string(named_enum::to_string(p.next_action));
}

Value write_activity_changed(const DiscoveryActivityChanged& changed) {
  Value out = Value::object();
  out["type"] = changed.type;
  write_projection(changed.projection, out["projection"]);
  return out;
}

}  // namespace caldermoss::project_imports::discovery_activity_types
