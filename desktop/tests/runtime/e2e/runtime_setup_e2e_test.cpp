// Runtime setup through the real app before it has a runtime: the agent service starts pending
// and the page's commands and events follow each run. The install lock is held throughout, so
// a run that gets as far as installing waits and then gives up like one that cannot install.

#include "runtime_setup_e2e.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app_harness/app_harness.hpp"
#include "runtime/contracts/status.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using RuntimeSetupE2E = RuntimeSetupAppTest;

bool settled_failed(const json& s) {
  return s["status"] == "failed" && s["errorCode"].is_string() && s["canRetry"] == true;
}

TEST_F(RuntimeSetupE2E, UntilSetupSucceedsTheAgentServiceRunsPendingAndEachRunIsReported) {
  ASSERT_NO_FATAL_FAILURE(start_app(/*hold_lock=*/true));
  wait_healthy(bridge());

  const auto launches = launch_environments(box_);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["CALDERMOSS_RUNTIME_SETUP_STATE"], "pending");
  for (const auto& [name, value] : launches[0].items()) {
    EXPECT_FALSE(name.starts_with("CALDERMOSS_RUNTIME_") &&
                 name != "CALDERMOSS_RUNTIME_SETUP_STATE")
        << name << " without a runtime";
    EXPECT_NE(name, "CALDERMOSS_PREVIEW_PATH");
    EXPECT_NE(name, "CALDERMOSS_ARTIFACT_RENDERER_CHROMIUM");
  }

  // The page gets the record's members in the order the record writes them.
  const auto status_members = member_order(runtime::contracts::to_json({}).dump(), "");
  for (const char* cmd : {"get_runtime_setup_status", "cancel_runtime_setup"}) {
    const std::string line = bridge().call_line(cmd);
    const json answer = json::parse(line);
    ASSERT_EQ(answer["ok"], true) << line;
    EXPECT_EQ(member_order(line, "/result"), status_members) << cmd;
    EXPECT_NE(answer["result"]["status"], "ready") << cmd;
    EXPECT_NE(answer["result"]["status"], "finalizing") << cmd;
  }

  const json failed = wait_setup_status(bridge(), settled_failed);
  EXPECT_EQ(failed["canRepair"], false);
  EXPECT_EQ(failed["canCancel"], false);

  // Each starts a new run, answered with its first status and followed to its end by events.
  for (const char* cmd : {"retry_runtime_setup", "repair_runtime_setup"}) {
    const std::size_t before = setup_events(bridge()).size();
    const json answer = bridge().call(cmd);
    ASSERT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    EXPECT_EQ(answer["result"]["status"], "not_initialized") << cmd;
    EXPECT_EQ(answer["result"]["progress"], 0) << cmd;
    EXPECT_EQ(answer["result"]["errorCode"], nullptr) << cmd;
    EXPECT_EQ(answer["result"]["canRetry"], false) << cmd;

    auto begun = wait_setup_event(bridge(), before, [](const json& s) {
      return s["status"] == "not_initialized" && s["progress"] == 0;
    });
    ASSERT_TRUE(begun.has_value()) << cmd;
    EXPECT_TRUE(wait_setup_event(bridge(), before, settled_failed)) << cmd;
    EXPECT_TRUE(settled_failed(wait_setup_status(bridge(), settled_failed))) << cmd;
  }

  EXPECT_EQ(launch_environments(box_).size(), 1u) << "the agent service was left alone";
  release_lock();
  stop_app();
}

}  // namespace
}  // namespace caldermoss::app_harness
