// Removals seen from the page: the real `app` with the development agent service's own removal
// routes, over the headless window bridge, with the real vault.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using RemovalsOnThePage = AgentServiceTest;

// Imported-command processes are only ever owned by projects and tasks with such ids.
const std::string kProject = "aa1c2d3e-4b5a-4c6d-8e7f-000000000001";
const std::string kTask = "bb1c2d3e-4b5a-4c6d-8e7f-000000000001";

// "METHOD path body" of the removal requests the agent service received, without the listing
// that a healthy launch on the ready runtime reads to settle saved removals.
std::vector<std::string> removal_requests(const Sandbox& box) {
  // The log is kept in arrival order and formatted as one string per request, so a single
  // comparison checks method, path, body, order and repeats together. Project reads and task
  // deletions are not collected: under "/projects/" only DELETE counts, and "/tasks/" is not
  // matched at all.
  std::vector<std::string> out;
  for (const auto& r : box.requests()) {
    const auto path = r["path"].get<std::string>();
    if (path == "/removals" && r["method"] == "GET")
      continue;
    if (path.starts_with("/removals") ||
        (path.starts_with("/projects/") && r["method"] == "DELETE"))
      out.push_back(r["method"].get<std::string>() + " " + path + " " +
                    r["body"].get<std::string>());
  }
  return out;
}

// The launch's own reading of saved removals has reached the agent service. A removal begun
// before it could be settled by that recovery instead of by the page.
bool saved_removals_read(const Sandbox& box) {
  // Scans the whole request log each time, so it can be polled, and it stays true once the first
  // listing has been seen. It says nothing about a later restart of the agent service.
  for (const auto& r : box.requests()) {
    if (r["path"] == "/removals" && r["method"] == "GET")
      return true;
  }
  return false;
}

