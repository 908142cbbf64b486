/*
 * Turns the page's JSON arguments into request records and posts them to the agent service. Each
 * from_json_arg reads its value against a constexpr description, then writes the record back out
 * as the body, so what is posted is built from the fields that were read and not from the page's
 * own object. The start, close and screen commands check ids or revision just before posting, and
 * a failed check means nothing is sent. Failures travel as plain strings, and the service's reply
 * or error is returned as it comes.
 */
#include "agents/voice/live_voice/backend/backend.hpp"

#include <nlohmann/json.hpp>

#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::voice_sessions::live_voice::backend {
namespace {

namespace record = json::record;
using json::ReadError;
using record::Text;

// Given by the page: exactly these members, faults worded as the strict reader words them.
constexpr record::Options kStrict{.array_form = false, .located = true};

// Keeps only the message of a ReadError, because the functions of this module report failure as a
// string. A successful value is moved through unchanged.
template <class T>
std::expected<T, std::string> messaged(std::expected<T, ReadError> read) {
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// The first of three event shapes. Nothing here compares the value of type: the set of members
// decides which shape an event has.
struct Fragment {
  std::string type;
  std::string fragment_id;
  std::string role;
  std::string text;
  double start_ms = 0;
  double end_ms = 0;
  std::string input_mode;
};
constexpr auto kFragment =
    record::fields<Fragment>(kStrict, record::required<Text>("type", &Fragment::type),
                             record::required<Text>("fragmentId", &Fragment::fragment_id),
                             record::required<Text>("role", &Fragment::role),
                             record::required<Text>("text", &Fragment::text),
                             record::required<record::Number>("startMs", &Fragment::start_ms),
                             record::required<record::Number>("endMs", &Fragment::end_ms),
                             record::required<Text>("inputMode", &Fragment::input_mode));

struct UsageReport {
  std::string type;
  double seconds = 0;
  bool final_report = false;
};
// The member called final on the wire is held in final_report. Reading and writing share this
// description, so the wire name is kept in both directions.
constexpr auto kUsageReport = record::fields<UsageReport>(
    kStrict, record::required<Text>("type", &UsageReport::type),
    record::required<record::Number>("seconds", &UsageReport::seconds),
    record::required<record::Bool>("final", &UsageReport::final_report));

// Matches an object whose sole member is type. Under kStrict one extra member rules it out, so a
// misspelt fragment is not taken for a closing event.
struct Closing {
  std::string type;
};
constexpr auto kClosing =
    record::fields<Closing>(kStrict, record::required<Text>("type", &Closing::type));

// Reads the value as one shape and writes it back in that shape's member order. The reason for a
// mismatch is dropped, since Event::read has further shapes to try. Description is a reference
// template argument, so it must name an object with static storage, as the namespace-level
// constants here do.
template <const auto& Description>
std::optional<json::Value> as_shape(const json::Value& value) {
  auto read = record::read(Description, value);
  if (!read)
    return std::nullopt;
  return record::write(Description, *read);
}

// One element of the events array, as the first shape that takes all of its members.
struct Event {
  using type = json::Value;
  // Tries the shapes in turn. For {"type":"x","seconds":2.5,"final":true}, kFragment fails because
  // fragmentId is missing, then kUsageReport takes it. If none fits, the error carries the path
  // and one general text, not the fault found in any single shape. A new event kind needs its own
  // description and a branch here.
  static record::Read<json::Value> read(const json::Value& value, std::string_view path = {}) {
    if (auto read = as_shape<kFragment>(value))
      return std::move(*read);
    if (auto read = as_shape<kUsageReport>(value))
      return std::move(*read);
    if (auto read = as_shape<kClosing>(value))
      return std::move(*read);
    return std::unexpected(ReadError::invalid(std::string(path), std::string(kUnmatchedEventText)));
  }
  // The value was already rewritten by as_shape during the read, so a copy is enough.
  static void write(const json::Value& event, json::Value& out) { out = event; }
};

// Leaves LiveScope::body out on purpose: it is derived after the read, and a member named body
// sent by the page is refused as unknown.
constexpr auto kScope = record::fields<LiveScope>(
    kStrict, record::required<Text>("voiceSessionId", &LiveScope::voice_session_id),
    record::required<Text>("pmThreadId", &LiveScope::pm_thread_id));

struct Events {
  std::string voice_session_id;
  std::vector<json::Value> events;
};
// Every element goes through Event::read, so one unmatched event fails the whole request and none
// of the batch is posted.
constexpr auto kEvents = record::fields<Events>(
    kStrict, record::required<Text>("voiceSessionId", &Events::voice_session_id),
    record::required<record::List<Event>>("events", &Events::events));

struct Delegation {
  std::string voice_session_id;
  std::string delegation_id;
  double offset_ms = 0;
  std::optional<std::uint64_t> screen_revision;
  std::optional<std::string> screen_request_id;
};
// The two screen members follow different rules, or_null and optional. The same description also
// writes the body, so changing a rule alters both what is accepted and what is sent.
constexpr auto kDelegation = record::fields<Delegation>(
    kStrict, record::required<Text>("voiceSessionId", &Delegation::voice_session_id),
    record::required<Text>("delegationId", &Delegation::delegation_id),
    record::required<record::Number>("offsetMs", &Delegation::offset_ms),
    record::or_null<record::U64>("screenRevision", &Delegation::screen_revision),
    record::optional<Text>("screenRequestId", &Delegation::screen_request_id));

struct Screen {
  std::string voice_session_id;
  std::uint64_t revision = 0;
  json::Value snapshot;  // null when absent
  std::optional<std::string> request_id;
};
// A revision of 0 passes this read; validate_screen_request is what refuses it.
constexpr auto kScreen = record::fields<Screen>(
    kStrict, record::required<Text>("voiceSessionId", &Screen::voice_session_id),
    record::required<record::U64>("revision", &Screen::revision),
    record::absent_or<record::Any>("snapshot", &Screen::snapshot),
    record::optional<Text>("requestId", &Screen::request_id));

// The body sent on is the request as read, in its own member order.
template <const auto& Description>
std::expected<json::Value, std::string> body_of(const json::Value& value) {
  auto read = messaged(record::read(Description, value));
  if (!read)
    return std::unexpected(std::move(read.error()));
  return record::write(Description, *read);
}

std::expected<json::Value, std::string> post(const sidecar::SidecarSupervisor& supervisor,
                                             std::string_view path, const json::Value& body) {
  return sidecar::supervisor_http::post_sidecar_json(supervisor, path, body);
}

// Shared by start and close. The ids are checked here and not while reading, so a record with an
// unusable id can exist but is never posted. Either bad id gives the same kScopeText.
std::expected<json::Value, std::string> post_scope(const sidecar::SidecarSupervisor& supervisor,
                                                   std::string_view path, const LiveScope& scope) {
  if (!realtime_voice::contracts::usable_id(scope.voice_session_id) ||
      !realtime_voice::contracts::usable_id(scope.pm_thread_id))
    return std::unexpected(std::string(kScopeText));
  return post(supervisor, path, scope.body);
}

}  // namespace

std::expected<LiveScope, std::string> LiveScope::from_json_arg(const json::Value& value) {
  CALDERMOSS_TRY(scope, messaged(record::read(kScope, value)));
  // Has to follow the read, as it serialises the fields just filled in. kScope does not describe
  // body, so the body does not contain itself.
  scope.body = record::write(kScope, scope);
  return scope;
}

std::expected<LiveEventsRequest, std::string> LiveEventsRequest::from_json_arg(
    const json::Value& value) {
  CALDERMOSS_TRY(body, body_of<kEvents>(value));
  return LiveEventsRequest{std::move(body)};
}

std::expected<LiveDelegationRequest, std::string> LiveDelegationRequest::from_json_arg(
    const json::Value& value) {
  CALDERMOSS_TRY(body, body_of<kDelegation>(value));
  return LiveDelegationRequest{std::move(body)};
}

std::expected<LiveScreenRequest, std::string> LiveScreenRequest::from_json_arg(
    const json::Value& value) {
  CALDERMOSS_TRY(screen, messaged(record::read(kScreen, value)));
  // Braced initialisers run left to right and body is written last from the same screen. Moving
  // voice_session_id out instead of copying it would leave the posted body without its id. The
  // order must also match the member order of LiveScreenRequest.
  return LiveScreenRequest{screen.voice_session_id, screen.revision,
                           record::write(kScreen, screen)};
}

// The session is checked before the revision, so a request failing both reports
// kScreenSessionText. The lowest accepted revision is 1.
std::expected<void, std::string> validate_screen_request(const LiveScreenRequest& request) {
  if (!realtime_voice::contracts::usable_id(request.voice_session_id))
    return std::unexpected(std::string(kScreenSessionText));
  if (request.revision == 0)
    return std::unexpected(std::string(kScreenRevisionText));
  return {};
}

std::expected<json::Value, std::string> start_live_voice_backend(
    const sidecar::SidecarSupervisor& supervisor, LiveScope request) {
  return post_scope(supervisor, kStartPath, request);
}

std::expected<json::Value, std::string> close_live_voice_backend(
    const sidecar::SidecarSupervisor& supervisor, LiveScope request) {
  return post_scope(supervisor, kClosePath, request);
}

std::expected<json::Value, std::string> append_live_voice_events(
    const sidecar::SidecarSupervisor& supervisor, LiveEventsRequest request) {
  return post(supervisor, kEventsPath, request.body);
}

std::expected<json::Value, std::string> delegate_live_voice_work(
    const sidecar::SidecarSupervisor& supervisor, LiveDelegationRequest request) {
  return post(supervisor, kDelegatePath, request.body);
}

std::expected<json::Value, std::string> update_live_voice_screen_context(
    const sidecar::SidecarSupervisor& supervisor, LiveScreenRequest request) {
  // Checked at the time of sending, so a request built without from_json_arg meets the same rules.
  CALDERMOSS_CHECK(validate_screen_request(request));
  return post(supervisor, kScreenContextPath, request.body);
}

}  // namespace caldermoss::voice_sessions::live_voice::backend
