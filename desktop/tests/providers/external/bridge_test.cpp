// Agent runs, availability and the cost export seen from the page: the real `app` with the
// development agent service, driven over the headless window bridge.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "repeat_shapes.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using AgentRunsOnThePage = AgentServiceTest;

// The members are initialised in the order they are declared, not in the order of the initialiser
// list. `box` must come first because `child` takes its environment from it, and `bridge` needs
// both the socket path and the child. Moving a declaration would use a member before it is built.
struct RunningApp {
  explicit RunningApp(const std::vector<std::string>& extra)
      : child({}, box.env(true, extra)), bridge(Bridge::connect(box.socket(), child)) {
    // A constructor cannot use ASSERT, so a failed connect leaves `bridge` empty, and each test
    // checks it before anything else.
    if (bridge)
      wait_healthy(*bridge);
  }
  Sandbox box;
  Child child;
  std::optional<Bridge> bridge;
};

TEST_F(AgentRunsOnThePage, RunEventsAndAvailabilityChangesReachThePage) {
  test_support::TempDir dir;
  const std::filesystem::path events = dir / "events.jsonl";
  // Creates the file empty, so the path handed to the app already exists when it starts.
  std::ofstream(events).close();
  RunningApp app({"DEV_SIDECAR_EVENTS=" + events.string()});
  ASSERT_TRUE(app.bridge.has_value()) << app.child.stderr_text();
  {
    // The inner scope closes the stream, so all the lines are flushed to the file before the test
    // begins to wait.
    std::ofstream out(events, std::ios::app);
    // An incident with version 0 breaks the rule: that line gives no event.
    out << R"({"type":"provider.availability.changed","incidents":[{"id":"i1","version":0,)"
        << R"("provider":"codex_cli","kind":"usage_limit",)"
        << R"("message":"The provider's usage limit has been reached.",)"
        << R"("observedAt":"2026-12-27T10:00:00Z"}]})" << '\n';
    // This one keeps the rule with an empty incident list, and is the only availability line that
    // may reach the page.
    out << R"({"type":"provider.availability.changed","incidents":[],"checkFinished":"codex_cli"})"
        << '\n';
    // Written last on purpose: lines are routed in order, so once this event arrives both
    // availability lines have been handled and the count below is final.
    out << R"({"type":"agent.provider.event","id":"e1","runId":"r1","provider":"codex_cli",)"
        << R"("eventType":"run.started","sequence":0,"createdAt":"t","metadata":{}})" << '\n';
  }
  // The whole line is compared as text, so member order counts. The service's `eventType` becomes
  // `type`, and the absent `message`, `data` and `activity` are written as null.
  EXPECT_TRUE(app.bridge->wait_event_line(
      R"({"event":"caldermoss://agent-provider-event","payload":{"id":"e1","runId":"r1",)"
      R"("provider":"codex_cli","type":"run.started","sequence":0,"message":null,"data":null,)"
      R"("createdAt":"t","metadata":{},"activity":null}})"));
  int availability = 0;
  for (const auto& event : app.bridge->events()) {
    if (event["event"] == "caldermoss://provider-availability-changed") {
      ++availability;
      // Both sides are parsed JSON here, so member order does not matter. The service's own `type`
      // member must not appear in the payload.
      EXPECT_EQ(event["payload"], json::parse(R"({"incidents":[],"checkFinished":"codex_cli"})"));
    }
  }
  EXPECT_EQ(availability, 1);
  stop_cleanly(app.child);
}

