/*
 * Gathers the commands of the realtime voice, live voice, voice research and voice preference
 * modules into one table, and passes line registration on to screen share control. No voice logic
 * runs here: a call goes to the function bound under its name. Commands and lines are set up
 * separately, so whoever starts the voice features needs both bindings() and register_lines.
 */
#include "agents/voice/bindings/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/key_commands/bindings.hpp"
#include "agents/voice/live_voice/backend/backend.hpp"
#include "agents/voice/live_voice/session/session.hpp"
#include "agents/voice/preferences/voice_preferences.hpp"
#include "agents/voice/realtime_voice/screen_share_control/screen_share_control.hpp"
#include "agents/voice/realtime_voice/session/session.hpp"
#include "agents/voice/realtime_voice/thread_records/thread_records.hpp"
#include "agents/voice/realtime_voice/tool_calls/tool_calls.hpp"
#include "agents/voice/realtime_voice/usage/usage.hpp"
#include "agents/voice/realtime_voice_research/realtime_voice_research.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::voice_sessions {
namespace {

using command_binding::bind;

// The braces hold argument names by position, so an entry has to change together with the
// signature of the function it binds. Similar commands do not share an order:
// invoke_realtime_voice_tool_call starts with toolName and argumentsJson, while
// record_realtime_voice_tool_call_turn has pmThreadId, phase, itemId and callId before them, so a
// list copied from one to the other would mix up values. Entries with only "request" take a single
// argument under that name. The array's size is deduced, so a new entry needs no count.
constexpr std::array kBindings{
    bind<&realtime_voice::session::create_realtime_voice_session>("create_realtime_voice_session",
                                                                  {"request"}),
    bind<&realtime_voice::usage::record_realtime_voice_usage>("record_realtime_voice_usage",
                                                              {"request"}),
    bind<&realtime_voice::tool_calls::invoke_realtime_voice_tool_call>(
        "invoke_realtime_voice_tool_call",
        {"toolName", "argumentsJson", "itemId", "callId", "pmThreadId", "voiceSessionId",
         "responseId", "userSpeechItemId"}),
    bind<&realtime_voice::tool_calls::record_realtime_voice_tool_call_turn>(
        "record_realtime_voice_tool_call_turn",
        {"pmThreadId", "phase", "itemId", "callId", "toolName", "argumentsJson", "resultJson",
         "resultSummary", "voiceSessionId", "userInputItemId"}),
    bind<&realtime_voice::thread_records::record_realtime_voice_transcript_turn>(
        "record_realtime_voice_transcript_turn",
        {"pmThreadId", "role", "text", "inputMode", "voiceSessionId", "realtimeItemId"}),
    bind<&realtime_voice::thread_records::record_realtime_voice_screen_context_event>(
        "record_realtime_voice_screen_context_event",
        {"pmThreadId", "phase", "summary", "itemId", "sourceLabel", "errorName", "voiceSessionId",
         "snapshot"}),
    bind<&realtime_voice_research::close_realtime_voice_research>("close_realtime_voice_research",
                                                                  {"request"}),
    bind<&live_voice::session::create_live_voice_session>("create_live_voice_session",
                                                          {"request", "offerSdp", "useBackup"}),
    bind<&live_voice::backend::start_live_voice_backend>("start_live_voice_backend", {"request"}),
    bind<&live_voice::backend::close_live_voice_backend>("close_live_voice_backend", {"request"}),
    bind<&live_voice::backend::append_live_voice_events>("append_live_voice_events", {"request"}),
    bind<&live_voice::backend::delegate_live_voice_work>("delegate_live_voice_work", {"request"}),
    bind<&live_voice::backend::update_live_voice_screen_context>("update_live_voice_screen_context",
                                                                 {"request"}),
    bind<&voice_preferences::get_voice_preferences>("get_voice_preferences"),
    bind<&voice_preferences::save_voice_preferences>("save_voice_preferences", {"model"}),
};

}  // namespace

// Returns a view of the static table, with nothing built or copied on a call.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

// Lines go into the caller's registry and are not part of the command table. A failure comes back
// with its text unchanged, and the caller has to check it, because bindings() gives no sign that
// registration failed.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry) {
  return realtime_voice::screen_share_control::register_lines(registry);
}

}  // namespace caldermoss::voice_sessions
