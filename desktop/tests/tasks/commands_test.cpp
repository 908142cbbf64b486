#include "tasks/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_service.hpp"

namespace caldermoss::tasks {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

json task(const std::string& id) {
  return json::parse(R"({"updatedAt":"u","createdAt":"c","taskId":")" + id +
                     R"(","projectId":"p","title":"T","status":"pending","complexity":"low",
    "assignedAgentType":"coder","requirements":[],"tags":[],"blockers":[],"blockedTasks":[]})");
}

class TaskCommands : public testing::AgentService {};

TEST_F(TaskCommands, ListSendsTheEncodedPathAndAnswersTasksInTheirOrder) {
  json list = {{"tasks", json::array({task("t1")})}, {"extra", 1}};
  routes(json::array({route("GET", "/projects/a%20b/tasks?query=fix%20%26%20go", 200, list)}));
  auto reply = call("get_project_tasks", {{"projectId", "a b"}, {"query", " fix & go "}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(requested_paths(),
            std::vector<std::string>{"/projects/a%20b/tasks?query=fix%20%26%20go"});
  EXPECT_EQ((*reply)["stages"], ordered_json::array());
  const ordered_json& t = (*reply)["tasks"][0];
  ASSERT_EQ(t.size(), 31u);
  EXPECT_EQ(t.begin().key(), "stageId");
  EXPECT_EQ((--t.end()).key(), "updatedAt");
  EXPECT_EQ(t["taskId"], "t1");
}

TEST_F(TaskCommands, ChangingCommandsSendTheirBodies) {
  routes(json::array({route("PATCH", "/tasks/t%2F1", 200, task("t/1")),
                      route("POST", "/tasks/t1/cancel", 200, task("t1")),
                      route("POST", "/projects/p/tasks", 200, task("t2")),
                      route("PUT", "/tasks/t1/dependencies", 200, task("t1"))}));
  ASSERT_TRUE(call("update_project_task", {{"taskId", "t/1"},
                                           {"title", "New"},
                                           {"description", "gone"},
                                           {"clearDescription", true},
                                           {"complexity", {{"high", nullptr}}}}));
  ASSERT_TRUE(call("update_project_task", {{"taskId", "t/1"}}));
  ASSERT_TRUE(call("cancel_project_task", {{"taskId", "t1"}}));
  ASSERT_TRUE(call("cancel_project_task", {{"taskId", "t1"}, {"cancellationReason", " "}}));
  ASSERT_TRUE(
      call("create_project_task",
           {{"projectId", "p"},
            {"title", ""},
            {"stageId", "s"},
            {"requirements", json::array({{{"acceptanceCriteria", {"ok"}}, {"description", "d"}}})},
            {"status", nullptr}}));
  ASSERT_TRUE(
      call("update_project_task_dependencies",
           {{"taskId", "t1"}, {"blockerTaskIds", json::array()}, {"blockedTaskIds", {"b", "b"}}}));
  std::vector<std::string> bodies;
  for (const auto& r : requests())
    bodies.push_back(r["method"].get<std::string>() + " " + r["body"].get<std::string>());
  EXPECT_EQ(
      bodies,
      (std::vector<std::string>{
          R"(PATCH {"title":"New","description":null,"complexity":"high"})",
          "PATCH {}",
          R"(POST {"cancellationReason":null})",
          R"(POST {"cancellationReason":" "})",
          R"(POST {"title":"","stageId":"s","requirements":[{"description":"d","acceptanceCriteria":["ok"]}]})",
          R"(PUT {"blockerTaskIds":[],"blockedTaskIds":["b","b"]})",
      }));
}

TEST_F(TaskCommands, BadArgumentsFailBeforeAnyRequest) {
  const std::pair<const char*, ordered_json> calls[] = {
      {"create_project_task",
       {{"projectId", "p"}, {"title", "t"}, {"complexity", ordered_json::object()}}},
      {"create_project_task", {{"projectId", "p"}, {"title", "t"}, {"status", "Pending"}}},
      {"create_project_task",
       {{"projectId", "p"}, {"title", "t"}, {"requirements", {{{"description", "d"}}}}}},
      {"update_project_task", {{"taskId", 5}}},
      {"list_task_results", {{"limit", -1}}},
      {"list_task_results", {{"limit", 4294967296ull}}},
      {"resume_project_execution_plan_task",
       {{"projectId", "p"},
        {"taskId", "t"},
        {"retry", {{"expectedPlanRunId", "r"}, {"expectedAttempt", 1}, {"expectedRunId", "x"}}}}},
      {"resume_project_execution_plan_task",
       {{"projectId", "p"},
        {"taskId", "t"},
        {"retry", {{"expectedPlanRunId", "r"}, {"expectedRunId", nullptr}}}}},
  };
  for (const auto& [command, args] : calls) {
    auto reply = call(command, args);
    ASSERT_FALSE(reply) << command << " " << args.dump();
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("invalid args `"))
        << reply.error().dump();
  }
  EXPECT_EQ(call("create_project_task", {{"projectId", "p"}}).error(),
            "invalid args `title` for command `create_project_task`: missing required key `title`");
  EXPECT_TRUE(requested_paths().empty());
}

TEST_F(TaskCommands, StageRemovalChecksTheIdsBeforeSending) {
  EXPECT_EQ(call("delete_project_plan_stage", {{"projectId", "p"}, {"stageId", " .. "}}).error(),
            "Choose a stage from this project.");
  EXPECT_TRUE(requested_paths().empty());
  routes(json::array({route("DELETE", "/projects/p/plan-stages/%20s%20", 200,
                            json::parse(R"([{"stageId":"s2","name":"Next","x":1}])"))}));
  auto reply = call("delete_project_plan_stage", {{"projectId", "p"}, {"stageId", " s "}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(reply->dump(), R"([{"stageId":"s2","name":"Next"}])");
}

TEST_F(TaskCommands, FailuresAreTheServiceMessageOrTheFixedTexts) {
  json broken = task("t1");
  broken.erase("blockers");
  routes(json::array({
      route("GET", "/tasks/refused", 409, {{"error", "conflict"}, {"message", " Task is done. "}}),
      route("GET", "/tasks/blank", 500, {{"message", "  "}}),
      route("GET", "/tasks/broken", 200, broken),
      route("GET", "/projects/p/execution-plan/run", 200, json::parse(R"([])")),
      route("POST", "/projects/p/execution-plan/stop", 200, "stopped"),
  }));
  EXPECT_EQ(call("get_project_task", {{"taskId", "refused"}}).error(), " Task is done. ");
  EXPECT_EQ(call("get_project_task", {{"taskId", "blank"}}).error(),
            "sidecar request returned 500 Internal Server Error");
  EXPECT_EQ(call("get_project_task", {{"taskId", "broken"}}).error(), kUnreadable);
  EXPECT_EQ(*call("get_project_execution_plan_run", {{"projectId", "p"}}), ordered_json::array());
  EXPECT_EQ(*call("stop_project_execution_plan_run", {{"projectId", "p"}}), "stopped");
  EXPECT_EQ(call("get_task_execution_capacity", ordered_json::object()).error(),
            "No route for GET /agent-providers/task-execution-capacity.");
}

TEST_F(TaskCommands, PlanCommandsSendTheirBodiesAndQueries) {
  routes(json::array({
      route("POST", "/projects/a%2Fb%20c/execution-plan/tasks/t1/resume", 200, json::object()),
      route("POST", "/projects/p/execution-plan/pause", 200, json::object()),
      route("GET", "/projects/p/execution-plan/additions", 200, json::object()),
      route("POST", "/projects/p/execution-plan/additions", 200, json::object()),
      route("GET", "/task-results?projectId=p1&runId=r%202&limit=20", 200, json::object()),
      route("GET", "/projects/p/execution-graph?maxNodes=25", 200,
            json::parse(R"({"projectId":"p","totalTasks":0,"returnedNodes":0,"truncated":false,
              "maxParallelTasks":1,"rootTaskIds":[],"readyTaskIds":[],"blockedTaskIds":[],
              "cycleTaskIds":[],"missingTaskIds":[],"nodes":[],"edges":[]})")),
  }));
  ASSERT_TRUE(
      call("resume_project_execution_plan_task", {{"projectId", "a/b c"}, {"taskId", "t1"}}));
  ASSERT_TRUE(
      call("resume_project_execution_plan_task",
           {{"projectId", "a/b c"},
            {"taskId", "t1"},
            {"retry",
             {{"expectedRunId", nullptr}, {"expectedAttempt", 0u}, {"expectedPlanRunId", "pr"}}}}));
  ASSERT_TRUE(call("pause_project_execution_plan_run", {{"projectId", "p"}}));
  ASSERT_TRUE(call("review_project_execution_plan_additions",
                   {{"projectId", "p"}, {"expectedReviewId", nullptr}}));
  ASSERT_TRUE(call("review_project_execution_plan_additions",
                   {{"projectId", "p"}, {"expectedReviewId", ""}}));
  ASSERT_TRUE(call("list_task_results", {{"projectId", " p1 "}, {"runId", "r 2"}, {"limit", 20}}));
  auto graph = call("get_project_execution_graph", {{"projectId", "p"}, {"maxNodes", 25}});
  ASSERT_TRUE(graph) << graph.error().dump();
  EXPECT_EQ(graph->begin().key(), "coveredDependencies");
  std::vector<std::string> sent;
  for (const auto& r : requests())
    sent.push_back(r["method"].get<std::string>() + " " + r["body"].get<std::string>());
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          "POST {}",
          R"(POST {"retry":{"expectedPlanRunId":"pr","expectedAttempt":0,"expectedRunId":null}})",
          "POST null",
          "GET ",
          R"(POST {"reviewId":""})",
          "GET ",
          "GET ",
      }));
}

TEST(TaskCommandsBeforeStart, AnswerThatTheConnectionIsNotReady) {
  sidecar::SupervisorConfig config;
  config.runtime = std::make_shared<async_runtime::Runtime>();
  auto supervisor = sidecar::SidecarSupervisor::create(std::move(config));
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(commands::get_project_task(**supervisor, "t1").error(),
            "Sidecar connection is not ready.");
  EXPECT_EQ(commands::get_project_tasks(**supervisor, "p", std::nullopt, std::nullopt).error(),
            "Sidecar connection is not ready.");
  EXPECT_EQ(commands::start_project_execution_plan_run(**supervisor, "p").error(),
            "Sidecar connection is not ready.");
  (*supervisor)->config().runtime->shutdown();
}

}  // namespace
}  // namespace caldermoss::tasks
