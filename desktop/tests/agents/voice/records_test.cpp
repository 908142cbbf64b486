/*
 * Checks, by tables and worked examples, how the voice session code reads its inputs and what it
 * writes back: memory state, session configuration, conversation history, model refusals,
 * screen-share lines, usage reports and tool-call gating. JSON literals go through parsed, and
 * configuration adds the contract reader on top, so session tests begin from text rather than from
 * hand-built structs. The tests share no mutable state and need no order. Many compare exact
 * strings, so rewording an error, reordering keys or altering the omission marker breaks them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/voice/live_voice/client/client.hpp"
#include "agents/voice/live_voice/configuration/configuration.hpp"
#include "agents/voice/memory_context/voice_memory_context.hpp"
#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "agents/voice/realtime_voice/screen_share_control/screen_share_control.hpp"
#include "agents/voice/realtime_voice/tool_calls/tool_calls.hpp"
#include "agents/voice/realtime_voice/usage/usage.hpp"

namespace caldermoss::voice_sessions {
namespace {

using nlohmann::ordered_json;
using voice_memory_context::VoiceMemoryState;

// Malformed text is recorded as a test failure, then replaced by a default json::Value, since
// gtest's ASSERT macros cannot be used in a function that returns a value. A typo in a literal
// therefore lets the test run on and may cause a second, misleading failure later.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Separates a profile that claims nothing, which is a success without state, from one whose claim
// cannot be trusted, which is an error. Callers have to check for the error first and for the
// empty optional second.
TEST(VoiceMemory, ProfilesThatSayNothingGiveNoStateAndBrokenClaimsFail) {
  struct Row {
    const char* metadata;
    std::optional<VoiceMemoryState> state;
    // Needed beside state because nullopt alone is ambiguous: with false it means success without
    // memory, with true it is only a filler that the loop does not compare.
    bool fails;
  };
  // Status "unavailable" wins even when counts are present, and "ready" with no counts at all
  // claims nothing. Once a count appears, the claim must be complete: integers, not 1.0 or "1",
  // none negative, and epoch no greater than revision, so 3 against 2 fails while 2 against 2
  // passes. Revision stops at 9007199254740991, the largest integer a double holds without
  // ambiguity, but memoryCount may go beyond that. Status is matched by exact case, so
  // "Unavailable" is an error.
  const std::vector<Row> rows = {
      {"null", std::nullopt, false},
      {"{}", std::nullopt, false},
      {R"({"userProfile":"x"})", std::nullopt, false},
      {R"({"userProfile":{"status":"unavailable","epoch":1,"revision":1,"memoryCount":1}})",
       std::nullopt, false},
      {R"({"userProfile":{"status":"ready"}})", std::nullopt, false},
      {R"({"userProfile":{"status":"ready","epoch":2,"revision":2,"memoryCount":0}})",
       VoiceMemoryState{2, 2, 0}, false},
      {R"({"userProfile":{"status":"ready","epoch":9007199254740991,"revision":9007199254740991,"memoryCount":1152921504606846976}})",
       VoiceMemoryState{9007199254740991, 9007199254740991, 1152921504606846976}, false},
      {R"({"userProfile":{"status":"ready","epoch":3,"revision":2,"memoryCount":0}})", std::nullopt,
       true},
      {R"({"userProfile":{"status":"ready","epoch":1,"revision":9007199254740992,"memoryCount":0}})",
       std::nullopt, true},
      {R"({"userProfile":{"status":"ready","epoch":1,"revision":1}})", std::nullopt, true},
      {R"({"userProfile":{"status":"ready","epoch":1.0,"revision":1,"memoryCount":0}})",
       std::nullopt, true},
      {R"({"userProfile":{"status":"ready","epoch":"1","revision":1,"memoryCount":0}})",
       std::nullopt, true},
      {R"({"userProfile":{"status":"ready","epoch":-1,"revision":1,"memoryCount":0}})",
       std::nullopt, true},
      {R"({"userProfile":{"revision":null}})", std::nullopt, true},
      {R"({"userProfile":{"status":"busy","revision":1}})", std::nullopt, true},
      {R"({"userProfile":{"status":"Unavailable","epoch":1,"revision":1,"memoryCount":0}})",
       std::nullopt, true},
  };
  for (const auto& row : rows) {
    auto state = VoiceMemoryState::from_metadata(parsed(row.metadata));
    if (row.fails) {
      ASSERT_FALSE(state) << row.metadata;
      EXPECT_EQ(state.error(), "Caldermoss voice memory context is unavailable.");
    } else {
      ASSERT_TRUE(state) << row.metadata;
      EXPECT_EQ(*state, row.state) << row.metadata;
    }
  }
}

// A refusal returned here comes from the contract reader. Bad JSON syntax is reported separately
// by parsed, so a mistyped literal cannot pass quietly as a refusal.
std::expected<realtime_voice::contracts::RealtimeVoiceSessionConfiguration, json::ReadError>
configuration(std::string_view text) {
  return realtime_voice::contracts::read_configuration(parsed(text));
}

// Strictness depends on depth: an unknown key at the top level is ignored, while the same kind of
// key inside liveGreeting refuses everything.
TEST(SessionTexts, AStrangerInTheLiveGreetingSpoilsTheWholeConfiguration) {
  EXPECT_TRUE(configuration(R"({"instructions":"x","surprise":1})"));
  // An optional list may be left out but not set to null, and a conversation item without its text
  // is refused. The last row shows that instructions is the one key that must be present, though
  // other tests show it may be empty.
  for (const char* refused : {
           R"({"instructions":"x","liveGreeting":{"languageCode":"en","purpose":"resume","x":1}})",
           R"({"instructions":"x","liveGreeting":{"languageCode":"en","purpose":"hello"}})",
           R"({"instructions":"x","tools":null})",
           R"({"instructions":"x","conversationItems":null})",
           R"({"instructions":"x","conversationItems":[{"id":"1","role":"user"}]})",
           R"({"instructions":"x","greetingResponse":{"purpose":"resume"}})",
           R"({"tools":[]})",
       }) {
    EXPECT_FALSE(configuration(refused)) << refused;
  }
}

// Every row passes the reader, so the checks on blank text belong to live_session_texts, which
// runs later. Surrounding whitespace is trimmed, turning "  word \n" into "word". A preferredName
// may be absent, but one that is present and blank yields an error, as does a blank languageCode.
TEST(SessionTexts, LiveTextsNeedInstructionsAndAGreetingContext) {
  struct Row {
    const char* config;
    std::optional<std::string> instructions;
  };
  const std::vector<Row> rows = {
      {R"({"instructions":"","liveInstructions":"  word \n","liveGreeting":{"languageCode":"en","purpose":"resume"}})",
       "word"},
      {R"({"instructions":"","liveInstructions":"word","liveGreeting":{"preferredName":" ","languageCode":"en","purpose":"resume"}})",
       std::nullopt},
      {R"({"instructions":"","liveInstructions":"word","liveGreeting":{"languageCode":"  ","purpose":"resume"}})",
       std::nullopt},
      {R"({"instructions":"","liveInstructions":"word"})", std::nullopt},
      {R"({"instructions":"","liveGreeting":{"languageCode":"en","purpose":"resume"}})",
       std::nullopt},
  };
  for (const auto& row : rows) {
    auto config = configuration(row.config);
    ASSERT_TRUE(config) << row.config;
    auto texts = config->live_session_texts();
    if (row.instructions) {
      ASSERT_TRUE(texts) << row.config;
      EXPECT_EQ(texts->instructions, *row.instructions);
    } else {
      EXPECT_EQ(texts.error(), "Caldermoss voice context is unavailable.") << row.config;
    }
  }
}

realtime_voice::contracts::RealtimeVoiceConversationItem item(std::string role, std::string text) {
  return {"id", std::move(role), std::move(text)};
}

// History is walked from the newest item backwards against a byte budget of 8192. The last item
// has 10000 bytes, so it is cut to fill the budget exactly and the two older items are dropped.
TEST(LiveConversation, TheNewestLongItemIsShortenedAroundTheMarkerAndEndsTheWalk) {
  std::vector<realtime_voice::contracts::RealtimeVoiceConversationItem> items = {
      item("user", "older"), item("assistant", "also older"),
      item("user", std::string(5000, 'a') + std::string(5000, 'b'))};
  auto input = live_voice::configuration::conversation_input(items);
  // The budget is spent down to zero, so only a following empty text could still fit.
  ASSERT_EQ(input.size(), 1u);
  const std::string text = input[0]["content"][0]["text"];
  // The marker takes 24 bytes: two spaces, two three-byte ellipses and 16 ASCII characters. That
  // leaves 8168, or 4084 for each end.
  EXPECT_EQ(text.size(), 8192u);
  EXPECT_EQ(text,
            std::string(4084, 'a') + " \u2026[middle omitted]\u2026 " + std::string(4084, 'b'));
  EXPECT_EQ(input[0]["content"][0]["type"], "input_text");
}

// Skipped roles still use up places in the window. Of items 0 to 299 the newest 128 are 172 to
// 299; the even ones are system and fall away, leaving the 64 odd ones from 173 to 299. The texts
// are at most three bytes long, so the byte budget plays no part. Output is oldest first, although
// selection starts from the newest.
TEST(LiveConversation, OnlyTheNewest128ItemsAreExaminedAndOtherRolesAreSkipped) {
  std::vector<realtime_voice::contracts::RealtimeVoiceConversationItem> items;
  for (int i = 0; i < 300; ++i)
    items.push_back(item(i % 2 == 0 ? "system" : "assistant", std::to_string(i)));
  auto input = live_voice::configuration::conversation_input(items);
  ASSERT_EQ(input.size(), 64u);
  EXPECT_EQ(input.front()["content"][0]["text"], "173");
  EXPECT_EQ(input.back()["content"][0]["text"], "299");
  EXPECT_EQ(input.back()["content"][0]["type"], "output_text");
}

TEST(LiveConversation, ShorteningNeverSplitsACharacter) {
  // Three-byte characters: any cut that is not on a boundary leaves invalid UTF-8.
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "\u20ac";
  // The input is 300 bytes. With the 24-byte marker from the test above, 40 bytes would remain, 20
  // a side, which is six whole characters and two stray bytes. Hence the size check is an upper
  // bound and not an equality.
  const std::string shortened = live_voice::configuration::shorten(text, 64);
  EXPECT_LE(shortened.size(), 64u);
  // Relies on json::write refusing invalid UTF-8, which makes it a check on both cut points at
  // once.
  EXPECT_TRUE(json::write(json::Value(shortened))) << "the shortened text is not UTF-8";
  EXPECT_TRUE(shortened.starts_with("\u20ac\u20ac"));
  EXPECT_TRUE(shortened.ends_with("\u20ac\u20ac"));
}

// A rejection needs the right pairing of status and error code, not either alone: model_not_found
// counts with 404 or 403 but not with 503 or 401.
TEST(LiveModels, OnlyTheModelsOwnRefusalsCountAsARejection) {
  struct Row {
    std::uint16_t status;
    std::string body;
    bool rejected;
  };
  // A rate limit counts only when param names the model, since the same code for "input" says
  // nothing about the model. Bodies that are not JSON, or whose error is a plain string, give
  // false instead of failing. The last row repeats an accepted pairing, and only its
  // 8200-character message turns the answer to false.
  const std::vector<Row> rows = {
      {404, R"({"error":{"code":"model_not_found"}})", true},
      {403, R"({"error":{"code":"model_not_found"}})", true},
      {503, R"({"error":{"code":"server_is_overloaded"}})", true},
      {429, R"({"error":{"code":"rate_limit_exceeded","param":"model"}})", true},
      {429, R"({"error":{"code":"rate_limit_exceeded","param":"input"}})", false},
      {503, R"({"error":{"code":"model_not_found"}})", false},
      {401, R"({"error":{"code":"model_not_found"}})", false},
      {404, R"({"error":"model_not_found"})", false},
      {404, "not json", false},
      {503,
       R"({"error":{"code":"server_is_overloaded","message":")" + std::string(8200, 'x') + "\"}}",
       false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(live_voice::client::model_rejected(row.status, row.body), row.rejected)
        << row.status << " " << row.body.substr(0, 80);
}

// The flag picks the backup model and appends the cue on a new line; the primary must not receive
// it. The text comes from liveInstructions, trimmed, and the plain instructions value "unused"
// must not show up.
TEST(LiveConfiguration, TheBackupModelCarriesTheDelegationCue) {
  auto config = configuration(
      R"({"instructions":"unused","liveInstructions":" Be brief. ","liveGreeting":{"languageCode":"en","purpose":"first_greeting"}})");
  ASSERT_TRUE(config);
  auto primary = live_voice::configuration::live_configuration(*config, false);
  auto backup = live_voice::configuration::live_configuration(*config, true);
  ASSERT_TRUE(primary && backup);
  // Comparing the dump fixes key order as well as content, so adding or moving a field in
  // live_configuration needs a change here too.
  EXPECT_EQ(
      primary->dump(),
      R"({"model":"gpt-live-1.1","audio":{"output":{"voice":"marin"}},"delegation":{"type":"client"},"store":false,"input":[],"instructions":"Be brief."})");
  EXPECT_EQ((*backup)["model"], "gpt-live-1");
  EXPECT_EQ((*backup)["instructions"],
            "Be brief.\nWhen delegation is needed, generate <|SpawnThinking|>. Keep that cue "
            "silent.");
}

TEST(ScreenShareControl, OnlyCompleteLinesFromTheVoiceToolAreEvents) {
  const std::string good =
      R"({"type":"voice.screen_share_control","requestId":" r1 ","enabled":true,)"
      R"("voiceSessionId":"v1","source":"pm_voice_tool","createdAt":"not a date",)"
      R"("content":{"x":1},"delegation":"d"})";
  auto event =
      realtime_voice::screen_share_control::parse_sidecar_voice_screen_share_control_line(good);
  ASSERT_TRUE(event);
  // Strings are passed on untouched: requestId keeps its spaces and createdAt is not checked as a
  // date. An absent pmThreadId is written as null, and unknown keys such as content and delegation
  // are dropped.
  EXPECT_EQ(to_json(*event).dump(),
            R"({"type":"voice.screen_share_control","requestId":" r1 ","enabled":true,)"
            R"("voiceSessionId":"v1","pmThreadId":null,"source":"pm_voice_tool",)"
            R"("createdAt":"not a date"})");
  // Each line departs from an acceptable one in one way: source in another case or with a leading
  // space, a blank requestId, a string for enabled, no createdAt, a repeated key even with an
  // equal value, text after the object, and a truncated object.
  for (
      const char* bad : {
          R"({"type":"voice.screen_share_control","requestId":"r","enabled":true,"voiceSessionId":"v","source":"PM_VOICE_TOOL","createdAt":"t"})",
          R"({"type":"voice.screen_share_control","requestId":"r","enabled":true,"voiceSessionId":"v","source":" pm_voice_tool","createdAt":"t"})",
          R"({"type":"voice.screen_share_control","requestId":"   ","enabled":true,"voiceSessionId":"v","source":"pm_voice_tool","createdAt":"t"})",
          R"({"type":"voice.screen_share_control","requestId":"r","enabled":"true","voiceSessionId":"v","source":"pm_voice_tool","createdAt":"t"})",
          R"({"type":"voice.screen_share_control","requestId":"r","enabled":true,"voiceSessionId":"v","source":"pm_voice_tool"})",
          R"({"type":"voice.screen_share_control","requestId":"r","requestId":"r","enabled":true,"voiceSessionId":"v","source":"pm_voice_tool","createdAt":"t"})",
          R"({"type":"voice.screen_share_control","requestId":"r","enabled":true,"voiceSessionId":"v","source":"pm_voice_tool","createdAt":"t"} x)",
          R"({"type":"voice.screen_share_control","requestId":"r")",
      }) {
    EXPECT_FALSE(
        realtime_voice::screen_share_control::parse_sidecar_voice_screen_share_control_line(bad))
        << bad;
  }
}

// Reading and validity are two stages: each report here must be readable, and valid() then judges
// it. A response needs token counts and no duration; a transcription needs a duration and no token
// counts.
TEST(VoiceUsage, TheTwoShapesOfAValidReport) {
  const std::string id200(200, 'i');
  // 67 characters but 201 bytes, so its rejection shows that the 200 limit on identifiers counts
  // bytes.
  const std::string euro67 = [] {
    std::string s;
    for (int i = 0; i < 67; ++i)
      s += "\u20ac";
    return s;
  }();
  struct Row {
    ordered_json changes;
    bool valid;
  };
  // Rows are patches on a valid response with outputTokens 7, so whatever a row leaves alone still
  // counts. The row with outcome "failed" keeps those 7 tokens and has no duration, so it proves
  // nothing about the outcome itself. Zero seconds is a valid duration, and one token count is
  // enough for a response, as the totalTokens row shows.
  const std::vector<Row> rows = {
      {{}, true},
      {{{"usageId", "   "}}, false},
      {{{"usageId", " u "}}, true},
      {{{"pmThreadId", id200}}, true},
      {{{"pmThreadId", id200 + "i"}}, false},
      {{{"pmThreadId", euro67}}, false},
      {{{"outputTokens", nullptr}, {"totalTokens", 9007199254740991ull}}, true},
      {{{"outputTokens", 9007199254740992ull}}, false},
      {{{"outputTokens", nullptr}}, false},
      {{{"transcriptionSeconds", 1.5}}, false},
      {{{"kind", "transcription"}, {"outcome", "failed"}}, false},
      {{{"kind", "transcription"}, {"outputTokens", nullptr}, {"transcriptionSeconds", 0}}, true},
      {{{"kind", "transcription"}, {"outputTokens", 5}, {"transcriptionSeconds", 0}}, false},
      {{{"kind", "transcription"}, {"outputTokens", nullptr}, {"transcriptionSeconds", -0.5}},
       false},
  };
  for (const auto& row : rows) {
    ordered_json report = {{"pmThreadId", "t"}, {"voiceSessionId", "v"},  {"kind", "response"},
                           {"usageId", "u"},    {"outcome", "completed"}, {"outputTokens", 7}};
    // The first row's empty braces make a null value, whose items() yields nothing, so the base
    // report is tested unchanged.
    for (const auto& [name, value] : row.changes.items())
      report[name] = value;
    auto usage = realtime_voice::usage::RealtimeUsage::from_json_arg(report);
    ASSERT_TRUE(usage) << report.dump();
    EXPECT_EQ(usage->valid(), row.valid) << report.dump();
  }
}

TEST(VoiceUsage, DurationReportsAreWrittenWithNullCountsAndStrangersAreRefused) {
  auto usage = realtime_voice::usage::RealtimeUsage::from_json_arg(
      parsed(R"({"pmThreadId":"t","voiceSessionId":"v","kind":"transcription","usageId":"u",)"
             R"("outcome":"completed","transcriptionSeconds":2.5})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(to_json(*usage).dump(),
            R"({"pmThreadId":"t","voiceSessionId":"v","kind":"transcription","usageId":"u",)"
            R"("outcome":"completed","inputTokens":null,"outputTokens":null,"totalTokens":null,)"
            R"("transcriptionSeconds":2.5})");
  // These are refused while reading, before valid() could be asked: an unknown kind, an unknown
  // key, and a negative or fractional count. A count that is merely too large, such as
  // 9007199254740992, is read and fails only in valid().
  for (
      const char* refused : {
          R"({"pmThreadId":"t","voiceSessionId":"v","kind":"speech","usageId":"u","outcome":"completed","outputTokens":1})",
          R"({"pmThreadId":"t","voiceSessionId":"v","kind":"response","usageId":"u","outcome":"completed","outputTokens":1,"projectId":"p"})",
          R"({"pmThreadId":"t","voiceSessionId":"v","kind":"response","usageId":"u","outcome":"completed","outputTokens":-1})",
          R"({"pmThreadId":"t","voiceSessionId":"v","kind":"response","usageId":"u","outcome":"completed","outputTokens":1.5})",
      }) {
    EXPECT_FALSE(realtime_voice::usage::RealtimeUsage::from_json_arg(parsed(refused))) << refused;
  }
}

// The answer has three forms: false for an ordinary tool, true for a connected one with its ids,
// and an error for a connected one without them. An error must not be treated as false, or the
// call would pass as ordinary.
TEST(ToolCalls, TheConnectedServiceGateIgnoresCaseAndNeedsItsIds) {
  using realtime_voice::tool_calls::external_connection_call;
  using realtime_voice::tool_calls::RealtimeVoiceToolCallRequest;
  // The thread and session ids are always filled in, so only the tool name and call id vary and
  // any error here is due to the call id.
  const auto call = [](std::optional<std::string> tool, std::optional<std::string> call_id) {
    RealtimeVoiceToolCallRequest request;
    request.tool_name = std::move(tool);
    request.call_id = std::move(call_id);
    request.pm_thread_id = "t";
    request.voice_session_id = "v";
    return external_connection_call(request);
  };
  // The prefix must include the underscore and start at the first character; a leading space is
  // not trimmed. No call id is given, which shows that ordinary tools are not asked for one.
  for (const char* ordinary : {"connection", " connection_x", "connectio_", "search"})
    EXPECT_EQ(call(ordinary, std::nullopt), false) << ordinary;
  EXPECT_EQ(call(std::nullopt, std::nullopt), false);
  for (const char* connected : {"connection_", "Connection_gmail", "CONNECTION_x"}) {
    EXPECT_EQ(call(connected, "c1"), true) << connected;
    // Absent, empty and blank call ids are equivalent, so a caller cannot satisfy the gate with
    // whitespace.
    for (std::optional<std::string> missing :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"  "}}) {
      EXPECT_EQ(call(connected, missing).error(),
                "A connected-service voice action requires its current voice session, "
                "conversation and call.")
          << connected;
    }
  }
}

}  // namespace
}  // namespace caldermoss::voice_sessions
