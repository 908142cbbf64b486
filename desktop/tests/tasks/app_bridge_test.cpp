// The task commands and event lines as the page meets them: the real `app` over the headless
// window bridge, with the development agent service behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// The application with the agent service following an events file the test appends to.
class TaskBridge : public AgentServiceTest {
 protected:
  void launch(const std::vector<std::string>& extra = {}) {
    std::ofstream(events_file()).close();
    std::vector<std::string> env = extra;
    env.push_back("DEV_SIDECAR_EVENTS=" + events_file().string());
    child.emplace(std::vector<std::string>{}, box.env(true, env));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    wait_healthy(*bridge);
  }
  void write_lines(const std::vector<std::string>& lines) {
    std::ofstream out(events_file(), std::ios::app);
    for (const auto& line : lines)
      out << line << '\n';
  }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }

  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(TaskBridge, TaskCommandsAndPlanLinesReachThePage) {
  const std::filesystem::path routes = box.root() / "routes.json";
  const json task = json::parse(
      R"({"updatedAt":"u","createdAt":"c","taskId":"t1","projectId":"a b","title":"T",)"
      R"("status":"pending","complexity":"low","assignedAgentType":"coder","requirements":[],)"
      R"("tags":[],"blockers":[],"blockedTasks":[]})");
  write_file_atomically(routes,
                        json::array({{{"method", "GET"},
                                      {"path", "/projects/a%20b/tasks?query=fix%20%26%20go"},
                                      {"status", 200},
                                      {"body", {{"tasks", json::array({task})}}}}})
                            .dump());
  ASSERT_NO_FATAL_FAILURE(launch({"DEV_SIDECAR_ROUTES=" + routes.string()}));

  const std::string listed =
      bridge->call_line("get_project_tasks", {{"projectId", "a b"}, {"query", " fix & go "}});
  EXPECT_NE(listed.find(R"("ok":true,"result":{"stages":[],"tasks":[{"stageId":null,"stageName":)"
                        R"(null,"taskId":"t1","projectId":"a b","title":"T","description":null,)"),
            std::string::npos)
      << listed;
  const json refused =
      bridge->call("delete_project_plan_stage", {{"projectId", "p"}, {"stageId", " .. "}});
  EXPECT_EQ(refused["error"], "Choose a stage from this project.");
  // The refused removal sent nothing.
  std::vector<std::string> asked;
  for (const auto& r : box.requests()) {
    if (r.contains("path") && r["path"].get<std::string>().starts_with("/projects"))
      asked.push_back(r["path"]);
  }
  EXPECT_EQ(asked, std::vector<std::string>{"/projects/a%20b/tasks?query=fix%20%26%20go"});

  write_lines({
      R"({"createdAt":"t","snapshot":{"state":"running"},"projectId":"p","planRunId":null,)"
      R"("eventType":"started","id":"e1","type":"execution_plan_run.event","content":1})",
      R"({"type":"task_execution_capacity.event","eventType":"task_execution_capacity.changed",)"
      R"("snapshot":{"occupied":1,"limit":2},"id":"c1","createdAt":"t"})",
  });
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://execution-plan-run-event","payload":{"type":"execution_plan_run.event",)"
      R"("id":"e1","eventType":"started","projectId":"p","planRunId":null,)"
      R"("snapshot":{"state":"running"},"createdAt":"t"}})"));
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://task-execution-capacity-event","payload":{"createdAt":"t",)"
      R"("eventType":"task_execution_capacity.changed","id":"c1","snapshot":{"limit":2,)"
      R"("occupied":1},"type":"task_execution_capacity.event"}})"));
  stop_cleanly(*child);
}

TEST_F(TaskBridge, AnAnnouncedRequestIsDeliveredAndAHealthyLaunchScansTheQueue) {
  ASSERT_NO_FATAL_FAILURE(launch());
  write_lines({R"({"type":"task_run.project_environment_requested","requestId":"q1","runId":"r1",)"
               R"("projectId":"p1","attemptCount":1,"secretRevision":0})"});
  // A project without secrets is materialized with an empty environment. The queue scan of the
  // healthy launch runs on its own, so only the delivery's own order is fixed.
  const auto position = [](const std::vector<std::string>& paths, std::string_view route) {
    return std::find(paths.begin(), paths.end(), route) - paths.begin();
  };
  std::vector<std::string> paths;
  const bool reported = test_support::eventually([&] {
    paths = test_support::application_request_paths(box.requests());
    return position(paths, "/agent-providers/task-environments/materialized") <
               static_cast<long>(paths.size()) &&
           position(paths, "/agent-providers/task-environments/pending") <
               static_cast<long>(paths.size());
  });
  ASSERT_TRUE(reported);
  EXPECT_LT(position(paths, "/agent-providers/task-environments/preflight"),
            position(paths, "/agent-providers/task-environments/materialized"));
  for (const auto& r : box.requests()) {
    if (r.contains("path") && r["path"] == "/agent-providers/task-environments/materialized") {
      EXPECT_EQ(r["body"], R"({"requestId":"q1","runId":"r1","projectId":"p1","projectEnv":{},)"
                           R"("secretRevision":0})");
    }
  }

  // A revision the project never had fails the delivery, and the health record says so.
  write_lines({R"({"type":"task_run.project_environment_requested","requestId":"q2","runId":"r1",)"
               R"("projectId":"p1","attemptCount":4,"secretRevision":3})"});
  json recovery;
  EXPECT_TRUE(test_support::eventually([&] {
    recovery = bridge->call("get_sidecar_health")["result"]["taskEnvironmentRecovery"];
    return !recovery.is_null();
  }));
  EXPECT_EQ(recovery["phase"], "direct_delivery");
  EXPECT_EQ(recovery["attemptCount"], 4);
  EXPECT_EQ(recovery["failureCategory"], "vault_failure");
  json failed;
  for (const auto& r : box.requests()) {
    if (r.contains("path") &&
        r["path"] == "/agent-providers/task-environments/materialization-failed")
      failed = r;
  }
  EXPECT_EQ(failed["body"], R"({"requestId":"q2","runId":"r1","projectId":"p1"})");
  stop_cleanly(*child);
}

}  // namespace
}  // namespace caldermoss::app_harness
