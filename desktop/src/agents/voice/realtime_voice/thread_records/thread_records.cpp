/*
 * Posts one spoken turn or one screen-context event to the agent service and gives back the thread
 * the service answers with, as JSON. The two record functions build a body that always has the
 * same keys and hand it to post_thread_record, which sends it, reads the reply and words a
 * failure. OptionalSnapshot::from_call turns the page's argument into the value that the
 * screen-context function takes. Reading and writing a snapshot share one field table, so both use
 * the same member names. Nothing is kept between calls.
 */
#include "agents/voice/realtime_voice/thread_records/thread_records.hpp"

#include <nlohmann/json.hpp>

#include "agents/planning_chat/pm_chat/records.hpp"
#include "framework/invoke.hpp"
#include "json/record.hpp"
#include "providers/keys/records/records.hpp"
#include "redaction/redaction.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::voice_sessions::realtime_voice::thread_records {
namespace {

using redaction::redact_secret_text;

using provider_keys::text_or_null;

namespace record = json::record;
using Size = record::Int<std::uint32_t>;

// Given by the page: its faults reach it, worded as the strict reader words them. The array form
// holds all four values.
using S = RealtimeVoiceScreenContextSnapshot;
// The order of the rows is also the order of the array form: ["image/png", 1280, 720, 50000] is
// 1280 wide, 720 high and 50000 bytes. Moving a row changes what such an array means.
constexpr auto kSnapshot = record::fields<S>(
    record::Options{
        .unknown = json::UnknownMembers::ignore, .array_complete = true, .located = true},
    record::required<record::Text>("mimeType", &S::mime_type),
    record::required<Size>("width", &S::width), record::required<Size>("height", &S::height),
    record::required<Size>("byteSize", &S::byte_size));

std::expected<json::Value, std::string> post_thread_record(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path, const json::Value& body,
    std::string_view prefix) {
  // The reply is the thread as it now stands; anything else is unreadable.
  auto thread =
      sidecar::supervisor_http::post_sidecar_json<planning_chat::pm_chat::PmChatThreadDetail>(
          supervisor, path, body, planning_chat::pm_chat::read_thread_detail);
  // The error text comes from the post or the reader, so it is redacted before it leaves. The
  // prefix is the caller's fixed text and shows which kind of record was lost.
  if (!thread)
    return std::unexpected(std::string(prefix) + redact_secret_text(thread.error()));
  return planning_chat::pm_chat::to_json(*thread);
}

}  // namespace

json::Value to_json(const RealtimeVoiceScreenContextSnapshot& snapshot) {
  return record::write(kSnapshot, snapshot);
}

std::expected<OptionalSnapshot, std::string> OptionalSnapshot::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(given, platform::optional_arg_json(call.invoke(), name));
  // No argument is not a fault: the value stays empty and the event is later sent with a null
  // snapshot.
  if (!given)
    return OptionalSnapshot{};
  // A faulty snapshot fails the whole call, with the command and argument named, instead of being
  // treated as absent.
  auto snapshot = record::read(kSnapshot, *given);
  if (!snapshot)
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, snapshot.error().message));
  return OptionalSnapshot{std::move(*snapshot)};
}

std::expected<json::Value, std::string> record_realtime_voice_transcript_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string pm_thread_id, std::string role,
    std::string text, std::string input_mode, std::optional<std::string> voice_session_id,
    std::optional<std::string> realtime_item_id) {
  json::Value body = json::Value::object();
  body["pmThreadId"] = std::move(pm_thread_id);
  body["role"] = std::move(role);
  body["text"] = std::move(text);
  body["inputMode"] = std::move(input_mode);
  // An absent id is sent as null, not left out, so the body has the same six keys for each turn.
  body["voiceSessionId"] = text_or_null(voice_session_id);
  body["realtimeItemId"] = text_or_null(realtime_item_id);
  return post_thread_record(supervisor, kTranscriptTurnsPath, body, kTranscriptPrefix);
}

std::expected<json::Value, std::string> record_realtime_voice_screen_context_event(
    const sidecar::SidecarSupervisor& supervisor, std::string pm_thread_id, std::string phase,
    std::string summary, std::optional<std::string> item_id,
    std::optional<std::string> source_label, std::optional<std::string> error_name,
    std::optional<std::string> voice_session_id, OptionalSnapshot snapshot) {
  json::Value body = json::Value::object();
  body["pmThreadId"] = std::move(pm_thread_id);
  body["phase"] = std::move(phase);
  body["itemId"] = text_or_null(item_id);
  body["sourceLabel"] = text_or_null(source_label);
  body["summary"] = std::move(summary);
  // The optional is tested before it is dereferenced; without a snapshot the key is still there,
  // as null.
  body["snapshot"] = snapshot.value ? to_json(*snapshot.value) : json::Value(nullptr);
  body["errorName"] = text_or_null(error_name);
  body["voiceSessionId"] = text_or_null(voice_session_id);
  return post_thread_record(supervisor, kScreenContextPath, body, kScreenContextPrefix);
}

}  // namespace caldermoss::voice_sessions::realtime_voice::thread_records
