/*
 * Reads the JSON of realtime voice session requests and session configurations into structs, and
 * writes the structs back as JSON. The readers walk members through an ObjectReader, and the
 * CALDERMOSS_TRY macros hand the first ReadError straight back, so a caller gets a whole struct or
 * an error. Entry points that serve command arguments flatten that error to its message text.
 * Reading settles shape, not usefulness: live_session_texts later refuses blank texts that
 * read_configuration let through. Writers put null where an optional member is unset, so the
 * member names in the output do not depend on the data.
 */
#include "voice_sessions/realtime_voice/contracts/contracts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "provider_keys/records/records.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::voice_sessions::realtime_voice::contracts {
namespace {

using json::ObjectReader;
using json::ReadError;

// Matched exactly and with case, so "resume" passes and "Resume" does not. The list applies to the
// purpose of liveGreeting; the purpose in greetingResponse is read as a free string.
constexpr std::array<std::string_view, 4> kGreetingPurposes = {"first_greeting", "reconnect_ack",
                                                               "resume", "onboarding_intro"};

using provider_keys::text_or_null;

// For members that may be left out but not given as null. The message is formatted before the path
// is moved into the error; the other way round it would name an emptied path.
ReadError null_refused(const ObjectReader& r, std::string_view name) {
  std::string path = r.member_path(name);
  std::string message = fmt::format("member \"{}\" may not be null", path);
  return ReadError{json::ReadErrorKind::wrong_type, std::move(message), std::move(path)};
}

// Unknown members are ignored here, so a page may send more than this struct holds.
std::expected<RealtimeVoiceSessionRequest, ReadError> read_request(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  RealtimeVoiceSessionRequest request;
  CALDERMOSS_TRY_ASSIGN(request.purpose, r.optional_string("purpose"));
  CALDERMOSS_TRY_ASSIGN(request.pm_thread_id, r.optional_string("pmThreadId"));
  CALDERMOSS_TRY_ASSIGN(request.voice_session_id, r.optional_string("voiceSessionId"));
  CALDERMOSS_TRY_ASSIGN(request.project_id, r.optional_string("projectId"));
  // A null profile counts as an absent one: both leave user_profile unset, and write_members then
  // writes null for either.
  if (const json::Value* profile = r.optional_value("userProfile"); profile && !profile->is_null())
    request.user_profile = *profile;
  CALDERMOSS_TRY(navigation, r.optional_array("recentNavigation"));
  // The array reader serves as a shape check. What is stored is the raw array, so its elements are
  // passed on without being looked at here.
  if (navigation)
    request.recent_navigation = r.raw().at("recentNavigation");
  CALDERMOSS_TRY(tools, r.optional_array("availableToolNames"));
  // An empty list stays different from a missing one: [] is stored as an empty vector and written
  // back as [], while a missing member is written back as null.
  if (tools)
    CALDERMOSS_TRY_ASSIGN(request.available_tool_names, tools->strings());
  CALDERMOSS_CHECK(r.finish());
  return request;
}

std::expected<RealtimeVoiceConversationItem, ReadError> read_item(ObjectReader r) {
  RealtimeVoiceConversationItem item;
  CALDERMOSS_TRY_ASSIGN(item.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(item.role, r.string("role"));
  CALDERMOSS_TRY_ASSIGN(item.text, r.string("text"));
  return item;
}

std::expected<RealtimeVoiceGreetingResponse, ReadError> read_greeting_response(ObjectReader r) {
  RealtimeVoiceGreetingResponse greeting;
  CALDERMOSS_TRY_ASSIGN(greeting.should_create, r.boolean("shouldCreate"));
  CALDERMOSS_TRY_ASSIGN(greeting.purpose, r.optional_string("purpose"));
  return greeting;
}

// The reader passed in must be in reject mode, because finish() applies the mode the reader was
// made with. A blank languageCode or preferredName still gets through and is caught in
// live_session_texts.
std::expected<LiveGreetingContext, ReadError> read_live_greeting(ObjectReader r) {
  LiveGreetingContext greeting;
  CALDERMOSS_TRY_ASSIGN(greeting.preferred_name, r.optional_string("preferredName"));
  CALDERMOSS_TRY_ASSIGN(greeting.language_code, r.string("languageCode"));
  CALDERMOSS_TRY_ASSIGN(greeting.purpose, r.string("purpose"));
  if (std::ranges::find(kGreetingPurposes, greeting.purpose) == kGreetingPurposes.end()) {
    return std::unexpected(
        ReadError::invalid(r.member_path("purpose"), "unknown variant of the greeting purpose"));
  }
  // Unlike its neighbours this record refuses members it does not know.
  CALDERMOSS_CHECK(r.finish());
  return greeting;
}

}  // namespace

bool not_blank(std::string_view text) {
  return !text::trim(text).empty();
}

// The limit counts bytes, not characters, and the text is measured untrimmed: surrounding spaces
// use up part of kMaxIdBytes, and a two-byte UTF-8 letter counts as 2.
bool usable_id(std::string_view id) {
  return id.size() <= kMaxIdBytes && not_blank(id);
}

// Drops the kind and the path of the error. A path reaches the caller only if the message spells
// it out, as the one from null_refused does.
std::string describe(const ReadError& error) {
  return error.message;
}

std::expected<RealtimeVoiceSessionRequest, std::string> RealtimeVoiceSessionRequest::from_json_arg(
    const json::Value& value) {
  auto request = read_request(value);
  if (!request)
    return std::unexpected(describe(request.error()));
  return std::move(*request);
}

// Adds to an object the caller already has, so the request can be merged with other members;
// members of the same name are overwritten. All seven members are written even for an empty
// request.
void write_members(const RealtimeVoiceSessionRequest& request, json::Value& out) {
  out["purpose"] = text_or_null(request.purpose);
  out["pmThreadId"] = text_or_null(request.pm_thread_id);
  out["voiceSessionId"] = text_or_null(request.voice_session_id);
  out["projectId"] = text_or_null(request.project_id);
  out["userProfile"] = request.user_profile.value_or(json::Value(nullptr));
  out["recentNavigation"] = request.recent_navigation.value_or(json::Value(nullptr));
  out["availableToolNames"] = request.available_tool_names
                                  ? json::Value(*request.available_tool_names)
                                  : json::Value(nullptr);
}

json::Value to_json(const RealtimeVoiceSessionRequest& request) {
  json::Value out = json::Value::object();
  write_members(request, out);
  return out;
}

// A call without the argument succeeds with an empty OptionalSessionRequest. An argument that is
// present but malformed is an error, whose text names the command and the argument.
std::expected<OptionalSessionRequest, std::string> OptionalSessionRequest::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(given, platform::optional_arg_json(call.invoke(), name));
  if (!given)
    return OptionalSessionRequest{};
  auto request = RealtimeVoiceSessionRequest::from_json_arg(*given);
  if (!request)
    return std::unexpected(platform::invalid_args_text(call.command(), name, request.error()));
  return OptionalSessionRequest{std::move(*request)};
}

