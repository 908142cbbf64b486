// Agent activity seen from the page: the real `app` with the development agent service, driven
// over the headless window bridge.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using AgentActivity = AgentServiceTest;

// An app up and healthy with its agent service, which inherits `extra`.
struct RunningApp {
  // Members are built in the order they are declared: box first, since child needs its environment
  // and bridge needs its socket and the running child. Reordering the declarations would use them
  // before they exist. On the way out the bridge goes first and the box last.
  explicit RunningApp(const std::vector<std::string>& extra)
      : child({}, box.env(true, extra)), bridge(Bridge::connect(box.socket(), child)) {
    // A failed connection leaves bridge empty instead of failing here. Tests must assert on it
    // before use, and can then print the child's stderr.
    if (bridge)
      wait_healthy(*bridge);
  }
  Sandbox box;
  Child child;
  std::optional<Bridge> bridge;
};

// The activity paths the agent service was asked for; the application's own start-up requests
// (health, pending task environments) are left out.
std::vector<std::string> asked(const Sandbox& box) {
  // Paths keep their query and the order of the requests, which lets tests compare the whole list.
  std::vector<std::string> out;
  for (const auto& r : box.requests()) {
    // Records without a path are skipped, since r["path"] below needs the member to be there.
    if (!r.contains("path"))
      continue;
    const std::string path = r["path"].get<std::string>();
    if (path.starts_with("/agent-activity") || path.starts_with("/activity"))
      out.push_back(path);
  }
  return out;
}

// One command whose path the agent service answers with a scripted body.
struct Scripted {
  std::string command;
  json args;
  // The path as the agent service receives it, query included. It scripts the route and is also
  // what the request list is compared with.
  std::string path;
  // Raw text rather than a json value, since a json object cannot hold the same member twice and
  // the cases depend on that.
  std::string body;
  // The page's result, or nothing when the reply is refused.
  std::optional<std::string> result;
};

// Calls each case's command on an app whose agent service answers as scripted, and checks what
// the page gets and that each path was asked for once.
void expect_replies(const std::vector<Scripted>& cases) {
  // The one text expected for every refused reply, whichever command was called.
  const std::string unreadable =
      "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
  json scripted = json::array();
  // Every answer has status 200, so a refusal can come only from the body.
  for (const auto& c : cases)
    scripted.push_back({{"method", "GET"}, {"path", c.path}, {"status", 200}, {"raw", c.body}});
  test_support::TempDir dir;
  const std::filesystem::path routes = dir / "routes.json";
  // The file is written before the app is started with its path. dir is declared before app, so
  // the file also outlives the process that uses it.
  write_file_atomically(routes, scripted.dump());
  RunningApp app({"DEV_SIDECAR_ROUTES=" + routes.string()});
  ASSERT_TRUE(app.bridge.has_value()) << app.child.stderr_text();

  for (const auto& c : cases) {
    // The raw line is compared, not parsed JSON, so the order of members in the result counts too.
    // Matching the end of the line leaves its beginning open. For the result
    // {"activitiesByParentId":{}} the line must end in
    // "ok":true,"result":{"activitiesByParentId":{}}}.
    const std::string line = app.bridge->call_line(c.command, c.args);
    if (c.result)
      EXPECT_TRUE(line.ends_with(R"("ok":true,"result":)" + *c.result + "}")) << c.body << line;
    else
      EXPECT_TRUE(line.ends_with(R"("ok":false,"error":")" + unreadable + "\"}")) << c.body << line;
  }
  std::vector<std::string> paths;
  for (const auto& c : cases)
    paths.push_back(c.path);
  // Comparing whole lists pins order and number: a retry after a refused reply, or a second
  // request for one command, would make the lists differ.
  EXPECT_EQ(asked(app.box), paths);
  stop_cleanly(app.child);
}

