// Project previews through the real application: the page's calls over the window bridge, the
// development agent service answering from a script and writing preview lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

// Runs the application as a child process and checks its project previews from both sides: what
// the page gets over the bridge and what the agent service is asked. A test hands its scripted
// routes to start(), which writes the files, launches the child and connects; calls then go
// through the bridge, while service lines are appended to the events file. The first test stops a
// docker preview while its start request is unanswered. The second writes two invalid lines ahead
// of a valid one and expects the valid one first.
constexpr const char* kProject = "/projects/a%2Fb%20c";

class PreviewsOverTheBridge : public app_harness::AgentServiceTest {
 protected:
  // Must run before a test uses the bridge or the child, since both optionals are empty until
  // then. It stays void because ASSERT_TRUE returns without a value on failure.
  void start(const json& routes) {
    app_harness::write_file_atomically(routes_file(), routes.dump());
    // The events file exists, empty, before the child gets its path, so agent_line() just appends
    // to it.
    test_support::write_file(events_file(), "");
    child.emplace(std::vector<std::string>{},
                  box.env(true, {"DEV_SIDECAR_ROUTES=" + routes_file().string(),
                                 "DEV_SIDECAR_EVENTS=" + events_file().string()}));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge);
  }
  void TearDown() override {
    // The optional is empty when a test ends before start() launched the child. The child is
    // stopped before the base class tears down its part.
    if (child)
      app_harness::stop_cleanly(*child);
    AgentServiceTest::TearDown();
  }

  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  // The temporary stream is closed at the end of the statement, so the line and its newline are
  // written out before this returns.
  void agent_line(const std::string& line) {
    std::ofstream(events_file(), std::ios::app) << line << "\n";
  }
  // The preview requests the agent service received, as "METHOD path", oldest first.
  std::vector<std::string> preview_requests() {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      const std::string path = r.value("path", "");
      if (path.starts_with("/projects/"))
        out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  // Gives the body of the first matching request. A body kept as a string is parsed and any other
  // is returned as it is, so callers can compare JSON with JSON. Without a match the result is
  // null.
  json body_of(const std::string& method, const std::string& path) {
    for (const auto& r : box.requests()) {
      if (r.value("method", "") == method && r.value("path", "") == path)
        return r["body"].is_string() ? json::parse(r["body"].get<std::string>()) : r["body"];
    }
    return nullptr;
  }
  // Holds eight members; a test that needs more adds them to its copy.
  static json record(std::string status) {
    return {{"runtimeKind", "docker"},       {"previewId", "web"},
            {"projectId", "a/b c"},          {"status", std::move(status)},
            {"setupStatus", "not_required"}, {"refreshStatus", "not_running"},
            {"dependsOn", json::array()},    {"logs", json::array()}};
  }

  // Members are destroyed in reverse order, so the sandbox, whose root holds both files, outlives
  // the bridge and the child.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(PreviewsOverTheBridge, ADockerStartStoppedWhileItIsSentIsWithdrawn) {
  // The project id "a/b c" is one path segment here: its slash is written %2F and its space %20.
  const std::string path = std::string(kProject) + "/previews/web";
  json slow_start = test_support::scripted_route("POST", path, 200, record("starting"));
  // The two-second delay keeps the POST unanswered long enough for the stop to overtake it.
  slow_start["delayMs"] = 2000;
  start(json::array({test_support::scripted_route(
                         "GET", path + "?prepareStart=true", 200,
                         {{"target", record("idle")}, {"configurations", {{"compose", "v2"}}}}),
                     slow_start,
                     test_support::scripted_route("DELETE", path, 200, record("stopped"))}));

  // send_call lets the test go on while the start is pending; the answer is collected further
  // down.
  bridge->send_call("start_project_preview",
                    {{"projectId", "a/b c"}, {"previewId", "web"}, {"forceSetup", false}});
  // Stopping before the POST has reached the service would test another case, so the test waits
  // until that request is recorded.
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::ranges::count(preview_requests(), "POST " + path) == 1; }));
  const json stopped =
      bridge->call("stop_project_preview", {{"projectId", "a/b c"}, {"previewId", "web"}});
  ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
  EXPECT_EQ(stopped["result"]["status"], "stopped");

  // The start was the call before the stop.
  const auto answers = bridge->wait_answers();
  ASSERT_GE(answers.size(), 2u);
  // The list may also hold answers to earlier calls, so it is read from its end: the last is the
  // stop's, the one before it the start's.
  const json& started = std::prev(answers.end(), 2)->second;
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  // The service's POST answer says "starting", yet the page is told "stopped", because the stop
  // came in between.
  EXPECT_EQ(started["result"]["status"], "stopped");

  // The comparison is exact in order and number: one stop call and one withdrawn start leave two
  // DELETEs after the POST.
  EXPECT_EQ(preview_requests(),
            (std::vector<std::string>{"GET " + path + "?prepareStart=true", "POST " + path,
                                      "DELETE " + path, "DELETE " + path}));
  // The "configurations" of the GET answer come back in the POST body. Comparing parsed JSON
  // leaves member order out of it.
  EXPECT_EQ(body_of("POST", path),
            json::parse(R"({"configurations":{"compose":"v2"},"forceSetup":false,
                "previewId":"web","projectEnv":{},"savedOnly":false})"));
}