// One delete_project call is expected to carry the removal to its end: the page makes no settle
// call of its own, yet the receipt comes back as "cleaned" and the stored values can no longer be
// listed.
TEST_F(RemovalsOnThePage, DeletingAProjectSettlesItAndItsStoredValuesAreGone) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  // The routes file has to exist before the child starts, because the child is given only its
  // path, through DEV_SIDECAR_ROUTES. The scripted answer makes this project id readable by GET.
  write_file_atomically(routes, json::array({{{"method", "GET"},
                                              {"path", "/projects/" + kProject},
                                              {"status", 200},
                                              {"body", {{"id", kProject}}}}})
                                    .dump());
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  // Otherwise the launch's recovery may settle the removal too, and send its requests again.
  ASSERT_TRUE(test_support::eventually([&] { return saved_removals_read(box); }));

  // Without a value stored first, the refusal to list secrets at the end would prove nothing about
  // a project that had some.
  json saved = bridge->call("save_project_secret",
                            {{"projectId", kProject}, {"key", "API_KEY"}, {"value", "v"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();

  // An id that names another route sends nothing at all.
  json refused = bridge->call("delete_project", {{"projectId", ".."}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "invalid args `projectId` for command `delete_project`: expected an id that is not "
            "empty, \".\" or \"..\"");
  // Checked before the real deletion, while the collected log must still be empty; after it, a
  // stray request could only be found by picking the list apart.
  EXPECT_TRUE(removal_requests(box).empty());

  json deleted = bridge->call("delete_project", {{"projectId", kProject}});
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["result"]["receipt"]["state"], "cleaned");
  EXPECT_EQ(deleted["result"]["receipt"]["message"], "Project removed.");
  const std::string removal = deleted["result"]["receipt"]["removalId"];
  // The order is the contract: delete, then settle, then confirm the native cleanup. The removal
  // id in the last two paths comes from the reply, not from the test. A request with no options
  // set carries "{}", while the confirmation has no body value and is logged as "null". Exact
  // equality also fails on a repeated settle, which is why the launch's own reading was awaited
  // above.
  EXPECT_EQ(removal_requests(box),
            (std::vector<std::string>{
                "DELETE /projects/" + kProject + " {}", "POST /removals/" + removal + "/settle {}",
                "POST /removals/" + removal + "/native-cleanup-confirmed null"}));
  // The listing must fail with this text. An empty list would look the same as a living project
  // without secrets.
  json listed = bridge->call("list_project_secrets", {{"projectId", kProject}});
  EXPECT_EQ(listed["ok"], false) << listed.dump();
  EXPECT_EQ(listed["error"], "Secrets cannot be changed or used after project deletion.");

  // Confirmed, it is no longer among the saved removals; by its id it still reads.
  EXPECT_EQ(bridge->call("list_removal_receipts")["result"], json::array());
  json one = bridge->call("list_removal_receipts", {{"removalId", removal}});
  // The size is asserted before element 0 is read, so an empty list stops the test here with the
  // reply printed.
  ASSERT_EQ(one["result"].size(), 1u) << one.dump();
  EXPECT_EQ(one["result"][0]["removalId"], removal);
  stop_cleanly(child);
}

// Unlike a project deletion, deleting a task answers while the removal is still "stopping". The
// receipt then stays listed until a separate settle_removal call finishes it.
TEST_F(RemovalsOnThePage, ADeletedTaskLeavesANoticeUntilItIsSettled) {
  Sandbox box;
  Child child({}, box.env(true));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  ASSERT_TRUE(test_support::eventually([&] { return saved_removals_read(box); }));

  json target = bridge->call("get_removal_target", {{"entityKind", "task"}, {"entityId", kTask}});
  ASSERT_EQ(target["ok"], true) << target.dump();
  EXPECT_EQ(target["result"]["entityId"], kTask);
  json deleted = bridge->call("delete_project_task", {{"taskId", kTask}});
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["result"]["receipt"]["state"], "stopping");
  const std::string removal = deleted["result"]["receipt"]["removalId"];

  json pending = bridge->call("list_removal_receipts");
  ASSERT_EQ(pending["result"].size(), 1u) << pending.dump();
  // An explicit null folderChoice stands for no choice, which suits a task removal that asks for
  // no folder decision.
  json settled =
      bridge->call("settle_removal", {{"removalId", removal}, {"folderChoice", nullptr}});
  ASSERT_EQ(settled["ok"], true) << settled.dump();
  EXPECT_EQ(settled["result"]["state"], "cleaned");
  // A finished task removal deserves no notice.
  EXPECT_EQ(bridge->call("list_removal_receipts")["result"], json::array());
  // Having nothing to open is an ordinary result with opened set to false, not an error.
  EXPECT_EQ(bridge->call("reveal_removal_files", {{"removalId", removal}})["result"],
            json({{"opened", false}}));
  stop_cleanly(child);
}

// The settling of saved removals is tied to each agent service coming up, not to the launch of the
// app. The test proves it by killing the service and counting settle requests before and after.
TEST_F(RemovalsOnThePage, SavedRemovalsAreSettledAfterEveryStartOfTheAgentService) {
  Sandbox box;
  const std::string removal = "removal-saved";
  // The record is left in "stopping", a state with work outstanding, so the recovery has a reason
  // to settle it.
  const json saved = {{"entityKind", "task"},
                      {"entityId", kTask},
                      {"projectId", kProject},
                      {"title", "Atlas"},
                      {"taskCount", 1},
                      {"activeRunCount", 0},
                      {"savedWorkspaceCount", 0},
                      {"removalId", removal},
                      {"state", "stopping"},
                      {"message", "Stopping work."},
                      {"createdAt", "2026-12-27T10:00:00.000Z"},
                      {"updatedAt", "2026-12-27T10:00:00.000Z"}};
  json cleaned = saved;
  cleaned["state"] = "cleaned";
  cleaned["message"] = "Removal finished.";
  const std::filesystem::path routes = box.root() / "routes.json";
  // The listing's body is fixed, so settling does not take the record out of it. The reading after
  // the restart finds the same "stopping" removal again, and that is what makes a second settle
  // request possible.
  write_file_atomically(routes, json::array({{{"method", "GET"},
                                              {"path", "/removals"},
                                              {"status", 200},
                                              {"body", json::array({saved})}},
                                             {{"method", "POST"},
                                              {"path", "/removals/" + removal + "/settle"},
                                              {"status", 200},
                                              {"body", cleaned}}})
                                    .dump());
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // The first service's generation is kept so that the wait after the kill can tell the restarted
  // service from the one that died.
  const std::uint64_t first = wait_healthy(*bridge)["generation"];
  // Counts afresh from the log on every call, so it can be polled. Only the exact line with the
  // body "{}" counts, meaning a settle with no folder choice.
  const auto settles = [&] {
    std::size_t n = 0;
    for (const auto& line : removal_requests(box))
      n += line == "POST /removals/" + removal + "/settle {}" ? 1u : 0u;
    return n;
  };
  ASSERT_TRUE(test_support::eventually([&] { return settles() == 1; }))
      << "settled once the first agent service was up";

  // Exactly one service must be running before its pid is used, or the signal could go to the
  // wrong process or to none.
  const auto services = agent_services_of(child.pid());
  ASSERT_EQ(services.size(), 1u);
  // SIGKILL cannot be caught, so the service gets no chance to finish or announce anything; the
  // app has to notice the exit by itself.
  ASSERT_EQ(::kill(services[0], SIGKILL), 0);
  wait_healthy(*bridge, first);
  // The count runs over both services: one settle from the first plus one from the second gives 2.
  EXPECT_TRUE(test_support::eventually([&] { return settles() == 2; }))
      << "settled again for the restarted agent service";
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
