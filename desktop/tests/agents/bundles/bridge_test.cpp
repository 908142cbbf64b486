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

// A command called while the service is not ready still succeeds at the bridge: `ok` is true, and
// the failure is told inside the record by `status` and `lastError`.
TEST_F(AgentBundlesOverTheBridge, WithoutAStartUpLineTheAuditIsItsUnavailableRecord) {
  Sandbox box;
  Child child({}, box.env(true, {"DEV_SIDECAR_MODE=no-ready"}));
  auto bridge = Bridge::connect(box.socket(), child);
  // Asserts rather than expects, because the lines below dereference `bridge`. The child's error
  // output is added to explain a failed start.
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  const std::string line = bridge->call_line("get_agent_bundle_migration_audit");
  // Compares the raw line so that the order of the members and the explicit nulls count too. Only
  // the end is matched, which leaves whatever comes before `ok` open.
  EXPECT_TRUE(line.ends_with(
      R"(,"ok":true,"result":{"status":"unavailable","sourceRoot":null,"hostedCount":0,)"
      R"("forvaleBundleCount":0,"migratedCount":0,"redesignedCount":0,"deferredCount":0,)"
      R"("droppedCount":0,"missingCount":0,"items":[],"validationErrors":[],)"
      R"("lastAuditedAt":null,"lastError":"Sidecar connection is not ready."}})"))
      << line;
  // The record must have been made without asking the service, so no application request may be on
  // file.
  EXPECT_TRUE(test_support::application_requests(box.requests()).empty());
  stop_cleanly(child);
}

TEST_F(AgentBundlesOverTheBridge, TheSkillRegistryKeepsTheLastOfARepeatedName) {
  // A bundle status whose skill registry is given as raw text.
  const auto status = [](const std::string& registry) {
    // Splices `registry` in unparsed. Building the reply as a json object would drop the repeated
    // names before they reached the app.
    return R"({"status":"ready","bundleCount":0,"skillCount":0,"invalidCount":0,)"
           R"("fileProcessorReady":true,"planningAgentReady":true,"pmChatReady":true,)"
           R"("voiceBundleReady":true,"skillRegistry":)" +
           registry + R"(,"bundles":[],"skills":[],"validationErrors":[]})";
  };
  // Pairs the registry as sent with the registry expected back. In the second case `x` first holds
  // an object with its own repeat and is then replaced by 0, so nothing of that object may remain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      // A member replaced with a repeat inside it, after a repeat of another.
      {R"({"a":1,"a":2,"x":{"y":1,"y":2},"x":0})", R"({"a":2,"x":0})"},
  };
  nlohmann::json scripted = nlohmann::json::array();
  for (const auto& [registry, written] : cases) {
    // One route per case, each good for one answer, so successive calls to the same path get the
    // cases in order. `raw` carries the body as a string, which keeps its repeats intact.
    scripted.push_back({{"method", "GET"},
                        {"path", "/agent-bundles/status"},
                        {"status", 200},
                        {"times", 1},
                        {"raw", status(registry)}});
  }
  test_support::TempDir dir;
  // The file has to be complete before the child starts, since the child is given its path through
  // the environment. `dir` is declared before `child` and so is removed after it.
  write_file_atomically(dir / "routes.json", scripted.dump());
  Sandbox box;
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + (dir / "routes.json").string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Calls made before the service is ready would get the unavailable record, as in the first test,
  // and would not show how a reply is read.
  wait_healthy(*bridge);

  for (const auto& [registry, written] : cases) {
    const auto reply = bridge->call("get_agent_instruction_bundle_status");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // `ok` is true for an unreadable reply as well, so it is `status` that shows the registry was
    // accepted.
    EXPECT_EQ(reply["result"]["status"], "ready") << registry << " " << reply.dump();
    EXPECT_EQ(reply["result"]["skillRegistry"].dump(), written) << registry;
  }
  stop_cleanly(child);
}

