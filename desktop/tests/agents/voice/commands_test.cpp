/*
 * Exercises the voice commands end to end inside the test process, with a scripted agent service
 * on one side and an HTTPS fake of OpenAI on the other. The fixture builds the app around a
 * supervisor and a key service; a test then starts the service, stores the key if it needs one,
 * scripts the routes and calls commands by name. Replies are compared as exact text, and the
 * request logs of both fakes show what was sent, in which shape, and what was held back. Several
 * tests call a command before start() or before the key is stored, because the order of those
 * steps decides which error comes first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/key_commands/bindings.hpp"
#include "agents/planning_chat/pm_chat/records.hpp"
#include "agents/voice/bindings/bindings.hpp"
#include "agents/voice/realtime_voice/tool_calls/tool_calls.hpp"
#include "agents/voice/realtime_voice/usage/usage.hpp"
#include "async_runtime/clock.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "https_fixture/https_fixture.hpp"
#include "providers/keys/service/service.hpp"
#include "providers/keys/service/vault_requests.hpp"
#include "scripted_agent_service.hpp"

namespace caldermoss::voice_sessions {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Also the needle of the leak checks: tests store it, expect it in the Authorization header and
// search the agent service's log for it.
constexpr const char* kKey = "sk-voice-test-0123456789abcdef";
const std::string kNotReady = "error: Sidecar connection is not ready.";

// One scripted answer of the agent service.
ordered_json route(const std::string& method, const std::string& path, int status,
                   ordered_json body) {
  // A test that needs more, such as a delay, adds the member to the returned object.
  return {{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}};
}

// The voice commands as the page calls them: a real supervisor running the development agent
// service, a local HTTPS fake in OpenAI's place, and the key in a real vault.
class VoiceCommands : public ::testing::Test {
 protected:
  // Builds everything but the connection and the stored key, so a test can observe commands
  // without either. The checks are EXPECT because googletest's ASSERT macros return from the
  // function, which a constructor doesn't allow.
  VoiceCommands() {
    // The override is in the environment before the key service and the app are built, and the
    // temporary stream has closed the file by then.
    const auto endpoints = dir.path() / "endpoints.json";
    std::ofstream(endpoints)
        << json{{"openai", openai.base_url()}, {"caFile", openai.ca_file().string()}}.dump();
    ::setenv("CALDERMOSS_TEST_PROVIDER_ENDPOINTS", endpoints.c_str(), 1);
    // Uses the same vault that save_key() writes to, so a key stored later is found by commands of
    // an app that is already built.
    keys = provider_keys::ProviderKeyService::with_vault(vault);
    auto context = generated_context::create_context();
    EXPECT_TRUE(context.has_value());
    platform::Builder builder;
    // The commands find the supervisor and the key service through the app, so both are registered
    // before build().
    builder.manage(service.supervisor());
    builder.manage(keys);
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }
  // The environment belongs to the whole process, so the override would otherwise stay set for
  // later tests.
  ~VoiceCommands() override { ::unsetenv("CALDERMOSS_TEST_PROVIDER_ENDPOINTS"); }

  // Kept apart from the constructor so that a test can first see the answers given without a
  // connection.
  void start() { ASSERT_TRUE(service.start_connected()); }
  // Writes straight to the vault, without going through a key command or asking OpenAI anything.
  void save_key() {
    ASSERT_TRUE(
        provider_keys::vault_requests::save(vault, "openai", secret::SecretString::copy_of(kKey)));
  }

  // Called again within a test to change the answers; the request log keeps growing across such
  // calls.
  void routes(const ordered_json& list) { service.routes(list.dump()); }

  // The compact reply, or the failure text after "error: ".
  std::string call(std::string_view command, const ordered_json& args) {
    // Goes through the bindings, so argument decoding is tested too, not just the command's own
    // code.
    auto reply = test_support::call_bound(*app_, bindings(), command, args);
    // A failure that is a plain string is shown without quotes; any other JSON value is dumped.
    if (!reply)
      return "error: " +
             (reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump());
    return reply->dump();
  }

  // The bodies the agent service received on `path`, as sent.
  std::vector<std::string> sent(const std::string& path) const {
    // Keeps the bodies as raw text, because member order and number forms such as 5.0 would be
    // lost by parsing and comparing values.
    std::vector<std::string> out;
    for (const auto& entry : service.requests()) {
      if (entry.value("path", "") == path)
        out.push_back(entry["body"].get<std::string>());
    }
    return out;
  }
  // The voice requests the agent service received.
  std::size_t voice_requests() const {
    // Each comparison adds 0 or 1, so requests outside /voice/ don't disturb the count.
    std::size_t n = 0;
    for (const auto& entry : service.requests())
      n += entry.value("path", "").starts_with("/voice/");
    return n;
  }

  // Everything the agent service logged, as text.
  std::string sidecar_log() const {
    // Dumps whole entries and not just bodies, so a key in any logged part of a request would be
    // found.
    std::string all;
    for (const auto& entry : service.requests())
      all += entry.dump();
    return all;
  }

  // Declared before the vault, which opens inside this directory. Members are destroyed in reverse
  // order, so the directory outlives the vault.
  test_support::TempDir dir;
  test_support::HttpsFixture openai;
  sidecar::testing::ScriptedAgentService service;
  secret_vault_handle::SecretVault vault = secret_vault_handle::SecretVault::open(dir.path() / "v");
  std::shared_ptr<provider_keys::ProviderKeyService> keys;

 private:
  // Optional because the app exists only once the constructor body has built it. As the last
  // member it is destroyed first, before the service and keys it was built with.
  std::optional<platform::App> app_;
};

// One reply for both kinds of session. The padded texts show a difference: realtime instructions
// are forwarded with their spaces, live ones are trimmed. The unknown member must be ignored, and
// of the user profile only epoch, revision and memoryCount reach the answer.
const ordered_json kSessionTexts = {
    {"instructions", "  Talk like a planner.  "},
    {"tools", ordered_json::array({{{"name", "search"}, {"type", "function"}}})},
    {"metadata",
     {{"userProfile", {{"status", "ready"}, {"epoch", 2}, {"revision", 3}, {"memoryCount", 4}}}}},
    {"conversationItems", ordered_json::array({{{"id", "i1"}, {"role", "user"}, {"text", "hi"}}})},
    {"greetingResponse", {{"shouldCreate", true}}},
    {"liveInstructions", " Live planner. "},
    {"liveGreeting", {{"languageCode", "en"}, {"purpose", "first_greeting"}}},
    {"unknownToUs", 1},
};

// Follows one session through all its messages: the question to the agent service, the request to
// OpenAI and the answer to the caller.
TEST_F(VoiceCommands, ARealtimeSessionAnswersTheSecretAndKeepsTheKeyInOneHeader) {
  start();
  save_key();
  routes(ordered_json::array(
      {route("POST", "/voice/realtime/session-instructions", 200, kSessionTexts)}));
  // Holds a secret at the top level and another nested under session. The top one wins together
  // with its own expiry, 111 and not 222, and its surrounding spaces are kept.
  openai.reply("POST", "/v1/realtime/client_secrets", 200,
               R"({"value":" ek_top ","expires_at":111,)"
               R"("session":{"client_secret":{"value":"ek_nested","expires_at":222}}})");

  // A null request is accepted and treated as one with no members given. A greeting without a
  // purpose gets purpose null.
  EXPECT_EQ(call("create_realtime_voice_session", {{"request", nullptr}}),
            R"({"value":" ek_top ","expiresAt":111,"model":"gpt-realtime-2.1","voice":"marin",)"
            R"("tools":[{"name":"search","type":"function"}],)"
            R"("conversationItems":[{"id":"i1","role":"user","text":"hi"}],)"
            R"("greetingResponse":{"shouldCreate":true,"purpose":null},)"
            R"("voiceMemoryState":{"epoch":2,"revision":3,"memoryCount":4}})");
  // Members that were not given are written as null, and the two model names are added by the
  // command.
  EXPECT_EQ(
      sent("/voice/realtime/session-instructions"),
      std::vector<std::string>{
          R"({"purpose":null,"pmThreadId":null,"voiceSessionId":null,"projectId":null,)"
          R"("userProfile":null,"recentNavigation":null,"availableToolNames":null,)"
          R"("realtimeModel":"gpt-realtime-2.1","transcriptionModel":"gpt-realtime-whisper"})"});

  const auto requests = openai.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The instructions arrive with their padding intact, and the tool list is passed along with
  // them. The conversation items and the greeting are not part of this request.
  EXPECT_EQ(requests[0].body,
            R"({"session":{"type":"realtime","model":"gpt-realtime-2.1",)"
            R"("instructions":"  Talk like a planner.  ","output_modalities":["audio"],)"
            R"("audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"}},)"
            R"("output":{"voice":"marin"}},"tools":[{"name":"search","type":"function"}]}})");
  // Gives an empty text for a missing header, so the comparison fails with a readable message and
  // no invalid iterator is used.
  const auto header = [&](const std::string& name) {
    auto it = requests[0].headers.find(name);
    return it == requests[0].headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(header("OpenAI-Safety-Identifier"), "caldermoss-forvale-local-user");
  // The key goes to OpenAI alone; nothing sent to the agent service may contain it.
  EXPECT_EQ(sidecar_log().find(kKey), std::string::npos);
}

// Each row breaks one step of the session, either in the agent service's texts or in OpenAI's
// answer, and expects the exact sentence for it.
TEST_F(VoiceCommands, RealtimeSessionFailuresKeepOutsideTextsOutAndSecretsRedacted) {
  struct Row {
    const char* name;
    ordered_json texts;  // the agent service's reply
    int status;          // OpenAI's status, 0: OpenAI must not be asked
    std::string body;
    std::string expected;
  };
  // The first two rows must stop before OpenAI is asked. The memory claim has an epoch but no
  // revision or memoryCount, and that fails the session instead of being left out. The 401 body
  // quotes the key, so only the status may be reported. A secret made of spaces counts as none,
  // and a nested secret without a value is reported by its member path.
  const std::vector<Row> rows = {
      {"blank instructions",
       {{"instructions", " \n "}},
       0,
       "",
       "error: OpenAI Realtime voice instructions are empty."},
      {"a broken memory claim",
       {{"instructions", "x"}, {"metadata", {{"userProfile", {{"epoch", 1}}}}}},
       0,
       "",
       "error: Caldermoss voice memory context is unavailable."},
      {"a refusal that quotes the key",
       {{"instructions", "x"}},
       401,
       std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + "\"}}",
       "error: OpenAI Realtime client secret request returned HTTP 401 Unauthorized"},
      {"no secret",
       {{"instructions", "x"}},
       200,
       "{}",
       "error: OpenAI Realtime did not return a usable client secret value."},
      {"a blank secret",
       {{"instructions", "x"}},
       200,
       R"({"value":"  "})",
       "error: OpenAI Realtime did not return a usable client secret value."},
      {"a nested secret without its value",
       {{"instructions", "x"}},
       200,
       R"({"session":{"client_secret":{"expires_at":1}}})",
       "error: OpenAI Realtime client secret response was not valid JSON: member "
       "\"session.client_secret.value\" is missing"},
  };
  start();
  save_key();
  for (const auto& row : rows) {
    routes(ordered_json::array(
        {route("POST", "/voice/realtime/session-instructions", 200, row.texts)}));
    // The fixture's log runs on through all rows, so each row is measured against the count before
    // it: the first two add nothing, the other four add one request each.
    const std::size_t asked = openai.requests().size();
    if (row.status != 0)
      openai.reply("POST", "/v1/realtime/client_secrets", row.status, row.body);
    EXPECT_EQ(call("create_realtime_voice_session", ordered_json::object()), row.expected)
        << row.name;
    EXPECT_EQ(openai.requests().size(), asked + (row.status != 0 ? 1 : 0)) << row.name;
  }
}

// Goes through the reasons a session can fail before OpenAI is involved: no connection, a refusal
// by the agent service, and no stored key.
TEST_F(VoiceCommands, RealtimeSessionTextsThatCannotBeHadNameTheReason) {
  EXPECT_EQ(call("create_realtime_voice_session", ordered_json::object()),
            "error: PM voice instructions are unavailable: Sidecar connection is not ready.");
  start();
  routes(ordered_json::array({route("POST", "/voice/realtime/session-instructions", 500,
                                    {{"message", "upstream said Bearer abcdefghijklmnop"}})}));
  // The agent service's message is shown after the fixed prefix, but the token following "Bearer"
  // is replaced first.
  EXPECT_EQ(call("create_realtime_voice_session", ordered_json::object()),
            "error: PM voice instructions are unavailable: upstream said Bearer [redacted bearer "
            "token]");
  // Without a stored key the key service's own sentence ends it, before OpenAI is asked.
  routes(ordered_json::array(
      {route("POST", "/voice/realtime/session-instructions", 200, kSessionTexts)}));
  EXPECT_EQ(call("create_realtime_voice_session", ordered_json::object()),
            "error: Add an OpenAI API key through Setup or Settings before starting voice.");
  // Covers all three calls: none of them got as far as OpenAI.
  EXPECT_TRUE(openai.requests().empty());
}

// Gives three of the seven request members, so the test can see the other four written as null.
const ordered_json kLiveRequest = {
    {"pmThreadId", "thread-1"}, {"voiceSessionId", "voice-1"}, {"userProfile", {{"a", 1}}}};

// The least a live session needs from the agent service: a saved preference for the live model,
// and texts that include live instructions.
ordered_json live_routes() {
  return ordered_json::array(
      {route("GET", "/voice/preferences", 200, {{"model", "gpt-live-1"}}),
       route("POST", "/voice/realtime/session-instructions", 200, kSessionTexts)});
}

// Makes the same call twice, the second time with useBackup. The fallback is the caller's step:
// the first call returns a failure and doesn't try the other model by itself.
TEST_F(VoiceCommands, ALiveSessionFallsBackToTheBackupModelWhenThePrimaryIsRejected) {
  start();
  save_key();
  routes(live_routes());
  openai.reply("POST", "/v1/live/sessions", 404, R"({"error":{"code":"model_not_found"}})");
  const ordered_json args = {{"request", kLiveRequest}, {"offerSdp", "v=0 offer"}};
  // A short code and not a sentence, so a caller can tell this case from the others and ask again
  // with the backup.
  EXPECT_EQ(call("create_live_voice_session", args), "error: live_primary_model_rejected");

  openai.reply(
      "POST", "/v1/live/sessions", 200,
      R"({"session":{"id":"sess_1"},"transport":{"type":"webrtc","sdp":"v=0 answer\r\n"}})");
  ordered_json backup = args;
  backup["useBackup"] = true;
  // The purpose "first_greeting" gives greet true along with the greeting itself, where the
  // missing preferredName is written as null.
  EXPECT_EQ(call("create_live_voice_session", backup),
            R"({"usingBackup":true,"sessionId":"sess_1","sdp":"v=0 answer\r\n","greet":true,)"
            R"("greeting":{"preferredName":null,"languageCode":"en","purpose":"first_greeting"},)"
            R"("voiceMemoryState":{"epoch":2,"revision":3,"memoryCount":4}})");

  const auto requests = openai.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = json::parse(requests[0].body);
  const auto second = json::parse(requests[1].body);
  // The saved preference reads gpt-live-1, yet the first attempt uses gpt-live-1.1; the plain
  // gpt-live-1 is what the backup attempt sends.
  EXPECT_EQ(first["session"]["model"], "gpt-live-1.1");
  EXPECT_EQ(first["session"]["instructions"], "Live planner.");
  EXPECT_EQ(second["session"]["model"], "gpt-live-1");
  EXPECT_EQ(second["transport"], (json{{"type", "webrtc"}, {"sdp", "v=0 offer"}}));
  // A conversation item is rebuilt as a message: role and text survive, the text becomes an
  // input_text part, and the id "i1" is dropped.
  EXPECT_EQ(second["session"]["input"],
            json::parse(R"([{"type":"message","role":"user",)"
                        R"("content":[{"type":"input_text","text":"hi"}]}])"));
  // The request record goes to the agent service as the page wrote it, all seven members.
  EXPECT_EQ(sent("/voice/realtime/session-instructions").back(),
            R"({"purpose":null,"pmThreadId":"thread-1","voiceSessionId":"voice-1",)"
            R"("projectId":null,"userProfile":{"a":1},"recentNavigation":null,)"
            R"("availableToolNames":null})");
  EXPECT_EQ(sidecar_log().find(kKey), std::string::npos);
}

// Maps each kind of refusal or unusable answer to its own sentence. Apart from one row, all of
// them use the primary model.
TEST_F(VoiceCommands, LiveSessionRefusalsAreTheirOwnSentences) {
  struct Row {
    const char* name;
    // Members to set over the common arguments; an empty change leaves them as they are.
    ordered_json args_change;
    int status;
    std::string body;
    std::string expected;
  };
  // One character over 200, to show that an overlong session id makes the answer invalid.
  const std::string long_id(201, 'x');
  // A 429 gives the quota sentence and not the code that offers the backup. A rejected model on
  // the backup attempt gives a final sentence, since there is nothing further to fall back to. The
  // oversized body is 131073 spaces, one byte more than 128 KiB, and is reported for its size and
  // not as invalid JSON. An id of the wrong type, an overlong id and a blank sdp all count as an
  // invalid answer.
  const std::vector<Row> rows = {
      {"a primary 429 for the input",
       {},
       429,
       R"({"error":{"code":"rate_limit_exceeded","param":"input"}})",
       "error: GPT-Live reached an OpenAI usage limit. Review your API quota."},
      {"a rejection for the backup",
       {{"useBackup", true}},
       404,
       R"({"error":{"code":"model_not_found"}})",
       "error: GPT-Live is unavailable for this OpenAI project. Review access or select "
       "GPT-Realtime 2.1 in Settings."},
      {"a key refusal",
       {},
       401,
       R"({"error":{"message":"bad key"}})",
       "error: GPT-Live rejected the OpenAI key. Review API keys in Settings."},
      {"a redirect",
       {},
       302,
       "",
       "error: GPT-Live session creation failed. Try again or review the voice model in "
       "Settings."},
      {"an oversized answer",
       {},
       200,
       std::string(131073, ' '),
       "error: GPT-Live returned an oversized connection answer."},
      {"a numeric session id",
       {},
       200,
       R"({"session":{"id":1},"transport":{"sdp":"a"}})",
       "error: GPT-Live returned an invalid connection answer."},
      {"a long session id",
       {},
       200,
       R"({"session":{"id":")" + long_id + R"("},"transport":{"sdp":"a"}})",
       "error: GPT-Live returned an invalid connection answer."},
      {"a blank answer",
       {},
       200,
       R"({"session":{"id":"s"},"transport":{"sdp":" \r\n"}})",
       "error: GPT-Live returned an invalid connection answer."},
  };
  start();
  save_key();
  routes(live_routes());
  for (const auto& row : rows) {
    // Built afresh for each row, so the useBackup of one row doesn't carry over to the next.
    ordered_json args = {{"request", kLiveRequest}, {"offerSdp", "v=0"}};
    for (const auto& [name, value] : row.args_change.items())
      args[name] = value;
    openai.reply("POST", "/v1/live/sessions", row.status, row.body);
    EXPECT_EQ(call("create_live_voice_session", args), row.expected) << row.name;
  }
}

// Removes one obstacle at a time, so each expected error shows which check comes next: scope,
// saved model, live instructions, key, then offer.
TEST_F(VoiceCommands, ALiveSessionChecksItsScopeModelAndOfferInOrder) {
  start();
  const auto live = [&](ordered_json request, std::string offer) {
    return call("create_live_voice_session", {{"request", request}, {"offerSdp", offer}});
  };
  // Scope first: nothing is asked of anyone.
  for (const ordered_json& request :
       {ordered_json{{"voiceSessionId", "v"}},
        ordered_json{{"voiceSessionId", "v"}, {"pmThreadId", "   "}},
        ordered_json{{"voiceSessionId", "v"}, {"pmThreadId", std::string(201, 't')}}}) {
    // A missing, a blank and a 201-character conversation id all give the same sentence.
    EXPECT_EQ(live(request, "v=0"),
              "error: A voice session and assistant conversation are required.")
        << request.dump();
  }
  EXPECT_EQ(voice_requests(), 0u);
  // Exactly 200 characters is still accepted, so the calls below get past the scope check.
  const ordered_json in_scope = {{"voiceSessionId", "v"}, {"pmThreadId", std::string(200, 't')}};

  routes(ordered_json::array(
      {route("GET", "/voice/preferences", 200, {{"model", "gpt-realtime-2.1"}})}));
  // A live session is refused when the saved preference names the realtime model; there is no
  // route for the texts yet, and none is needed.
  EXPECT_EQ(live(in_scope, "v=0"), "error: The voice model changed. Start a new conversation.");

  routes(ordered_json::array(
      {route("GET", "/voice/preferences", 200, {{"model", "gpt-live-1"}}),
       route("POST", "/voice/realtime/session-instructions", 200, {{"instructions", "x"}})}));
  // The reply has instructions but no liveInstructions, and the live session doesn't fall back to
  // the former.
  EXPECT_EQ(live(in_scope, "v=0"), "error: Caldermoss voice context is unavailable.");

  routes(live_routes());
  // The key is looked up before the offer is checked.
  EXPECT_EQ(live(in_scope, std::string(65537, 'o')),
            "error: Add or repair your OpenAI API key in Settings.");
  // From here the same oversized offer gets the offer's own error. Its 65537 characters are one
  // more than 64 KiB.
  save_key();
  EXPECT_EQ(live(in_scope, std::string(65537, 'o')),
            "error: GPT-Live requires a valid connection offer.");
  EXPECT_EQ(live(in_scope, " \r\n"), "error: GPT-Live requires a valid connection offer.");
  // Not one of the calls above passed all the checks, so OpenAI was never asked, even with the key
  // stored.
  EXPECT_TRUE(openai.requests().empty());
}

// Calls the usage function directly, because call() has no way to pass a shorter deadline.
TEST_F(VoiceCommands, AUsageReportPastItsDeadlineIsGivenUp) {
  start();
  const auto report = realtime_voice::usage::RealtimeUsage::from_json_arg(
      json::parse(R"({"pmThreadId":"t","voiceSessionId":"v","kind":"response","usageId":"u",)"
                  R"("outcome":"completed","outputTokens":12})"));
  ASSERT_TRUE(report);
  auto slow = route("POST", "/voice/realtime/usage", 200, nullptr);
  // The reply takes 3000 ms, the deadline is 200 ms and the test allows 2 s. Waiting for the reply
  // would break that limit, while a slow machine still has ample room.
  slow["delayMs"] = 3000;
  routes(ordered_json::array({slow}));
  // A steady clock, so a change of the system time can't distort the measurement.
  const auto started = std::chrono::steady_clock::now();
  auto result = realtime_voice::usage::record_usage(
      *service.supervisor(), *report,
      async_runtime::Deadline::after(async_runtime::steady_clock(),
                                     std::chrono::milliseconds(200)));
  EXPECT_EQ(result.error(), "Saving voice usage timed out.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Separates three outcomes: a report refused while its arguments are read, one refused by its
// content, and one that could not be saved.
TEST_F(VoiceCommands, UsageReportsAreCheckedThenSavedOrNot) {
  const ordered_json usage = {{"pmThreadId", "t"}, {"voiceSessionId", "v"},  {"kind", "response"},
                              {"usageId", "u"},    {"outcome", "completed"}, {"outputTokens", 12}};
  // The reason, here the missing connection, is not shown; the same sentence is used for the
  // unexpected reply at the end.
  EXPECT_EQ(call("record_realtime_voice_usage", {{"request", usage}}),
            "error: Voice usage could not be saved.");
  start();
  routes(ordered_json::array({route("POST", "/voice/realtime/usage", 200, nullptr)}));
  // A null reply from the agent service is what counts as saved.
  EXPECT_EQ(call("record_realtime_voice_usage", {{"request", usage}}), "null");
  EXPECT_EQ(sent("/voice/realtime/usage"),
            std::vector<std::string>{
                R"({"pmThreadId":"t","voiceSessionId":"v","kind":"response","usageId":"u",)"
                R"("outcome":"completed","inputTokens":null,"outputTokens":12,"totalTokens":null,)"
                R"("transcriptionSeconds":null})"});
  // A blank usageId has the right type, so it passes the argument reading and is caught by the
  // check of the content.
  ordered_json invalid = usage;
  invalid["usageId"] = "  ";
  EXPECT_EQ(call("record_realtime_voice_usage", {{"request", invalid}}),
            "error: The voice usage report is invalid.");
  // A member the report doesn't know is refused and not ignored, and the error names the argument
  // and the command.
  ordered_json stranger = usage;
  stranger["projectId"] = "p";
  EXPECT_TRUE(call("record_realtime_voice_usage", {{"request", stranger}})
                  .starts_with("error: invalid args `request` for command "
                               "`record_realtime_voice_usage`: "));
  // Still just the first report: neither refused one was sent.
  EXPECT_EQ(sent("/voice/realtime/usage").size(), 1u);
  routes(
      ordered_json::array({route("POST", "/voice/realtime/usage", 200, ordered_json::object())}));
  // Status 200 with an object in place of null is not taken as a confirmation.
  EXPECT_EQ(call("record_realtime_voice_usage", {{"request", usage}}),
            "error: Voice usage could not be saved.");
}

// Covers plain tool calls, whose members may all be missing, and connected-service actions, which
// need a session, a conversation and a call id and must finish within a time window.
TEST_F(VoiceCommands, ToolCallsRelayTheResultAndHoldConnectedActionsToTheirWindow) {
  start();
  routes(ordered_json::array({route("POST", "/voice/realtime/tool-calls", 200,
                                    {{"ok", false},
                                     {"toolName", "search"},
                                     {"output", "o"},
                                     {"summary", "s"},
                                     {"envelope", nullptr},
                                     {"durationMs", 5}})}));
  // An ok of false is a result of the tool and is passed on as a reply, not turned into an error.
  // The missing ids are added as null and durationMs is left out.
  EXPECT_EQ(call("invoke_realtime_voice_tool_call", ordered_json::object()),
            R"({"ok":false,"toolName":"search","itemId":null,"callId":null,"output":"o",)"
            R"("summary":"s","envelope":null})");
  EXPECT_EQ(sent("/voice/realtime/tool-calls"),
            std::vector<std::string>{
                R"({"toolName":null,"argumentsJson":null,"itemId":null,"callId":null,)"
                R"("pmThreadId":null,"voiceSessionId":null,"responseId":null,)"
                R"("userSpeechItemId":null})"});

  // A name that differs only in case is still held to the checks.
  EXPECT_EQ(call("invoke_realtime_voice_tool_call", {{"toolName", "Connection_gmail_send"},
                                                     {"pmThreadId", "t"},
                                                     {"voiceSessionId", "v"},
                                                     {"callId", "  "}}),
            "error: A connected-service voice action requires its current voice session, "
            "conversation and call.");
  // The refused action was stopped before sending, so the count is still that of the first call.
  EXPECT_EQ(sent("/voice/realtime/tool-calls").size(), 1u);

  // Lacks output and summary, which makes the reply unreadable despite ok being true.
  routes(ordered_json::array(
      {route("POST", "/voice/realtime/tool-calls", 200, {{"ok", true}, {"toolName", "x"}})}));
  EXPECT_EQ(call("invoke_realtime_voice_tool_call", ordered_json::object()),
            "error: PM voice tool call could not run: Caldermoss couldn't read the reply. Open "
            "Diagnostics if the problem continues.");

  auto slow = route("POST", "/voice/realtime/tool-calls", 200, nullptr);
  // Far longer than the 200 ms window given below, so the window and not the reply ends the call.
  slow["delayMs"] = 3000;
  routes(ordered_json::array({slow}));
  // Has every id the check asks for, so the call gets past it and fails on time alone. The
  // function is called directly because the window is one of its parameters.
  realtime_voice::tool_calls::RealtimeVoiceToolCallRequest action;
  action.tool_name = "connection_calendar";
  action.pm_thread_id = "t";
  action.voice_session_id = "v";
  action.call_id = "c";
  EXPECT_EQ(realtime_voice::tool_calls::invoke(*service.supervisor(), action,
                                               std::chrono::milliseconds(200))
                .error(),
            "The connected-service action did not finish within its review and execution "
            "window.");
}

// Checks the three commands that write to the chat thread: what they send, what they refuse and
// how they pass on the reply.
TEST_F(VoiceCommands, ThreadRecordsAreSentWithEveryMemberInOrder) {
  EXPECT_EQ(call("record_realtime_voice_transcript_turn",
                 {{"pmThreadId", "t"}, {"role", "user"}, {"text", ""}, {"inputMode", "speech"}}),
            "error: PM voice transcript could not be saved: Sidecar connection is not ready.");
  start();
  // The reply is the chat thread as it now stands, passed on in the thread's own form.
  const ordered_json thread = ordered_json::parse(
      R"({"threadId":"t","title":"Plan","provider":"codex_cli","status":"active",)"
      R"("turnCount":0,"createdAt":"c","updatedAt":"u","turns":[]})");
  // The expected text is made by the chat's own reader and writer, because the written form need
  // not match the literal above member for member.
  const auto detail = planning_chat::pm_chat::read_thread_detail(thread);
  ASSERT_TRUE(detail.has_value());
  const std::string written = planning_chat::pm_chat::to_json(*detail).dump();
  routes(ordered_json::array({route("POST", "/voice/realtime/transcript-turns", 200, thread),
                              route("POST", "/voice/realtime/screen-context-events", 200, thread),
                              route("POST", "/voice/realtime/tool-call-turns", 401,
                                    {{"message", "token Bearer abcdefghijklmnop refused"}})}));
  EXPECT_EQ(call("record_realtime_voice_transcript_turn",
                 {{"pmThreadId", "t"}, {"role", "user"}, {"text", ""}, {"inputMode", "speech"}}),
            written);
  // The snapshot is given in a mixed order and with its image data. The request must carry just
  // mimeType, width, height and byteSize, in that order, and no dataUrl.
  EXPECT_EQ(call("record_realtime_voice_screen_context_event", {{"pmThreadId", "t"},
                                                                {"phase", "snapshot"},
                                                                {"summary", "s"},
                                                                {"snapshot",
                                                                 {{"dataUrl", "data:"},
                                                                  {"byteSize", 123456},
                                                                  {"height", 900},
                                                                  {"width", 1440},
                                                                  {"mimeType", "image/png"}}}}),
            written);
  // A phase without a snapshot is valid, and the member is then sent as null.
  EXPECT_EQ(call("record_realtime_voice_screen_context_event",
                 {{"pmThreadId", "t"}, {"phase", "stopped"}, {"summary", "s"}}),
            written);
  EXPECT_EQ(
      sent("/voice/realtime/transcript-turns"),
      std::vector<std::string>{R"({"pmThreadId":"t","role":"user","text":"","inputMode":"speech",)"
                               R"("voiceSessionId":null,"realtimeItemId":null})"});
  EXPECT_EQ(sent("/voice/realtime/screen-context-events"),
            (std::vector<std::string>{
                R"({"pmThreadId":"t","phase":"snapshot","itemId":null,"sourceLabel":null,)"
                R"("summary":"s","snapshot":{"mimeType":"image/png","width":1440,"height":900,)"
                R"("byteSize":123456},"errorName":null,"voiceSessionId":null})",
                R"({"pmThreadId":"t","phase":"stopped","itemId":null,"sourceLabel":null,)"
                R"("summary":"s","snapshot":null,"errorName":null,"voiceSessionId":null})"}));
  // A snapshot with byteSize missing, one with a negative width, and one with a width of
  // 4294967296, one above the largest unsigned 32-bit value. All are refused while the arguments
  // are read.
  for (const ordered_json& snapshot :
       {ordered_json{{"mimeType", "image/png"}, {"width", 1}, {"height", 1}},
        ordered_json{{"mimeType", "image/png"}, {"width", -1}, {"height", 1}, {"byteSize", 1}},
        ordered_json{
            {"mimeType", "image/png"}, {"width", 4294967296}, {"height", 1}, {"byteSize", 1}}}) {
    EXPECT_TRUE(
        call("record_realtime_voice_screen_context_event",
             {{"pmThreadId", "t"}, {"phase", "p"}, {"summary", "s"}, {"snapshot", snapshot}})
            .starts_with("error: invalid args `snapshot`"))
        << snapshot.dump();
  }
  // The two valid events from before, and none of the refused ones.
  EXPECT_EQ(sent("/voice/realtime/screen-context-events").size(), 2u);

  // The refusal is passed on with its token replaced, and the words on both sides of it are kept.
  EXPECT_EQ(call("record_realtime_voice_tool_call_turn", {{"pmThreadId", "t"}, {"phase", ""}}),
            "error: PM voice tool call could not be saved: token Bearer [redacted bearer token] "
            "refused");
  EXPECT_EQ(sent("/voice/realtime/tool-call-turns"),
            std::vector<std::string>{
                R"({"pmThreadId":"t","phase":"","itemId":null,"callId":null,"toolName":null,)"
                R"("argumentsJson":null,"resultJson":null,"resultSummary":null,)"
                R"("voiceSessionId":null,"userInputItemId":null})"});
}

// Covers the four commands behind a live session: events, start, delegated work and screen
// context.
TEST_F(VoiceCommands, LiveBackendRecordsAreReadStrictlyAndWrittenInTheirShapes) {
  start();
  routes(ordered_json::array(
      {route("POST", "/voice/live/events", 200, {{"accepted", 3}}),
       route("POST", "/voice/live/start", 200, nullptr),
       route("POST", "/voice/live/delegate", 200, {{"status", "completed"}}),
       route("POST", "/voice/live/screen-context", 200, {{"continuationId", "c"}})}));
  // The members are out of order and the times are whole numbers. They are sent with type first
  // and as floating-point values, so 1200 becomes 1200.0 and 4 becomes 4.0. An event with nothing
  // but an unfamiliar type is let through.
  const ordered_json events = {{"voiceSessionId", "v"},
                               {"events",
                                {{{"startMs", 1200},
                                  {"type", "transcript_fragment"},
                                  {"fragmentId", "f"},
                                  {"role", "user"},
                                  {"text", "hi"},
                                  {"endMs", 1300.5},
                                  {"inputMode", "speech"}},
                                 {{"final", true}, {"type", "usage"}, {"seconds", 4}},
                                 {{"type", "anything"}}}}};
  EXPECT_EQ(call("append_live_voice_events", {{"request", events}}), R"({"accepted":3})");
  EXPECT_EQ(
      sent("/voice/live/events"),
      std::vector<std::string>{
          R"({"voiceSessionId":"v","events":[{"type":"transcript_fragment","fragmentId":"f",)"
          R"("role":"user","text":"hi","startMs":1200.0,"endMs":1300.5,"inputMode":"speech"},)"
          R"({"type":"usage","seconds":4.0,"final":true},{"type":"anything"}]})"});
  // A usage event without final is incomplete, and a closing event may not carry an extra member.
  // Neither fits any known event shape, so the whole request is refused.
  for (const ordered_json& odd : {ordered_json{{"type", "usage"}, {"seconds", 4}},
                                  ordered_json{{"type", "closing"}, {"extra", 1}}}) {
    EXPECT_EQ(call("append_live_voice_events",
                   {{"request", {{"voiceSessionId", "v"}, {"events", {odd}}}}}),
              "error: invalid args `request` for command `append_live_voice_events`: data did "
              "not match any variant of untagged enum LiveBackendEvent")
        << odd.dump();
  }

  // A blank conversation id is well-formed as an argument and is refused by the scope check; the
  // unknown member in the next call fails earlier, while the arguments are read.
  EXPECT_EQ(call("start_live_voice_backend",
                 {{"request", {{"voiceSessionId", "v"}, {"pmThreadId", "  "}}}}),
            "error: A voice session and assistant conversation are required.");
  EXPECT_TRUE(call("start_live_voice_backend",
                   {{"request", {{"voiceSessionId", "v"}, {"pmThreadId", "t"}, {"x", 1}}}})
                  .starts_with("error: invalid args `request`"));
  // A session id of 200 characters is accepted, and the null reply is passed on as it is.
  EXPECT_EQ(call("start_live_voice_backend",
                 {{"request", {{"voiceSessionId", std::string(200, 'v')}, {"pmThreadId", "t"}}}}),
            "null");

  EXPECT_EQ(call("delegate_live_voice_work",
                 {{"request", {{"voiceSessionId", "v"}, {"delegationId", "d"}, {"offsetMs", 5}}}}),
            R"({"status":"completed"})");
  // The offset is sent as 5.0, while the screenRevision that was not given becomes null.
  EXPECT_EQ(
      sent("/voice/live/delegate"),
      std::vector<std::string>{
          R"({"voiceSessionId":"v","delegationId":"d","offsetMs":5.0,"screenRevision":null})"});
  // The screen revision must be a whole number, unlike the offsets and times, which may have
  // fractions.
  EXPECT_TRUE(call("delegate_live_voice_work", {{"request",
                                                 {{"voiceSessionId", "v"},
                                                  {"delegationId", "d"},
                                                  {"offsetMs", 5},
                                                  {"screenRevision", 1.5}}}})
                  .starts_with("error: invalid args `request`"));

  // Both the session and the revision are wrong here, and the session is the one reported, so it
  // is checked first.
  EXPECT_EQ(call("update_live_voice_screen_context",
                 {{"request", {{"voiceSessionId", " "}, {"revision", 0u}}}}),
            "error: A valid voice session is required for screen context.");
  // The session is now valid, which lets the check of the revision show: 0 is refused.
  EXPECT_EQ(call("update_live_voice_screen_context",
                 {{"request", {{"voiceSessionId", "v"}, {"revision", 0u}}}}),
            "error: Screen context revision must be positive.");
  EXPECT_EQ(call("update_live_voice_screen_context",
                 {{"request", {{"voiceSessionId", "v"}, {"revision", 2}, {"snapshot", nullptr}}}}),
            R"({"continuationId":"c"})");
  // Holds the last call alone; the two refused ones sent nothing.
  EXPECT_EQ(sent("/voice/live/screen-context"),
            std::vector<std::string>{R"({"voiceSessionId":"v","revision":2,"snapshot":null})"});
}

// Checks the scope limits of closing research, then the wording of a failure that comes from the
// agent service.
TEST_F(VoiceCommands, ResearchCloseChecksItsScopeAndRedactsTheAgentServicesWords) {
  const auto close = [&](std::string session, std::string thread) {
    return call("close_realtime_voice_research",
                {{"request", {{"voiceSessionId", session}, {"pmThreadId", thread}}}});
  };
  EXPECT_EQ(close("v", "t"),
            "error: Voice research could not stop: Sidecar connection is not ready.");
  start();
  routes(ordered_json::array({route("POST", "/voice/realtime/research/close", 200, nullptr)}));
  // 201 characters with its spaces but 199 without them. Its refusal shows that the length is
  // measured before any trimming.
  const std::string padded = " " + std::string(199, 'v') + " ";
  for (const auto& [session, thread] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "t"}, {"v", ""}, {std::string(201, 'v'), "t"}, {padded, "t"}}) {
    EXPECT_EQ(close(session, thread),
              "error: A valid voice session and conversation are required.");
  }
  EXPECT_TRUE(call("close_realtime_voice_research",
                   {{"request", {{"voiceSessionId", "v"}, {"pmThreadId", "t"}, {"x", 1}}}})
                  .starts_with("error: invalid args `request`"));
  // Blanks around a short id are allowed, and the id is sent on untrimmed.
  EXPECT_EQ(close(" v ", "t"), "null");
  // A single entry, so none of the refused calls above reached the agent service.
  EXPECT_EQ(sent("/voice/realtime/research/close"),
            std::vector<std::string>{R"({"voiceSessionId":" v ","pmThreadId":"t"})"});
  routes(ordered_json::array({route("POST", "/voice/realtime/research/close", 500,
                                    {{"message", "key sk-abcdefghijklmnop leaked"}})}));
  // The key-like part of the message is replaced before the message is shown; the words around it
  // stay.
  EXPECT_EQ(close("v", "t"),
            "error: Voice research could not stop: key [redacted openai key] leaked");
}

// Both commands answer with the model alone, read from the agent service's reply and checked
// against the known names.
TEST_F(VoiceCommands, VoicePreferencesAreReadBackIntoTheRecord) {
  EXPECT_EQ(call("get_voice_preferences", ordered_json::object()), kNotReady);
  EXPECT_TRUE(call("save_voice_preferences", {{"model", "gpt-live-1"}}) == kNotReady);
  start();
  // The GET reply has an extra member that must not appear in the answer. The PUT reply names a
  // different model from the one saved below, to show which of the two is returned.
  routes(ordered_json::array(
      {route("GET", "/voice/preferences", 200, {{"model", "gpt-realtime-2.1"}, {"at", "t"}}),
       route("PUT", "/voice/preferences", 200, {{"model", "gpt-live-1"}})}));
  EXPECT_EQ(call("get_voice_preferences", ordered_json::object()),
            R"({"model":"gpt-realtime-2.1"})");
  // The answer is what the agent service says is stored, not an echo of the argument.
  EXPECT_EQ(call("save_voice_preferences", {{"model", "gpt-realtime-2.1"}}),
            R"({"model":"gpt-live-1"})");
  EXPECT_EQ(sent("/voice/preferences").back(), R"({"model":"gpt-realtime-2.1"})");
  // Names must match exactly: neither a different case nor an underscore for a hyphen is accepted.
  for (const char* wrong : {"GPT-LIVE-1", "gpt_live_1"}) {
    EXPECT_TRUE(
        call("save_voice_preferences", {{"model", wrong}})
            .starts_with("error: invalid args `model` for command `save_voice_preferences`"))
        << wrong;
  }
  EXPECT_EQ(sent("/voice/preferences").size(), 2u);  // the GET and the one save

  const std::string unreadable =
      "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
  // An unknown model, a null, a missing member and a member given twice are all unreadable. The
  // last is refused even though both values agree.
  for (const char* raw : {R"({"model":"gpt-4o"})", R"({"model":null})", "{}",
                          R"({"model":"gpt-live-1","model":"gpt-live-1"})"}) {
    // Uses raw in place of body, because a JSON object built in the test could not hold the same
    // member twice.
    routes(ordered_json::array(
        {{{"method", "GET"}, {"path", "/voice/preferences"}, {"status", 200}, {"raw", raw}}}));
    EXPECT_EQ(call("get_voice_preferences", ordered_json::object()), unreadable) << raw;
  }
}

}  // namespace
}  // namespace caldermoss::voice_sessions