TEST_F(AgentActivity, ALiveLineReachesThePageWithTheSessionsExactMembers) {
  test_support::TempDir dir;
  const std::filesystem::path events = dir / "events.jsonl";
  // Creates the file empty, so that it exists when the app starts and both lines arrive while the
  // app is running.
  std::ofstream(events).close();
  RunningApp app({"DEV_SIDECAR_EVENTS=" + events.string()});
  ASSERT_TRUE(app.bridge.has_value()) << app.child.stderr_text();
  auto& bridge = app.bridge;
  {
    // The stream lives in a block of its own: closing it at the end flushes both lines to the
    // file. Left open, they could sit in its buffer while the test waits for the event.
    std::ofstream out(events, std::ios::app);
    // A status spelled with one l is no status of a session: the whole line is dropped.
    out << R"({"type":"agent.activity.event","session":{"id":"gone","sourceType":"task_run",)"
        << R"("sourceId":"r0","status":"canceled","updatedAt":"t0"}})" << '\n';
    // The session's members are shuffled, and the outer updatedAt and extra do not belong to it.
    // The event expected below has the members in fixed order, null for the missing ones, and "t1"
    // from the session rather than "ignored".
    out << R"({"updatedAt":"ignored","type":"agent.activity.event","extra":true,)"
        << R"("session":{"updatedAt":"t1","status":"running","sourceId":"r1",)"
        << R"("sourceType":"task_run","id":"s1"}})" << '\n';
  }
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://agent-activity-event","payload":{"session":{"id":"s1",)"
      R"("projectId":null,"sourceType":"task_run","sourceId":"r1","parentId":null,)"
      R"("status":"running","current":null,"startedAt":null,"endedAt":null,"updatedAt":"t1"},)"
      R"("item":null}})"));
  // Lines are routed in the order written, so the first was dealt with before the second.
  int activity_events = 0;
  // The comparison adds 1 for a match and 0 otherwise. Counting makes sense only after the wait
  // above, when the second line has come through.
  for (const auto& event : bridge->events())
    activity_events += event["event"] == "caldermoss://agent-activity-event";
  EXPECT_EQ(activity_events, 1);
  stop_cleanly(app.child);
}

TEST_F(AgentActivity, CommandsSendTheirPathsAndRefuseBadReferencesWithoutARequest) {
  test_support::TempDir dir;
  const std::filesystem::path routes = dir / "routes.json";
  // The route spells out the encoding under test: the session id "s 1" must arrive as s%201, with
  // view, limit and beforeSequence in this order.
  write_file_atomically(
      routes,
      R"([{"method":"GET","path":"/agent-activity/sessions/s%201?view=curated&limit=40&beforeSequence=120",)"
      R"("status":200,"body":{"session":{"id":"s 1","sourceType":"pm_chat","sourceId":"c",)"
      R"("status":"succeeded","updatedAt":"t"},"items":[],"hasEarlierItems":true,"nextCursor":80}}])");
  RunningApp app({"DEV_SIDECAR_ROUTES=" + routes.string()});
  ASSERT_TRUE(app.bridge.has_value()) << app.child.stderr_text();
  auto& bridge = app.bridge;
  const Sandbox& box = app.box;

  const std::string page = bridge->call_line(
      "get_agent_activity_session",
      {{"sessionId", "s 1"}, {"view", "curated"}, {"limit", 40}, {"beforeSequence", 120}});
  // The scripted session leaves out projectId, parentId, current, startedAt and endedAt, and the
  // page still gets each of them as null.
  EXPECT_TRUE(page.ends_with(
      R"("ok":true,"result":{"session":{"id":"s 1","projectId":null,"sourceType":"pm_chat",)"
      R"("sourceId":"c","parentId":null,"status":"succeeded","current":null,"startedAt":null,)"
      R"("endedAt":null,"updatedAt":"t"},"items":[],"hasEarlierItems":true,"nextCursor":80}})"))
      << page;
  EXPECT_EQ(asked(box),
            (std::vector<std::string>{
                "/agent-activity/sessions/s%201?view=curated&limit=40&beforeSequence=120"}));

  // View names are matched with case: "curated" went through above, "Curated" is refused.
  json view =
      bridge->call("get_agent_activity_session", {{"sessionId", "s1"}, {"view", "Curated"}});
  EXPECT_EQ(view["ok"], false);
  EXPECT_EQ(view["error"], "Unsupported activity view");
  // The remaining arguments have the same form as in the calls that succeed, so the refusal is
  // down to the run id "..".
  json image = bridge->call(
      "get_task_activity_image",
      {{"runId", ".."}, {"kind", "viewed"}, {"sourceId", "img-1"}, {"variant", "thumbnail"}});
  EXPECT_EQ(image["ok"], false);
  EXPECT_EQ(image["error"], "Invalid activity image reference.");
  // The one path is that of the first call. This must be checked before the calls below, which do
  // send requests.
  EXPECT_EQ(asked(box).size(), 1u) << "the refused calls sent nothing";

  // Unscripted, the development agent service answers as a quiet one would.
  const std::string latest = bridge->call_line("get_latest_agent_activity",
                                               {{"sourceType", "task_run"}, {"parentId", "p"}});
  // Having no activity is a success with a null result, not an error.
  EXPECT_TRUE(latest.ends_with(R"("ok":true,"result":null})")) << latest;
  json thumbnail = bridge->call(
      "get_task_activity_image",
      {{"runId", "r1"}, {"kind", "generated"}, {"sourceId", "img-1"}, {"variant", "thumbnail"}});
  // A missing image is likewise an ordinary result, with a status and a reason, which the page can
  // tell from a failed call.
  EXPECT_EQ(thumbnail["result"], json({{"status", "unavailable"},
                                       {"sourceId", "img-1"},
                                       {"variant", "thumbnail"},
                                       {"reason", "reference_missing"}}));
  stop_cleanly(app.child);
}

