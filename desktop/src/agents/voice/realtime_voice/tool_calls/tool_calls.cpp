/*
 * Runs a voice tool call through the agent service and, as a separate step, records the phases of
 * such a call in the thread. invoke first lets external_connection_call sort the request: an
 * ordinary call is posted plainly, while a connected-service action is tied to one supervisor
 * generation and a deadline. Both routes pass the answer through read_tool_call_result, so the
 * page gets the same shape either way. Recording a turn neither runs a tool nor depends on invoke
 * having been called here; the caller has to ask for both.
 */
#include "agents/voice/realtime_voice/tool_calls/tool_calls.hpp"

#include <nlohmann/json.hpp>

#include "agents/planning_chat/pm_chat/records.hpp"
#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "json/record.hpp"
#include "providers/keys/records/records.hpp"
#include "redaction/redaction.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/ascii.hpp"

namespace caldermoss::voice_sessions::realtime_voice::tool_calls {
namespace {

namespace record = json::record;
using json::ReadError;
using redaction::redact_secret_text;
namespace http = sidecar::supervisor_http;

using provider_keys::text_or_null;

// A text of blanks counts as missing, just like an absent one, so an id of spaces cannot stand in
// for a real one.
bool present(const std::optional<std::string>& text) {
  return text && contracts::not_blank(*text);
}

// The agent service's answer, passed on to the page as read.
struct ToolCallResult {
  bool ok = false;
  std::string tool_name;
  std::optional<std::string> item_id;
  std::optional<std::string> call_id;
  std::string output;
  std::string summary;
  json::Value envelope;
};
using R = ToolCallResult;
// The same table reads the reply and writes it out again. A member without a row here, say
// "debug", is dropped on the way, so a new member of the service's answer needs a row before the
// page can see it.
constexpr auto kResult =
    record::fields<R>(record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
                      record::required<record::Bool>("ok", &R::ok),
                      record::required<record::Text>("toolName", &R::tool_name),
                      record::or_null<record::Text>("itemId", &R::item_id),
                      record::or_null<record::Text>("callId", &R::call_id),
                      record::required<record::Text>("output", &R::output),
                      record::required<record::Text>("summary", &R::summary),
                      // Null is a value here; only absence is refused.
                      record::required<record::Any>("envelope", &R::envelope));

}  // namespace

json::Value to_json(const RealtimeVoiceToolCallRequest& request) {
  json::Value out = json::Value::object();
  out["toolName"] = text_or_null(request.tool_name);
  out["argumentsJson"] = text_or_null(request.arguments_json);
  out["itemId"] = text_or_null(request.item_id);
  out["callId"] = text_or_null(request.call_id);
  out["pmThreadId"] = text_or_null(request.pm_thread_id);
  out["voiceSessionId"] = text_or_null(request.voice_session_id);
  out["responseId"] = text_or_null(request.response_id);
  out["userSpeechItemId"] = text_or_null(request.user_speech_item_id);
  return out;
}

// There are three outcomes: false for an ordinary call, true for a complete connected-service
// action, and an error for an incomplete one. Callers must check for the error before they use the
// bool.
std::expected<bool, std::string> external_connection_call(
    const RealtimeVoiceToolCallRequest& request) {
  // The prefix has 11 characters. "connect" has 7, so it is ordinary without a comparison;
  // "Connection_send" is compared on its first 11 and matches. A call without a tool name is
  // ordinary too, and is left for the agent service to judge.
  if (!request.tool_name || request.tool_name->size() < kConnectionPrefix.size() ||
      !text::ascii_iequals(std::string_view(*request.tool_name).substr(0, kConnectionPrefix.size()),
                           kConnectionPrefix)) {
    return false;
  }
  // These ids are demanded of connected-service actions alone. An ordinary call has already
  // returned above and may lack any of them.
  if (!present(request.voice_session_id) || !present(request.pm_thread_id) ||
      !present(request.call_id)) {
    return std::unexpected(std::string(kIncompleteActionText));
  }
  return true;
}

std::expected<json::Value, ReadError> read_tool_call_result(const json::Value& value) {
  // A reply of the wrong shape returns here with the reader's error, so nothing half-read is
  // written out.
  CALDERMOSS_TRY(result, record::read(kResult, value));
  return record::write(kResult, result);
}

std::expected<json::Value, std::string> invoke(const sidecar::SidecarSupervisor& supervisor,
                                               const RealtimeVoiceToolCallRequest& request,
                                               std::chrono::milliseconds window) {
  // An incomplete action ends here, before anything is posted, and its text goes out without the
  // run prefix.
  CALDERMOSS_TRY(connected, external_connection_call(request));
  const json::Value body = to_json(request);
  // Shared by the failures below, so that each gets the run prefix and has its text redacted.
  const auto failed = [](std::string_view text) {
    return std::unexpected(std::string(kRunPrefix) + redact_secret_text(text));
  };
  // An ordinary call is not pinned to a generation, and `window` has no effect on it.
  if (!connected) {
    auto result = http::post_sidecar_json<json::Value>(supervisor, kToolCallsPath, body,
                                                       read_tool_call_result);
    if (!result)
      return failed(result.error());
    return std::move(*result);
  }
  // Read before anything else: a relaunch after this point must not receive the action.
  const std::uint64_t generation = supervisor.generation();
  // The window starts to count here, not when the page made the call. With the usual 420 seconds
  // the deadline lies seven minutes after this point. The generation read above goes along with
  // the post, which is what ties the action to that launch.
  auto posted = http::post_sidecar_json_for_generation_until(
      supervisor, generation, kToolCallsPath, body,
      async_runtime::Deadline::after(async_runtime::steady_clock(), window));
  if (!posted) {
    // Elapsed must be ruled out first, because std::get below would throw on it. Running out of
    // time does not tell whether the action took effect, so this text should not be read as proof
    // that it did not.
    if (std::holds_alternative<http::Elapsed>(posted.error()))
      return std::unexpected(std::string(kWindowText));
    return failed(std::get<std::string>(posted.error()));
  }
  // This post hands back plain JSON, so the shape is checked here, by the same reader the ordinary
  // route passes in. A misfit gives the fixed unreadable-reply text instead of the reader's own
  // words. The service has answered by then, so the action may already have run.
  auto result = read_tool_call_result(*posted);
  if (!result)
    return failed(sidecar::loopback_client::kUnreadableReplyText);
  return std::move(*result);
}

std::expected<json::Value, std::string> invoke_realtime_voice_tool_call(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> tool_name,
    std::optional<std::string> arguments_json, std::optional<std::string> item_id,
    std::optional<std::string> call_id, std::optional<std::string> pm_thread_id,
    std::optional<std::string> voice_session_id, std::optional<std::string> response_id,
    std::optional<std::string> user_speech_item_id) {
  // The values are matched to the members by position, and all eight have the same type. The
  // compiler would not notice two swapped ids, so this list must follow the order of the struct's
  // declaration.
  RealtimeVoiceToolCallRequest request{std::move(tool_name),    std::move(arguments_json),
                                       std::move(item_id),      std::move(call_id),
                                       std::move(pm_thread_id), std::move(voice_session_id),
                                       std::move(response_id),  std::move(user_speech_item_id)};
  return invoke(supervisor, request, kConnectedServiceWindow);
}

std::expected<json::Value, std::string> record_realtime_voice_tool_call_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string pm_thread_id, std::string phase,
    std::optional<std::string> item_id, std::optional<std::string> call_id,
    std::optional<std::string> tool_name, std::optional<std::string> arguments_json,
    std::optional<std::string> result_json, std::optional<std::string> result_summary,
    std::optional<std::string> voice_session_id, std::optional<std::string> user_input_item_id) {
  json::Value body = json::Value::object();
  body["pmThreadId"] = std::move(pm_thread_id);
  body["phase"] = std::move(phase);
  body["itemId"] = text_or_null(item_id);
  body["callId"] = text_or_null(call_id);
  body["toolName"] = text_or_null(tool_name);
  body["argumentsJson"] = text_or_null(arguments_json);
  body["resultJson"] = text_or_null(result_json);
  body["resultSummary"] = text_or_null(result_summary);
  body["voiceSessionId"] = text_or_null(voice_session_id);
  // The key is userInputItemId here, while a tool call request sends userSpeechItemId. The two
  // paths use different names, so one body cannot be copied from the other.
  body["userInputItemId"] = text_or_null(user_input_item_id);
  // The reply is the thread, not a tool result, hence the thread reader. No deadline is passed
  // with this post.
  auto thread = http::post_sidecar_json<planning_chat::pm_chat::PmChatThreadDetail>(
      supervisor, kToolCallTurnsPath, body, planning_chat::pm_chat::read_thread_detail);
  if (!thread)
    return std::unexpected(std::string(kSavePrefix) + redact_secret_text(thread.error()));
  return planning_chat::pm_chat::to_json(*thread);
}

}  // namespace caldermoss::voice_sessions::realtime_voice::tool_calls