TEST_F(AgentRunsOnThePage, ARunEventWithARepeatInsideAFreeValueReachesThePage) {
  test_support::TempDir dir;
  const std::filesystem::path events = dir / "events.jsonl";
  std::ofstream(events).close();
  RunningApp app({"DEV_SIDECAR_EVENTS=" + events.string()});
  ASSERT_TRUE(app.bridge.has_value()) << app.child.stderr_text();
  // The line of event `id`, its free values given as raw text, `extra` (members, each followed
  // by a comma) after its type.
  const auto line = [](const std::string& id, const std::string& metadata,
                       const std::string& activity, const std::string& extra = "") {
    // `extra` stands before the regular members, so naming one of them there makes a repeat:
    // `"id":"lost1",` gives `"id":"lost1","id":"lost1"`.
    return R"({"type":"agent.provider.event",)" + extra + R"("id":")" + id +
           R"(","runId":"r1","provider":"codex_cli","eventType":"run.output","sequence":1,)"
           R"("createdAt":"t","metadata":)" +
           metadata + R"(,"activity":)" + activity + "}";
  };
  const auto page = [](const std::string& id, const std::string& metadata,
                       const std::string& activity) {
    return R"({"event":"caldermoss://agent-provider-event","payload":{"id":")" + id +
           R"(","runId":"r1","provider":"codex_cli","type":"run.output","sequence":1,)"
           R"("message":null,"data":null,"createdAt":"t","metadata":)" +
           metadata + R"(,"activity":)" + activity + "}}";
  };
  std::vector<std::string> expected;
  {
    std::ofstream out(events, std::ios::app);
    // A member of the line given twice loses the line, whatever comes after it.
    out << line("lost1", "{}", "null", R"("id":"lost1",)") << '\n';
    // The second `metadata` is a plain `{}`, so the line is lost for the repeated member itself
    // and not for the repeat inside the first value.
    out << line("lost2", "{}", "null", R"("metadata":{"x":1,"x":0},)") << '\n';
    // `later` is unknown to the line and its repeats alone would be harmless. They must not hide
    // that `sequence` was given twice.
    out << line("lost3", "{}", "null", R"("sequence":1,"later":{"y":1,"y":2},"later":0,)") << '\n';
    // Each shape is used for both free members. The first one sends `{"x":1,"x":0}` twice in one
    // line, and the page must see `{"x":0}` in both places.
    for (std::size_t i = 0; i < external_agent_provider::testing::kRepeatShapes.size(); ++i) {
      const auto& shape = external_agent_provider::testing::kRepeatShapes[i];
      const std::string id = "e" + std::to_string(i);
      out << line(id, shape.text, shape.text) << '\n';
      expected.push_back(page(id, shape.written, shape.written));
    }
    // A member that the line does not name keeps its last value, and is dropped.
    out << line("skipped", "null", "null", R"("note":1,"note":{"k":1,"k":2},)") << '\n';
    // The same event without `note`, and with both free values still null.
    expected.push_back(page("skipped", "null", "null"));
  }
  for (const auto& event : expected)
    EXPECT_TRUE(app.bridge->wait_event_line(event));
  // Lines are routed in the order written, so the lost ones were dealt with before the others.
  int delivered = 0;
  // Each comparison adds 0 or 1. The total must be 8: seven shapes and the skipped member, with
  // none of the three lost lines.
  for (const auto& event : app.bridge->events())
    delivered += event["event"] == "caldermoss://agent-provider-event";
  EXPECT_EQ(delivered, static_cast<int>(expected.size()));
  stop_cleanly(app.child);
}

TEST_F(AgentRunsOnThePage, TheCostExportSavesWhereTheDialogAnswersAndNeverReplaces) {
  test_support::TempDir dir;
  const std::filesystem::path target = dir / "costs.csv";
  const std::filesystem::path answers = dir / "dialogs.json";
  // Two answers with the same path, one for each export below, so that the second export meets the
  // file that the first one saved.
  write_file_atomically(answers, json::array({{target.string()}, {target.string()}}).dump());
  RunningApp app({"CALDERMOSS_TEST_DIALOG_ANSWERS=" + answers.string()});
  ASSERT_TRUE(app.bridge.has_value()) << app.child.stderr_text();
  const std::string saved_line =
      app.bridge->call_line("export_cost_report", {{"query", json::object()}});
  EXPECT_NE(saved_line.find(R"("ok":true,"result":true)"), std::string::npos) << saved_line;
  std::ifstream in(target, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // There are no costs to report, so only the heading row is written. The file is read in binary
  // mode so that the CRLF ending is compared as it stands.
  EXPECT_EQ(bytes.str(), "Project,Task,Agent,Provider,Model,Cost\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask also keeps the setuid, setgid and sticky bits, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string again =
      app.bridge->call_line("export_cost_report", {{"query", json::object()}});
  EXPECT_NE(again.find(R"("error":"A file with that name already exists. Choose a new filename.")"),
            std::string::npos)
      << again;
  // Listing the directory shows that neither the save nor the refused export left a temporary file
  // behind. Directory order is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"costs.csv", "dialogs.json"}));
  stop_cleanly(app.child);
}

}  // namespace
}  // namespace caldermoss::app_harness