TEST_F(AgentBundlesOverTheBridge, EveryViewSkipsARepeatedUnknownMemberAndRefusesItsOwn) {
  // One view with its route and a reply that lacks its opening brace. The test supplies the brace
  // together with the members it wants in front.
  struct Reply {
    const char* command;
    const char* method;
    const char* path;
    std::string text;  // the members after the one given first
    const char* status;
  };
  // The smoke check differs from the other four: it is a POST, and its good status is "passed"
  // instead of "ready".
  const std::vector<Reply> views = {
      {"get_agent_instruction_bundle_status", "GET", "/agent-bundles/status",
       R"("status":"ready","bundleCount":0,"skillCount":0,"invalidCount":0,)"
       R"("fileProcessorReady":true,"planningAgentReady":true,"pmChatReady":true,)"
       R"("voiceBundleReady":true,"bundles":[],"skills":[],"validationErrors":[]})",
       "ready"},
      {"get_agent_bundle_migration_audit", "GET", "/agent-bundles/migration-audit",
       R"("status":"ready","hostedCount":0,"forvaleBundleCount":0,"migratedCount":0,)"
       R"("redesignedCount":0,"deferredCount":0,"droppedCount":0,"missingCount":0,"items":[],)"
       R"("validationErrors":[]})",
       "ready"},
      {"get_agent_prompt_renderer_status", "GET", "/agent-bundles/prompt-renderer/status",
       R"("status":"ready","promptPlanCount":0,"fileProcessorCodexReady":true,)"
       R"("fileProcessorClaudeReady":true,"plans":[],"validationErrors":[]})",
       "ready"},
      {"get_agent_run_context_materializer_status", "GET",
       "/agent-bundles/run-context-materializer/status",
       R"("status":"ready","contextDirectoryName":"c","skillIndexPath":"c/i.md",)"
       R"("supportedProviders":[],"fileProcessorCodexReady":true,"fileProcessorClaudeReady":true,)"
       R"("validationErrors":[]})",
       "ready"},
      {"run_agent_run_context_materializer_smoke_check", "POST",
       "/agent-bundles/run-context-materializer/smoke-check",
       R"("status":"passed","contextDirectoryName":"c","skillIndexPath":"c/i.md",)"
       R"("providerResults":[],"generatedFileCount":0})",
       "passed"},
  };
  // Each view answers twice: with a member it does not name given twice, one of them holding a
  // name twice, and then with its own status given twice.
  nlohmann::json scripted = nlohmann::json::array();
  for (const auto& v : views) {
    // `text` already names `status`, so putting this in front gives the record its own member
    // twice, with equal values.
    const std::string twice = std::string(R"("status":")") + v.status + R"(",)";
    // The tolerated body comes first and the refused one second. The calls below rely on that
    // order, because each route answers once.
    for (const std::string& first : {std::string(R"("extra":{"a":1,"a":2},"extra":0,)"), twice})
      scripted.push_back({{"method", v.method},
                          {"path", v.path},
                          {"status", 200},
                          {"times", 1},
                          {"raw", "{" + first + v.text}});
  }
  test_support::TempDir dir;
  write_file_atomically(dir / "routes.json", scripted.dump());
  Sandbox box;
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + (dir / "routes.json").string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  for (const auto& v : views) {
    // Takes the first scripted body, in which `extra` appears twice and its first value repeats
    // `a`. The view must read the rest normally.
    const auto read = bridge->call(v.command);
    ASSERT_EQ(read["ok"], true) << read.dump();
    EXPECT_EQ(read["result"]["status"], v.status) << v.command << " " << read.dump();
    // The scripted text has no `lastError`; a view that was read well reports it as null.
    EXPECT_EQ(read["result"]["lastError"], nullptr) << v.command;
    EXPECT_FALSE(read["result"].contains("extra")) << v.command;
    // The same command again now meets the body with two `status` members. The bridge call still
    // succeeds, and the refusal shows in the record.
    const auto refused = bridge->call(v.command);
    ASSERT_EQ(refused["ok"], true) << refused.dump();
    EXPECT_EQ(refused["result"]["status"], "unavailable") << v.command;
    EXPECT_EQ(refused["result"]["lastError"],
              "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.")
        << v.command;
  }
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