// Unknown members are ignored at this level. A fault in a nested record fails the whole
// configuration, so no half-read one is returned.
std::expected<RealtimeVoiceSessionConfiguration, ReadError> read_configuration(
    const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  RealtimeVoiceSessionConfiguration config;
  CALDERMOSS_TRY_ASSIGN(config.instructions, r.string("instructions"));
  // Asked before optional_array so that a null gets the message naming the member, whatever the
  // array reader would make of null.
  if (r.is_null("tools"))
    return std::unexpected(null_refused(r, "tools"));
  CALDERMOSS_TRY(tools, r.optional_array("tools"));
  if (tools)
    config.tools = r.raw().at("tools");
  // There is no null test here, unlike for userProfile in read_request: whatever value the reader
  // hands back is stored as it is.
  if (const json::Value* metadata = r.optional_value("metadata"))
    config.metadata = *metadata;
  if (r.is_null("conversationItems"))
    return std::unexpected(null_refused(r, "conversationItems"));
  CALDERMOSS_TRY(items, r.optional_array("conversationItems"));
  if (items) {
    // Items keep the order of the array, and the first unreadable one ends the read.
    for (std::size_t i = 0; i < items->size(); ++i) {
      CALDERMOSS_TRY(item, items->object(i));
      CALDERMOSS_TRY(read, read_item(std::move(item)));
      config.conversation_items.push_back(std::move(read));
    }
  }
  CALDERMOSS_TRY(greeting, r.optional_object("greetingResponse"));
  if (greeting)
    CALDERMOSS_TRY_ASSIGN(config.greeting_response, read_greeting_response(std::move(*greeting)));
  CALDERMOSS_TRY_ASSIGN(config.live_instructions, r.optional_string("liveInstructions"));
  CALDERMOSS_TRY(live, r.optional_object("liveGreeting"));
  if (live) {
    // The nested reader inherits the ignore mode; the greeting refuses strangers itself.
    CALDERMOSS_TRY(strict,
                   ObjectReader::over(r.raw().at("liveGreeting"), json::UnknownMembers::reject));
    // An extra member inside liveGreeting therefore fails the whole configuration, while an extra
    // member beside it is ignored.
    CALDERMOSS_TRY_ASSIGN(config.live_greeting, read_live_greeting(std::move(strict)));
  }
  return config;
}

// Gives the texts for a live session, or the one unavailable text whichever check fails.
// Instructions come back trimmed, but the greeting is copied as read: instructions " Hi " give
// "Hi", while a language code " en " passes and keeps its spaces.
std::expected<RealtimeVoiceSessionConfiguration::LiveTexts, std::string>
RealtimeVoiceSessionConfiguration::live_session_texts() const {
  const auto unavailable = std::unexpected(std::string(kVoiceContextUnavailableText));
  if (!live_instructions || !live_greeting)
    return unavailable;
  std::string_view trimmed = text::trim(*live_instructions);
  if (trimmed.empty() || !not_blank(live_greeting->language_code))
    return unavailable;
  // The name may be missing, but a name that is present must not be blank: unset passes, "  " is
  // refused.
  if (live_greeting->preferred_name && !not_blank(*live_greeting->preferred_name))
    return unavailable;
  // trimmed is a view of live_instructions, so the result gets a string of its own that does not
  // depend on this object.
  return LiveTexts{std::string(trimmed), *live_greeting};
}

json::Value to_json(const RealtimeVoiceConversationItem& item) {
  json::Value out = json::Value::object();
  out["id"] = item.id;
  out["role"] = item.role;
  out["text"] = item.text;
  return out;
}

json::Value to_json(const RealtimeVoiceGreetingResponse& greeting) {
  json::Value out = json::Value::object();
  out["shouldCreate"] = greeting.should_create;
  out["purpose"] = text_or_null(greeting.purpose);
  return out;
}

json::Value to_json(const LiveGreetingContext& greeting) {
  json::Value out = json::Value::object();
  out["preferredName"] = text_or_null(greeting.preferred_name);
  out["languageCode"] = greeting.language_code;
  out["purpose"] = greeting.purpose;
  return out;
}

// Starting from an array value makes an empty list come out as [] rather than null. The order of
// the items is kept.
json::Value items_to_json(const std::vector<RealtimeVoiceConversationItem>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items)
    out.push_back(to_json(item));
  return out;
}

}  // namespace caldermoss::voice_sessions::realtime_voice::contracts
