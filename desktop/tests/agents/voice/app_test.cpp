// The voice sessions through the real `app`: the key saved through the page, OpenAI faked over
// HTTPS by the endpoint override, the agent service's answers scripted and its lines followed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using VoiceInApp = AgentServiceTest;

// Runs both kinds of voice session and one control line through a single process, then searches
// everything that process wrote for the key.
TEST_F(VoiceInApp, SessionsReachThePageWithoutTheKeyAndControlLinesArriveAsEvents) {
  const std::string key = std::string("sk") + "-voice-app-key-0123456789";
  test_support::HttpsFixture openai;
  openai.reply("POST", "/v1/realtime/client_secrets", 200,
               R"({"value":"ek_app","expires_at":1700000000})");
  openai.reply("POST", "/v1/live/sessions", 200,
               R"({"session":{"id":"sess_app"},"transport":{"sdp":"v=0 answer"}})");
  Sandbox box;
  // Sends OpenAI traffic to the local fixture and names the fixture's certificate authority, which
  // the client needs to accept its HTTPS certificate.
  const auto endpoints = box.root() / "endpoints.json";
  test_support::write_file(
      endpoints, json{{"openai", openai.base_url()}, {"caFile", openai.ca_file().string()}}.dump());
  // One reply serves both sessions: the realtime one and the live one ask the same path for their
  // instructions. There is no metadata here, so neither answer below carries a voiceMemoryState.
  const json texts = {{"instructions", "Plan."},
                      {"liveInstructions", "Plan aloud."},
                      {"liveGreeting", {{"languageCode", "en"}, {"purpose", "resume"}}}};
  const auto routes = box.root() / "routes.json";
  test_support::write_file(routes, json::array({{{"method", "POST"},
                                                 {"path", "/voice/realtime/session-instructions"},
                                                 {"status", 200},
                                                 {"body", texts}},
                                                {{"method", "GET"},
                                                 {"path", "/voice/preferences"},
                                                 {"status", 200},
                                                 {"body", {{"model", "gpt-live-1"}}}}})
                                       .dump());
  const auto events = box.root() / "events.jsonl";
  // The events file exists, still empty, before the child is given its path; the control line is
  // appended later.
  test_support::write_file(events, "");
  // The child receives file paths through its environment, so the files must be written before it
  // is launched.
  Child child({}, box.env(true, {"CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + endpoints.string(),
                                 "DEV_SIDECAR_ROUTES=" + routes.string(),
                                 "DEV_SIDECAR_EVENTS=" + events.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Without this wait the first commands could run before the agent service is connected and fail
  // for that reason alone.
  wait_healthy(*bridge);

  json saved = bridge->call("save_provider_api_key", {{"provider", "openai"}, {"apiKey", key}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();

  // Taken as a raw line because the order of the members is part of what is compared. The text
  // before "ok" is cut off, and the last two braces close the result and the surrounding message.
  const std::string realtime = bridge->call_line("create_realtime_voice_session", json::object());
  EXPECT_EQ(realtime.substr(realtime.find(R"("ok":)")),
            R"("ok":true,"result":{"value":"ek_app","expiresAt":1700000000,)"
            R"("model":"gpt-realtime-2.1","voice":"marin","tools":[],"conversationItems":[],)"
            R"("greetingResponse":null}})");
  json live = bridge->call(
      "create_live_voice_session",
      {{"request", {{"pmThreadId", "t"}, {"voiceSessionId", "v"}}}, {"offerSdp", "v=0 offer"}});
  ASSERT_EQ(live["ok"], true) << live.dump();
  // Compared as parsed JSON, so order doesn't matter here, but an extra member such as a greeting
  // would fail. The "resume" greeting comes out as greet false.
  EXPECT_EQ(live["result"], (json{{"usingBackup", false},
                                  {"sessionId", "sess_app"},
                                  {"sdp", "v=0 answer"},
                                  {"greet", false}}));
  // One request for each session; saving the key made no request to the fixture.
  ASSERT_EQ(openai.requests().size(), 2u);
  for (const auto& request : openai.requests())
    EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer " + key);

  // Leaves out pmThreadId on purpose; the event must still carry that member, as null.
  const std::string control =
      R"({"type":"voice.screen_share_control","requestId":"r1","enabled":true,)"
      R"("voiceSessionId":"v","source":"pm_voice_tool","createdAt":"2026-01-01T00:00:00Z"})";
  // The temporary stream closes at the end of the statement, which flushes the complete line to
  // the file the child follows.
  std::ofstream(events, std::ios::app) << control << "\n";
  auto event = bridge->wait_event("caldermoss://voice-screen-share-control",
                                  [](const json&) { return true; });
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["pmThreadId"], nullptr);
  EXPECT_EQ((*event)["requestId"], "r1");
  // nlohmann::json sorts members by key, so their order can be checked only on the raw lines.
  for (const auto& line : bridge->lines()) {
    if (line.find("caldermoss://voice-screen-share-control") != std::string::npos) {
      EXPECT_EQ(member_order(line, "/payload"),
                (std::vector<std::string>{"type", "requestId", "enabled", "voiceSessionId",
                                          "pmThreadId", "source", "createdAt"}));
    }
  }

  // The child is stopped first, so the searches below also cover what it writes while shutting
  // down.
  stop_cleanly(child);
  EXPECT_EQ(child.stderr_text().find(key), std::string::npos) << "the key reached stderr";
  for (const auto& line : bridge->lines())
    EXPECT_EQ(line.find(key), std::string::npos) << "the key reached the page";
  // Searches the whole sandbox folder, including the endpoint, route and event files written
  // above.
  EXPECT_TRUE(files_holding(box.root(), key).empty()) << "the key reached a file";
}

}  // namespace
}  // namespace caldermoss::app_harness