TEST_F(PreviewsOverTheBridge, APreviewLineReachesThePageWholeAndAnInvalidOneNotAtAll) {
  start(json::array());
  json phone_record = record("ready");
  // Every member present, so the page's copy equals it exactly.
  const json platform = {{"support", "supported"},
                         {"expoGo", "fresh"},
                         {"testApp",
                          {{"setupAvailability", nullptr},
                           {"recipe", "missing"},
                           {"profile", nullptr},
                           {"build", nullptr},
                           {"job", nullptr},
                           {"buildPage", nullptr},
                           {"compatibility", "unchecked"}}},
                         {"urls", {{"test_app", nullptr}, {"expo_go", "exp://10.0.0.2:8081"}}}};
  phone_record["phone"] = {
      {"connection", "tunnel"},     {"link", "ready"},
      {"expoSdkVersion", "52.0.0"}, {"expoCliVersion", nullptr},
      {"sourceRevision", nullptr},  {"platforms", {{"ios", platform}, {"android", platform}}},
      {"accountConfigured", true},  {"issue", nullptr},
      {"notices", {"link_changed"}}};
  phone_record["url"] = "http://127.0.0.1:8081/";
  phone_record["port"] = 8081;
  const json line = {{"type", "project.preview.event"},
                     {"eventType", "preview.status"},
                     {"projectId", "a/b c"},
                     {"previewId", "web"},
                     {"record", phone_record},
                     {"extra", true},
                     {"createdAt", "2026-12-27T18:00:00.000Z"}};
  // Both bad lines are copies of the good one with a single defect in the record, and with their
  // own previewId so that an event from either could be told apart.
  json invalid = line;
  invalid["previewId"] = "broken";
  invalid["record"].erase("logs");
  json invalid_phone = line;
  invalid_phone["previewId"] = "broken-phone";
  // The list has the same shape as in the valid line; just the notice's value differs.
  invalid_phone["record"]["phone"]["notices"] = {"link_lost"};
  // The invalid lines go first. If either produced an event, it would arrive before the valid one
  // and fail the previewId check.
  agent_line(invalid.dump());
  agent_line(invalid_phone.dump());
  agent_line(line.dump());

  // The predicate accepts whatever comes first; filtering for "web" here would hide an event from
  // an invalid line.
  auto event =
      bridge->wait_event("caldermoss://project-preview-event", [](const json&) { return true; });
  ASSERT_TRUE(event.has_value());
  // The first event is the valid line's: the invalid ones gave none.
  EXPECT_EQ((*event)["previewId"], "web");
  // The line has seven members and the event six. The count is taken before "log" is read, because
  // operator[] on a mutable json object adds a missing member as null.
  EXPECT_EQ(event->size(), 6u);
  EXPECT_FALSE(event->contains("extra"));
  // The event's "type" carries the line's "eventType", not its "project.preview.event".
  EXPECT_EQ((*event)["type"], "preview.status");
  EXPECT_TRUE((*event)["log"].is_null());
  EXPECT_EQ((*event)["record"]["phone"], phone_record["phone"]);
  // The record was sent with 11 members, the eight from record() plus phone, url and port, so at
  // least 16 of the 27 were filled in on the way.
  EXPECT_EQ((*event)["record"].size(), 27u);
  EXPECT_EQ((*event)["record"]["runtimeKind"], "docker");
  EXPECT_EQ((*event)["createdAt"], "2026-12-27T18:00:00.000Z");
}

}  // namespace
}  // namespace caldermoss
