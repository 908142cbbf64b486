// The worktree commands through the real `app` over the headless window bridge, with the
// development agent service answering as scripted.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using WorktreesOverTheBridge = AgentServiceTest;

// A merge blocked by local changes, with the blocker code and repair action that go with it.
// Several nullable members are left out and agentOnly is unknown, so the test below can see both
// filled-in nulls and a dropped member.
constexpr const char* kBlockedWorktree =
    R"({"worktreeId":"w1","projectId":"p1","taskId":"t1","runId":"r1","baseRef":"main",)"
    R"("displayPath":"p1/t1","status":"dirty","dirtySummary":{"clean":false,"fileCounts":)"
    R"({"changed":1,"added":0,"modified":1,"deleted":0,"renamed":0,"untracked":0,"binary":0,)"
    R"("generated":0,"total":1},"files":[],"truncated":true},"completionPolicy":)"
    R"("review_before_merge","mergeApplyState":"blocked","cleanupState":"retained",)"
    R"("mergeBlockerCode":"target_workspace_dirty","repairAction":"Commit or stash a.txt.",)"
    R"("completedWithoutFileChanges":false,"launchFailedBeforeProviderSpawn":false,)"
    R"("createdAt":"c","updatedAt":"u","agentOnly":1})";

// The scripted routes match on exact method and path, so a call that builds its path wrongly does
// not find its reply. The replies are checked first, and the requests are checked from the log
// after the application has stopped.
TEST_F(WorktreesOverTheBridge, MergeDiscardChangesAndCompletionReachTheAgentServiceAsFixed) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  const std::string blocked = kBlockedWorktree;
  // A copy whose repair action is blank. 22 is the length of "Commit or stash a.txt.", so changing
  // that sentence means changing the number too.
  std::string unprotected_blank = blocked;
  unprotected_blank.replace(unprotected_blank.find("Commit or stash a.txt."), 22, "  ");
  // The first merge route answers once and then gives way to the second, so two identical merge
  // calls get different replies. The file must be in place before the child starts, since its path
  // is passed in the environment.
  write_file_atomically(
      routes,
      R"([{"method":"POST","path":"/task-worktrees/w1/merge","status":200,"times":1,)"
      R"("body":{"outcome":"blocked","integrationRunId":"ir1","worktree":)" +
          blocked + R"(}},)" +
          R"({"method":"POST","path":"/task-worktrees/w1/merge","status":200,)"
          R"("body":{"outcome":"blocked","worktree":)" +
          unprotected_blank + R"(}},)" +
          R"({"method":"POST","path":"/task-worktrees/w1/discard","status":409,)"
          R"("body":{"error":"task_checkout_linked_worktree",)"
          R"("message":"This worktree is linked elsewhere; it was kept."}},)"
          R"({"method":"GET","path":"/task-changes/w1?runId=r1&offset=0&limit=1000&countOnly=false",)"
          R"("status":200,"body":{"total":0,"entries":[]}},)"
          R"({"method":"POST","path":"/task-worktrees/w1/complete","status":200,"body":{"ok":true}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Calls made before the agent service is healthy could fail for reasons unrelated to the routes.
  wait_healthy(*bridge);

  // The raw line is kept because parsing it into json sorts the members and would hide their
  // order.
  const std::string merged = bridge->call_line("merge_task_worktree", {{"worktreeId", "w1"}});
  // The reply held integrationRunId before worktree; the application writes it after.
  EXPECT_EQ(member_order(merged, "/result"),
            (std::vector<std::string>{"outcome", "worktree", "integrationRunId"}))
      << merged;
  // The list includes members the reply never held, such as branchName and hostChangeSet, and
  // leaves out agentOnly. The worktree is written from the application's own record and not copied
  // through.
  EXPECT_EQ(member_order(merged, "/result/worktree"),
            (std::vector<std::string>{"worktreeId",
                                      "projectId",
                                      "taskId",
                                      "runId",
                                      "branchName",
                                      "baseRef",
                                      "displayPath",
                                      "status",
                                      "dirtySummary",
                                      "completionPolicy",
                                      "mergeApplyState",
                                      "cleanupState",
                                      "hostChangeSetId",
                                      "hostChangeSet",
                                      "mergeBlockerCode",
                                      "repairAction",
                                      "completedWithoutFileChanges",
                                      "launchFailedBeforeProviderSpawn",
                                      "systemIntegration",
                                      "completionProtected",
                                      "createdAt",
                                      "updatedAt",
                                      "lastCheckedAt",
                                      "cleanedAt"}));
  const json result = json::parse(merged)["result"];
  EXPECT_EQ(result["outcome"], "blocked");
  EXPECT_EQ(result["worktree"]["mergeBlockerCode"], "target_workspace_dirty");
  EXPECT_EQ(result["integrationRunId"], "ir1");

  // The second route now answers. Its worktree is blocked but has a blank repair action, a
  // combination the application refuses as unreadable, even though the status was 200 and the JSON
  // well formed.
  json inconsistent = bridge->call("merge_task_worktree", {{"worktreeId", "w1"}});
  EXPECT_EQ(inconsistent["ok"], false);
  EXPECT_EQ(inconsistent["error"],
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");

  // A 409 with this error code becomes an object with discardHeld set, where other failures here
  // give a plain string, so the window can tell a kept worktree from a failed discard. The
  // service's message is passed on unchanged.
  const std::string held = bridge->call_line(
      "discard_task_worktree", {{"worktreeId", "w1"}, {"taskId", "t1"}, {"branchName", "task/t1"}});
  EXPECT_TRUE(held.ends_with(R"("ok":false,"error":{"discardHeld":true,)"
                             R"("message":"This worktree is linked elsewhere; it was kept."}})"))
      << held;

  // The limit of 5000 is cut to 1000 before the request is sent, and offset=0 and countOnly=false
  // are filled in. The scripted path holds those values, so the call succeeds only if they were
  // applied.
  json changes =
      bridge->call("get_task_changes", {{"worktreeId", "w1"}, {"runId", "r1"}, {"limit", 5000}});
  EXPECT_EQ(changes["ok"], true) << changes.dump();
  EXPECT_EQ(changes["result"], json({{"entries", json::array()}, {"total", 0}}));

  // Only one evidence list is given; the body checked below shows what is added for the rest.
  json completed = bridge->call(
      "complete_task_worktree",
      {{"worktreeId", "w1"}, {"providerSucceeded", true}, {"completionEvidence", {"tests pass"}}});
  EXPECT_EQ(completed["ok"], true) << completed.dump();

  // The application is stopped before the log is read, so no more requests from it can arrive
  // during the checks.
  stop_cleanly(child);
  // Keeps the task routes alone. Other requests the application makes, such as those at start-up,
  // would shift the indexes used below.
  std::vector<json> task_requests;
  for (const auto& r : box.requests()) {
    const std::string path = r.value("path", "");
    if (path.starts_with("/task-"))
      task_requests.push_back(r);
  }
  // Two merges, one discard, one changes request and one completion, in call order.
  ASSERT_EQ(task_requests.size(), 5u);
  // metadata is sent as an empty object although the caller gave none.
  EXPECT_EQ(task_requests[0]["body"], R"({"metadata":{}})");
  // The worktree id travels in the path, so the body carries just the task and branch names that
  // guard the discard.
  EXPECT_EQ(task_requests[2]["body"], R"({"taskId":"t1","branchName":"task/t1","metadata":{}})");
  EXPECT_EQ(task_requests[3]["path"],
            "/task-changes/w1?runId=r1&offset=0&limit=1000&countOnly=false");
  // Lists the caller left out are sent as empty arrays and not omitted, in a fixed order with
  // metadata last.
  EXPECT_EQ(task_requests[4]["body"],
            R"({"providerSucceeded":true,"completionEvidence":["tests pass"],"qaEvidence":[],)"
            R"("agentReportedSetupChanges":[],"agentReportedCommandChanges":[],)"
            R"("agentReportedEnvironmentChanges":[],"agentReportedDependencyChanges":[],)"
            R"("metadata":{}})");
}

// No routes are scripted here, so the development service answers from the state it keeps, and
// each step depends on the one before it.
TEST_F(WorktreesOverTheBridge, TheDevelopmentServiceKeepsAWorktreeThroughItsLifecycle) {
  Sandbox box;
  Child child({}, box.env(true));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  // The project id contains a space, so the later listing finds the worktree only if the id
  // survives being put into a URL.
  json created = bridge->call("create_task_worktree",
                              {{"projectId", "p 1"}, {"runId", "r1"}, {"taskId", "t1"}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  // The service chooses the id, so the following calls use the one it returned.
  const std::string id = created["result"]["worktreeId"];
  EXPECT_EQ(bridge->call("get_task_worktree_for_run", {{"runId", "r1"}})["result"]["worktreeId"],
            id);
  // Exactly one entry under the ready filter shows that a new worktree starts out ready.
  EXPECT_EQ(bridge
                ->call("list_project_task_worktrees",
                       {{"projectId", "p 1"}, {"status", "ready"}})["result"]
                .size(),
            1u);

  // Its merge reply passes the application's own check.
  json merged = bridge->call("merge_task_worktree", {{"worktreeId", id}});
  ASSERT_EQ(merged["ok"], true) << merged.dump();
  EXPECT_EQ(merged["result"]["outcome"], "merged");
  EXPECT_EQ(merged["result"]["worktree"]["status"], "merged");

  json cleaned = bridge->call("cleanup_task_worktree", {{"worktreeId", id}});
  EXPECT_EQ(cleaned["result"]["cleanupState"], "cleaned") << cleaned.dump();
  // For an unknown id the error is a plain message string, not an object as with a held discard.
  json unknown = bridge->call("get_task_worktree", {{"worktreeId", "nope"}});
  EXPECT_EQ(unknown["error"], "The task worktree does not exist.");
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
