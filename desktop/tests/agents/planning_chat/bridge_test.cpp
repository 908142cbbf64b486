// The chat through the real `app` over the headless window bridge, with the development agent
// service answering as scripted and writing the chat's event lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// This has no providerSessionId, yet the page's result below contains one set to null, so the app
// fills in missing fields and does not pass the text through.
constexpr const char* kDetail =
    R"({"threadId":"a/b","title":"Plan","provider":"codex_cli","status":"active",)"
    R"("turnCount":0,"createdAt":"c","updatedAt":"u","turns":[]})";

// The event differs from what the page gets: eventType arrives as type, delegation is dropped and
// absent fields become null. The metadata lists b before a to show that its order is kept.
constexpr const char* kEvent =
    R"({"type":"pm.chat.event","id":"e2","threadId":"a/b","provider":"codex_cli",)"
    R"("eventType":"turn.completed","sequence":3,"createdAt":"t","metadata":{"b":1,"a":2},)"
    R"("delegation":{"x":1}})";

class ChatOverTheBridge : public AgentServiceTest {
 protected:
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  // Requests outside /pm-chat are skipped, so other traffic to the service doesn't disturb the
  // comparison. A request without a body ends in a space, as the expected GET does.
  std::vector<std::string> chat_requests() const {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      if (r.contains("path") && r["path"].get<std::string>().starts_with("/pm-chat"))
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                      r.value("body", std::string()));
    }
    return out;
  }

  Sandbox box;
};

TEST_F(ChatOverTheBridge, ThreadReadsTurnsAPickedFolderAndEventLinesReachThePageAsFixed) {
  // The thread id a/b is written a%2Fb in each path, which keeps its slash from splitting the
  // segment. A read without a cursor is expected to ask for beforeSequence=0.
  const std::filesystem::path routes = box.root() / "routes.json";
  const auto route = [](const char* method, const char* path, const char* raw) {
    return json{{"method", method}, {"path", path}, {"status", 200}, {"raw", raw}};
  };
  write_file_atomically(
      routes, json::array({route("GET", "/pm-chat/threads/a%2Fb?beforeSequence=0", kDetail),
                           route("POST", "/pm-chat/threads/a%2Fb/codex-turn", kDetail),
                           route("POST", "/pm-chat/threads/a%2Fb/command-access",
                                 R"({"mode":"full","folders":[]})")})
                  .dump());
  // The system's folder picker answers with a file URL.
  const std::filesystem::path answers = box.root() / "dialogs.json";
  write_file_atomically(answers, R"([["file:///home/u/a%20b"]])");
  // The events file exists, empty, before the app starts, and lines are appended to it later.
  std::ofstream(events_file()).close();
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string(),
                                 "DEV_SIDECAR_EVENTS=" + events_file().string(),
                                 "CALDERMOSS_TEST_DIALOG_ANSWERS=" + answers.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  // The raw reply line is used here, not parsed JSON, because the order of the members is part of
  // what is checked.
  const std::string read = bridge->call_line("get_pm_chat_thread", {{"threadId", "a/b"}});
  EXPECT_NE(
      read.find(R"("ok":true,"result":{"threadId":"a/b","title":"Plan","provider":"codex_cli",)"
                R"("providerSessionId":null,)"),
      std::string::npos)
      << read;
  // A cursor and the full history exclude each other. The request list below has no entry for this
  // call, so it is refused before the service is asked.
  const json conflict = bridge->call(
      "get_pm_chat_thread", {{"threadId", "a/b"}, {"beforeSequence", 4}, {"fullHistory", true}});
  EXPECT_EQ(conflict["error"], "Choose a message, a page cursor, or the full conversation.");
  const json sent =
      bridge->call("send_pm_chat_codex_turn", {{"threadId", "a/b"}, {"body", "Plan the launch"}});
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  const std::string access =
      bridge->call_line("manage_pm_chat_command_access",
                        {{"threadId", "a/b"}, {"action", {{"action", "choose_folder"}}}});
  EXPECT_NE(access.find(R"("ok":true,"result":{"mode":"full","folders":[]})"), std::string::npos)
      << access;
  EXPECT_EQ(
      chat_requests(),
      (std::vector<std::string>{
          "GET /pm-chat/threads/a%2Fb?beforeSequence=0 ",
          R"(POST /pm-chat/threads/a%2Fb/codex-turn {"body":"Plan the launch","attachmentIds":[],"submissionId":null})",
          R"(POST /pm-chat/threads/a%2Fb/command-access {"action":"choose_folder","folderPath":"/home/u/a b"})",
      }));

  {
    // The block closes the stream at its end, which flushes both lines before the wait begins.
    std::ofstream out(events_file(), std::ios::app);
    std::string automatic = kEvent;
    // The lengths 9 and 11 cover exactly the quoted text being replaced. The first line becomes
    // event e1 with the provider "automatic", which must not reach the page, and the second is the
    // unchanged e2.
    automatic.replace(automatic.find(R"("id":"e2")"), 9, R"("id":"e1")");
    automatic.replace(automatic.find(R"("codex_cli")"), 11, R"("automatic")");
    out << automatic << '\n' << kEvent << '\n';
  }
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://pm-chat-event","payload":{"id":"e2","threadId":"a/b",)"
      R"("provider":"codex_cli","type":"turn.completed","sequence":3,"message":null,"data":null,)"
      R"("turn":null,"activity":null,"createdAt":"t","metadata":{"b":1,"a":2}}})"));
  // Lines are delivered in order, so the refused one would have come first.
  int chat_events = 0;
  // Waiting for e2 alone wouldn't reveal a delivered e1, so all chat events received so far are
  // counted and must come to one.
  for (const auto& event : bridge->events())
    chat_events += event["event"] == "caldermoss://pm-chat-event";
  EXPECT_EQ(chat_events, 1);
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
