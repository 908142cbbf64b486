/*
 * Reads the arguments of the live voice commands and posts them as JSON to the sidecar. Each
 * from_json_arg takes the members it knows, refuses others, and builds a new body from what it
 * read, which the sending functions pass on unchanged. Scope and screen requests also keep some
 * members as fields, so that these can be checked just before sending. A reading failure reaches
 * the caller as a plain message.
 */
#include "voice_sessions/live_voice/backend/backend.hpp"

#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "voice_sessions/realtime_voice/contracts/contracts.hpp"

namespace caldermoss::voice_sessions::live_voice::backend {
namespace {

using json::ObjectReader;
using json::ReadError;

std::expected<ObjectReader, ReadError> strict(const json::Value& value) {
  return ObjectReader::over(value, json::UnknownMembers::reject);
}

// Only the message goes on to the caller; the rest of the ReadError ends here.
template <class T>
std::expected<T, std::string> messaged(std::expected<T, ReadError> read) {
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// One element of the events array, as the first shape that takes all of its members.
std::optional<json::Value> read_event(const json::Value& value) {
  // Each shape opens its own reader and object, so a failed try leaves nothing behind for the
  // next. The members decide the shape, not the text in "type": {"type":"x"} reads as closing, and
  // adding "seconds" and "final" makes it usage.
  auto fragment = [&]() -> std::expected<json::Value, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    json::Value out = json::Value::object();
    for (const char* name : {"type", "fragmentId", "role", "text"}) {
      CALDERMOSS_TRY(text, r.string(name));
      out[name] = std::move(text);
    }
    CALDERMOSS_TRY(start, r.number("startMs"));
    out["startMs"] = start;
    CALDERMOSS_TRY(end, r.number("endMs"));
    out["endMs"] = end;
    CALDERMOSS_TRY(mode, r.string("inputMode"));
    out["inputMode"] = std::move(mode);
    CALDERMOSS_CHECK(r.finish());
    return out;
  };
  auto usage = [&]() -> std::expected<json::Value, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    json::Value out = json::Value::object();
    CALDERMOSS_TRY(type, r.string("type"));
    out["type"] = std::move(type);
    CALDERMOSS_TRY(seconds, r.number("seconds"));
    out["seconds"] = seconds;
    CALDERMOSS_TRY(final_report, r.boolean("final"));
    out["final"] = final_report;
    CALDERMOSS_CHECK(r.finish());
    return out;
  };
  auto closing = [&]() -> std::expected<json::Value, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    json::Value out = json::Value::object();
    CALDERMOSS_TRY(type, r.string("type"));
    out["type"] = std::move(type);
    // Refusing leftover members matters most in this shape. Without it, a fragment with one bad
    // member would pass as a bare "type" and lose its other content.
    CALDERMOSS_CHECK(r.finish());
    return out;
  };
  if (auto read = fragment())
    return std::move(*read);
  if (auto read = usage())
    return std::move(*read);
  if (auto read = closing())
    return std::move(*read);
  // The three reading errors are dropped, and the caller reports one general text with the
  // element's position.
  return std::nullopt;
}

std::expected<json::Value, std::string> post(const sidecar::SidecarSupervisor& supervisor,
                                             std::string_view path, const json::Value& body) {
  return sidecar::supervisor_http::post_sidecar_json(supervisor, path, body);
}

std::expected<json::Value, std::string> post_scope(const sidecar::SidecarSupervisor& supervisor,
                                                   std::string_view path, const LiveScope& scope) {
  // Both identifiers are checked before anything is sent, so an unusable one costs no request.
  if (!realtime_voice::contracts::usable_id(scope.voice_session_id) ||
      !realtime_voice::contracts::usable_id(scope.pm_thread_id))
    return std::unexpected(std::string(kScopeText));
  return post(supervisor, path, scope.body);
}

}  // namespace

std::expected<LiveScope, std::string> LiveScope::from_json_arg(const json::Value& value) {
  // The lambda is called on the spot. The macros inside return a ReadError from it, and messaged()
  // turns that into text in one place.
  return messaged([&]() -> std::expected<LiveScope, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    LiveScope scope;
    CALDERMOSS_TRY_ASSIGN(scope.voice_session_id, r.string("voiceSessionId"));
    CALDERMOSS_TRY_ASSIGN(scope.pm_thread_id, r.string("pmThreadId"));
    CALDERMOSS_CHECK(r.finish());
    // The body is written anew from the two strings, so the checked fields and the sent members
    // agree.
    scope.body = json::Value::object();
    scope.body["voiceSessionId"] = scope.voice_session_id;
    scope.body["pmThreadId"] = scope.pm_thread_id;
    return scope;
  }());
}

