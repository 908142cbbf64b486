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

}  // namespace
}  // namespace caldermoss::app_harness
