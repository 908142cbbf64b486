// The agent bundle views through the real `app` over the headless window bridge, before the
// development agent service has said where it listens.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using AgentBundlesOverTheBridge = AgentServiceTest;

TEST_F(AgentBundlesOverTheBridge, WithoutAStartUpLineTheAuditIsItsUnavailableRecord) {
  Sandbox box;
  Child child({}, box.env(true, {"DEV_SIDECAR_MODE=no-ready"}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  const std::string line = bridge->call_line("get_agent_bundle_migration_audit");
  EXPECT_TRUE(line.ends_with(
      R"(,"ok":true,"result":{"status":"unavailable","sourceRoot":null,"hostedCount":0,)"
      R"("forvaleBundleCount":0,"migratedCount":0,"redesignedCount":0,"deferredCount":0,)"
      R"("droppedCount":0,"missingCount":0,"items":[],"validationErrors":[],)"
      R"("lastAuditedAt":null,"lastError":"Sidecar connection is not ready."}})"))
      << line;
  EXPECT_TRUE(test_support::application_requests(box.requests()).empty());
  stop_cleanly(child);
}

TEST_F(AgentBundlesOverTheBridge, TheSkillRegistryKeepsTheLastOfARepeatedName) {
  // A bundle status whose skill registry is given as raw text.
  const auto status = [](const std::string& registry) {
    return R"({"status":"ready","bundleCount":0,"skillCount":0,"invalidCount":0,)"
           R"("fileProcessorReady":true,"planningAgentReady":true,"pmChatReady":true,)"
           R"("voiceBundleReady":true,"skillRegistry":)" +
           registry + R"(,"bundles":[],"skills":[],"validationErrors":[]})";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      // A member replaced with a repeat inside it, after a repeat of another.
      {R"({"a":1,"a":2,"x":{"y":1,"y":2},"x":0})", R"({"a":2,"x":0})"},
  };
  nlohmann::json scripted = nlohmann::json::array();
  for (const auto& [registry, written] : cases) {
    scripted.push_back({{"method", "GET"},
                        {"path", "/agent-bundles/status"},
                        {"status", 200},
                        {"times", 1},
                        {"raw", status(registry)}});
  }
  test_support::TempDir dir;
  write_file_atomically(dir / "routes.json", scripted.dump());
  Sandbox box;
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + (dir / "routes.json").string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  for (const auto& [registry, written] : cases) {
    const auto reply = bridge->call("get_agent_instruction_bundle_status");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["status"], "ready") << registry << " " << reply.dump();
    EXPECT_EQ(reply["result"]["skillRegistry"].dump(), written) << registry;
  }
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
