/*
 * Turns JSON into the voice session records and back by way of field tables, one for each record.
 * The page's request is read by from_json_arg or from_call and later written into the body for the
 * agent service. The service's answer goes through read_configuration, which checks its shape and
 * the greeting purpose. live_session_texts is a second, stricter step for callers that need the
 * live texts, and it works on a configuration that has already been read.
 */
#include "agents/voice/realtime_voice/contracts/contracts.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::voice_sessions::realtime_voice::contracts {
namespace {

namespace record = json::record;
using json::ReadError;
using record::Text;

// The record table accepts any text as purpose; read_configuration compares it with this list
// afterwards. A new purpose has to be added here or the whole configuration is refused.
constexpr std::array<std::string_view, 4> kGreetingPurposes = {"first_greeting", "reconnect_ack",
                                                               "resume", "onboarding_intro"};

// Agent-service replies: members it adds later are dropped.
constexpr record::Options kReply{.unknown = json::UnknownMembers::ignore, .array_form = false};

// The page's request: its faults reach the page, worded as the strict reader words them.
using Q = RealtimeVoiceSessionRequest;
// Shared by from_json_arg, write_members and to_json, so the names accepted from the page are also
// the names sent on.
constexpr auto kRequest = record::fields<Q>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::or_null<Text>("purpose", &Q::purpose),
    record::or_null<Text>("pmThreadId", &Q::pm_thread_id),
    record::or_null<Text>("voiceSessionId", &Q::voice_session_id),
    record::or_null<Text>("projectId", &Q::project_id),
    record::or_null<record::Any>("userProfile", &Q::user_profile),
    record::or_null<record::Array>("recentNavigation", &Q::recent_navigation),
    record::or_null<record::Texts>("availableToolNames", &Q::available_tool_names));

using I = RealtimeVoiceConversationItem;
// Used alone for single items and lists and also inside kConfiguration, so a change here affects
// both the service's reply and what is written out.
constexpr auto kItem = record::fields<I>(kReply, record::required<Text>("id", &I::id),
                                         record::required<Text>("role", &I::role),
                                         record::required<Text>("text", &I::text));

using G = RealtimeVoiceGreetingResponse;
constexpr auto kGreetingResponse =
    record::fields<G>(kReply, record::required<record::Bool>("shouldCreate", &G::should_create),
                      record::or_null<Text>("purpose", &G::purpose));

// Unlike its neighbours this record refuses members it does not know.
using L = LiveGreetingContext;
constexpr auto kLiveGreeting =
    record::fields<L>(record::Options{.array_form = false},
                      record::or_null<Text>("preferredName", &L::preferred_name),
                      record::required<Text>("languageCode", &L::language_code),
                      record::required<Text>("purpose", &L::purpose));

using C = RealtimeVoiceSessionConfiguration;
// Only the instructions are required. The live members may be missing, so that a reply without
// them can still be read; live_session_texts is where their absence becomes an error.
constexpr auto kConfiguration = record::fields<C>(
    kReply, record::required<Text>("instructions", &C::instructions),
    record::defaulted<record::Array>("tools", &C::tools),
    record::absent_or<record::Any>("metadata", &C::metadata),
    record::defaulted<record::List<record::Of<kItem>>>("conversationItems", &C::conversation_items),
    record::optional<record::Of<kGreetingResponse>>("greetingResponse", &C::greeting_response),
    record::optional<Text>("liveInstructions", &C::live_instructions),
    record::optional<record::Of<kLiveGreeting>>("liveGreeting", &C::live_greeting));

}  // namespace

bool not_blank(std::string_view text) {
  return !text::trim(text).empty();
}

bool usable_id(std::string_view id) {
  // Counts bytes, not characters, and counts the white space too: 198 letters with 3 spaces make
  // 201 bytes and are refused, although trimming would leave 198.
  return id.size() <= kMaxIdBytes && not_blank(id);
}

std::string describe(const ReadError& error) {
  return error.message;
}

std::expected<RealtimeVoiceSessionRequest, std::string> RealtimeVoiceSessionRequest::from_json_arg(
    const json::Value& value) {
  auto request = record::read(kRequest, value);
  if (!request)
    return std::unexpected(describe(request.error()));
  // The reader's result carries a ReadError and this function's a string, so the record is moved
  // out and wrapped anew.
  return std::move(*request);
}

// Adds to an object the caller already owns, which lets the caller put further members of its own
// beside the request's.
void write_members(const RealtimeVoiceSessionRequest& request, json::Value& out) {
  record::append(kRequest, request, out);
}

json::Value to_json(const RealtimeVoiceSessionRequest& request) {
  return record::write(kRequest, request);
}

std::expected<OptionalSessionRequest, std::string> OptionalSessionRequest::from_call(
    const command_binding::Call& call, std::string_view name) {
  // Three cases follow: a failure to get the argument is returned as it is, an absent one gives an
  // empty request, and a given one must pass the reader.
  CALDERMOSS_TRY(given, platform::optional_arg_json(call.invoke(), name));
  if (!given)
    return OptionalSessionRequest{};
  auto request = RealtimeVoiceSessionRequest::from_json_arg(*given);
  // The reader's message knows nothing of the command, so the command and argument names are put
  // around it here.
  if (!request)
    return std::unexpected(platform::invalid_args_text(call.command(), name, request.error()));
  return OptionalSessionRequest{std::move(*request)};
}

std::expected<RealtimeVoiceSessionConfiguration, ReadError> read_configuration(
    const json::Value& value) {
  CALDERMOSS_TRY(config, record::read(kConfiguration, value));
  // A missing live greeting passes. A present one must match exactly, so "resume" is accepted and
  // "Resume" is not.
  if (config.live_greeting && std::ranges::find(kGreetingPurposes, config.live_greeting->purpose) ==
                                  kGreetingPurposes.end()) {
    return std::unexpected(
        ReadError::invalid("liveGreeting.purpose", "unknown variant of the greeting purpose"));
  }
  return config;
}

std::expected<RealtimeVoiceSessionConfiguration::LiveTexts, std::string>
RealtimeVoiceSessionConfiguration::live_session_texts() const {
  const auto unavailable = std::unexpected(std::string(kVoiceContextUnavailableText));
  if (!live_instructions || !live_greeting)
    return unavailable;
  // This is a view into live_instructions, not a copy; the text is copied only when LiveTexts is
  // built at the end.
  std::string_view trimmed = text::trim(*live_instructions);
  if (trimmed.empty() || !not_blank(live_greeting->language_code))
    return unavailable;
  // Having no preferred name is fine, but a name that is present and blank refuses the session
  // texts.
  if (live_greeting->preferred_name && !not_blank(*live_greeting->preferred_name))
    return unavailable;
  // Only the instructions are trimmed: a language code of " en " passes the blank test and keeps
  // its spaces.
  return LiveTexts{std::string(trimmed), *live_greeting};
}

json::Value to_json(const RealtimeVoiceConversationItem& item) {
  return record::write(kItem, item);
}

json::Value to_json(const RealtimeVoiceGreetingResponse& greeting) {
  return record::write(kGreetingResponse, greeting);
}

json::Value to_json(const LiveGreetingContext& greeting) {
  return record::write(kLiveGreeting, greeting);
}

json::Value items_to_json(const std::vector<RealtimeVoiceConversationItem>& items) {
  return record::write_list<record::Of<kItem>>(items);
}

}  // namespace caldermoss::voice_sessions::realtime_voice::contracts