std::expected<LiveEventsRequest, std::string> LiveEventsRequest::from_json_arg(
    const json::Value& value) {
  return messaged([&]() -> std::expected<LiveEventsRequest, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    LiveEventsRequest request;
    request.body = json::Value::object();
    CALDERMOSS_TRY(session, r.string("voiceSessionId"));
    request.body["voiceSessionId"] = std::move(session);
    CALDERMOSS_TRY(events, r.array("events"));
    json::Value written = json::Value::array();
    // One unreadable event fails the whole request, so a batch is never forwarded in part. If the
    // second of three is bad, the error names index 1. Order is kept, and an empty array stays an
    // empty array.
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto event = read_event(events[i]);
      if (!event)
        return std::unexpected(
            ReadError::invalid(events.element_path(i), std::string(kUnmatchedEventText)));
      written.push_back(std::move(*event));
    }
    request.body["events"] = std::move(written);
    CALDERMOSS_CHECK(r.finish());
    return request;
  }());
}

std::expected<LiveDelegationRequest, std::string> LiveDelegationRequest::from_json_arg(
    const json::Value& value) {
  return messaged([&]() -> std::expected<LiveDelegationRequest, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    LiveDelegationRequest request;
    request.body = json::Value::object();
    CALDERMOSS_TRY(session, r.string("voiceSessionId"));
    request.body["voiceSessionId"] = std::move(session);
    CALDERMOSS_TRY(delegation, r.string("delegationId"));
    request.body["delegationId"] = std::move(delegation);
    CALDERMOSS_TRY(offset, r.number("offsetMs"));
    request.body["offsetMs"] = offset;
    CALDERMOSS_TRY(revision, r.optional_u64("screenRevision"));
    // The test is for presence, not for value, so a revision of 0 is sent as 0. An absent one is
    // sent as null, whereas an absent screenRequestId is left out of the body.
    request.body["screenRevision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    CALDERMOSS_TRY(screen_request, r.optional_string("screenRequestId"));
    if (screen_request)
      request.body["screenRequestId"] = std::move(*screen_request);
    CALDERMOSS_CHECK(r.finish());
    return request;
  }());
}

std::expected<LiveScreenRequest, std::string> LiveScreenRequest::from_json_arg(
    const json::Value& value) {
  return messaged([&]() -> std::expected<LiveScreenRequest, ReadError> {
    CALDERMOSS_TRY(r, strict(value));
    LiveScreenRequest request;
    CALDERMOSS_TRY_ASSIGN(request.voice_session_id, r.string("voiceSessionId"));
    // Zero is still accepted while reading; validate_screen_request refuses it later with a text
    // of its own.
    CALDERMOSS_TRY_ASSIGN(request.revision, r.u64("revision"));
    request.body = json::Value::object();
    request.body["voiceSessionId"] = request.voice_session_id;
    request.body["revision"] = request.revision;
    const json::Value* snapshot = r.optional_value("snapshot");
    // The snapshot is copied as it came, without a look at its content, and null stands in when
    // there is none.
    request.body["snapshot"] = snapshot ? *snapshot : json::Value(nullptr);
    CALDERMOSS_TRY(answered, r.optional_string("requestId"));
    // Unlike the snapshot, an absent requestId leaves no member behind.
    if (answered)
      request.body["requestId"] = std::move(*answered);
    CALDERMOSS_CHECK(r.finish());
    return request;
  }());
}

// The session is checked first, so a request with both a bad identifier and revision 0 answers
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
  // No identifier check is made here or for delegation; the body goes out as from_json_arg built
  // it.
  return post(supervisor, kEventsPath, request.body);
}

std::expected<json::Value, std::string> delegate_live_voice_work(
    const sidecar::SidecarSupervisor& supervisor, LiveDelegationRequest request) {
  return post(supervisor, kDelegatePath, request.body);
}

std::expected<json::Value, std::string> update_live_voice_screen_context(
    const sidecar::SidecarSupervisor& supervisor, LiveScreenRequest request) {
  // This has to come before the post, since reading the argument tests neither the identifier's
  // form nor a zero revision.
  CALDERMOSS_CHECK(validate_screen_request(request));
  return post(supervisor, kScreenContextPath, request.body);
}

}  // namespace caldermoss::voice_sessions::live_voice::backend