TEST_F(AgentActivity, ImageRepliesRefuseOnlyTheirOwnFieldsGivenTwice) {
  // Shared by the replies and the expected result of the activity image cases. It begins without a
  // brace, so each case can put members of its own in front.
  const std::string ready =
      R"("sourceId":"img-1","variant":"thumbnail","mimeType":"image/png","width":1,"height":1,)"
      R"("contentBase64":"QQ==")";
  // The first three cases repeat members the image record does not have, at the top or inside a
  // nested object, and the extras are dropped. The last three repeat one of its own and are
  // refused, even though both copies hold the same value. In the last case the second width comes
  // from ready, which already has "width":1.
  expect_replies({
      {"get_task_artifact_image",
       {{"runId", "r1"}, {"artifactId", "a1"}},
       "/agent-activity/runs/r1/artifact-images/a1",
       R"({"artifactId":"a1","x":1,"x":2,"mimeType":"image/png","contentBase64":""})",
       R"({"artifactId":"a1","mimeType":"image/png","contentBase64":""})"},
      {"get_browser_qa_screenshot",
       {{"runId", "r1"}, {"artifactId", "s1"}},
       "/agent-activity/runs/r1/browser-qa-screenshots/s1",
       R"({"artifactId":"s1","extra":{"k":[1],"k":{"k":1,"k":2}},"mimeType":"image/png",)"
       R"("contentBase64":"QQ==","extra":0})",
       R"({"artifactId":"s1","mimeType":"image/png","contentBase64":"QQ=="})"},
      {"get_task_activity_image",
       {{"runId", "r1"}, {"kind", "viewed"}, {"sourceId", "img-1"}, {"variant", "thumbnail"}},
       "/agent-activity/runs/r1/images/viewed/img-1?variant=thumbnail",
       R"({"status":"ready","kind":"a","kind":"b",)" + ready + "}",
       R"({"status":"ready",)" + ready + "}"},
      {"get_task_artifact_image",
       {{"runId", "r1"}, {"artifactId", "a2"}},
       "/agent-activity/runs/r1/artifact-images/a2",
       R"({"artifactId":"a2","mimeType":"image/png","contentBase64":"","artifactId":"a2"})",
       std::nullopt},
      {"get_browser_qa_screenshot",
       {{"runId", "r1"}, {"artifactId", "s2"}},
       "/agent-activity/runs/r1/browser-qa-screenshots/s2",
       R"({"artifactId":"s2","mimeType":"image/png","mimeType":"image/png","contentBase64":""})",
       std::nullopt},
      {"get_task_activity_image",
       {{"runId", "r1"}, {"kind", "generated"}, {"sourceId", "img-1"}, {"variant", "thumbnail"}},
       "/agent-activity/runs/r1/images/generated/img-1?variant=thumbnail",
       R"({"status":"ready","width":1,)" + ready + "}",
       std::nullopt},
  });
}

TEST_F(AgentActivity, ARecordsOwnFieldGivenTwiceIsRefusedWhateverFollowsIt) {
  const std::string path = "/agent-activity/latest-batch?sourceType=task_run&parentIds=";
  // Each parent gives a path of its own, so the cases in one run cannot answer for each other: "b"
  // asks for the path ending in parentIds=b.
  const auto batch = [&](const std::string& parent, std::string body,
                         std::optional<std::string> result) {
    return Scripted{"get_latest_agent_activity_batch",
                    {{"sourceType", "task_run"}, {"parentIds", {parent}}},
                    path + parent,
                    std::move(body),
                    std::move(result)};
  };
  // Case "d" is the counterpart of "b": it has the same repeats inside zz and a repeated w, but
  // activitiesByParentId comes once, so it is accepted. The session case shows the rule for
  // another record, with items given twice. It passes no view, yet its path asks for
  // view=diagnostic, which is thus the default.
  expect_replies({
      // The repeat of the record's own field comes before a member replaced with a repeat
      // inside it, which does not count.
      batch(
          "b",
          R"({"activitiesByParentId":{},"activitiesByParentId":{},"zz":{"x":{"y":1,"y":2},"x":0}})",
          std::nullopt),
      batch("c", R"({"activitiesByParentId":{},"activitiesByParentId":{},"zz":{"x":1,"x":0}})",
            std::nullopt),
      batch("d", R"({"zz":{"x":{"y":1,"y":2},"x":0},"activitiesByParentId":{},"w":1,"w":2})",
            R"({"activitiesByParentId":{}})"),
      {"get_agent_activity_session",
       {{"sessionId", "s2"}},
       "/agent-activity/sessions/s2?view=diagnostic",
       R"({"session":{"id":"s2","sourceType":"task_run","sourceId":"r1","status":"succeeded",)"
       R"("updatedAt":"t"},"items":[],"items":[],"zz":{"x":{"y":1,"y":2},"x":0}})",
       std::nullopt},
  });
}

}  // namespace
}  // namespace caldermoss::app_harness
