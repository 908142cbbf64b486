// A copy event written by the development agent service, through the real application: the copy
// service is there from the start, the line reaches it, and a copy it cannot make is settled and
// reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../worker/copy_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using json = nlohmann::ordered_json;

json ok(json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

class CopyThroughTheApp : public app_harness::AgentServiceTest {
 protected:
  void TearDown() override {
    if (child)
      app_harness::stop_cleanly(*child);
    AgentServiceTest::TearDown();
  }

  void start(const json& steps) {
    app_harness::write_file_atomically(box.root() / "imports.json", steps.dump());
    launch();
  }
  // Another launch on the same script and events file: the agent service takes up its step lists
  // where the last one left them, and writes the events file again from its start.
  void launch() {
    std::ofstream(box.root() / "events.jsonl", std::ios::app).flush();
    auto env = box.env(true, {"DEV_SIDECAR_IMPORTS=" + (box.root() / "imports.json").string(),
                              "DEV_SIDECAR_EVENTS=" + (box.root() / "events.jsonl").string()});
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge);
  }

  static json copy_event() {
    return {{"type", "project.import.copy"},
            {"importRef", copy_fixture::kImport},
            {"operationRef", copy_fixture::kOperation},
            {"stopRequested", false},
            {"recovery", false}};
  }

  void send(const json& line) {
    std::ofstream(box.root() / "events.jsonl", std::ios::app) << line.dump() << '\n';
  }

  // The import workflow requests, in order, each with its body as sent.
  std::vector<std::pair<std::string, std::string>> import_requests() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : box.requests()) {
      if (!r.contains("path"))
        continue;
      const auto path = r["path"].get<std::string>();
      if (path.starts_with("/project-imports/workflow/"))
        out.emplace_back(path.substr(26),
                         r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump());
    }
    return out;
  }

  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(CopyThroughTheApp, CopyWithoutAReviewIsSettledAndReported) {
  // The workspace root the project goes into exists; the project does not yet.
  std::filesystem::create_directory(box.root() / "projects");
  const auto grant = copy_fixture::grant(box.root() / "projects" / "app");
  const json claim = {{"reply", ok(grant)}, {"echo", {"nativeGeneration"}}};
  start({{"copy-claim", {claim, claim}}});
  // The private root is made on first use, not at start-up.
  EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "project-imports-native"));

  send(copy_event());
  ASSERT_TRUE(test_support::eventually([&] {
    const auto sent = import_requests();
    return !sent.empty() && sent.back().first == "copy-complete";
  }));

  const auto sent = import_requests();
  std::vector<std::string> paths;
  for (const auto& [path, body] : sent)
    paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"copy-claim", "copy-claim", "copy-settlement",
                                             "copy-complete"}));
  const auto claim_body = nlohmann::json::parse(sent[0].second);
  EXPECT_EQ(claim_body["operationRef"], copy_fixture::kOperation);
  EXPECT_TRUE(claim_body["nativeGeneration"].is_string());

  const std::string& report = sent.back().second;
  EXPECT_EQ(app_harness::member_order(report, ""),
            (std::vector<std::string>{"cleanupConfirmed", "error", "nativeGeneration", "nonce",
                                      "operationRef", "shutdownConfirmed", "source"}));
  const auto parsed = nlohmann::json::parse(report);
  EXPECT_EQ(parsed["error"]["code"], "source_changed");
  EXPECT_EQ(parsed["shutdownConfirmed"], true);
  EXPECT_EQ(parsed["cleanupConfirmed"], true);
  EXPECT_EQ(parsed["nativeGeneration"], claim_body["nativeGeneration"]);
}

TEST_F(CopyThroughTheApp, ClaimLostBeforeARestartIsAnsweredByTheNextLaunch) {
  std::filesystem::create_directory(box.root() / "projects");
  const auto grant = copy_fixture::grant(box.root() / "projects" / "app");
  const json claim = {{"reply", ok(grant)}, {"echo", {"nativeGeneration"}}};
  // The first claim's reply comes too late for its deadline: a minute after it, however slow the
  // runner.
  const json late = {{"reply", ok(grant)}, {"delayMs", 60000}};
  start({{"copy-claim", {late, claim, claim}}});
  send(copy_event());
  // The request is logged before its step is taken: wait until the agent service has moved on.
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream in(box.root() / "imports.json.state");
    const auto state = nlohmann::json::parse(in, nullptr, false);
    return state.is_object() && state.value("copy-claim", 0) == 1;
  }));
  app_harness::stop_cleanly(*child);
  bridge.reset();
  child.reset();

  // The new launch sends the copy event again; this time the claim is answered.
  launch();
  send(copy_event());
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& [path, body] : import_requests())
      out.push_back(path);
    return out;
  };
  ASSERT_TRUE(test_support::eventually([&] {
    const auto sent = paths();
    return std::find(sent.begin(), sent.end(), "copy-complete") != sent.end();
  })) << testing::PrintToString(import_requests());
  // The events file is written again from its start too, so the copy may be asked for once more
  // after it was reported; that claim finds nothing left.
  auto sent = paths();
  sent.resize(std::min<std::size_t>(sent.size(), 5));
  EXPECT_EQ(sent, (std::vector<std::string>{"copy-claim", "copy-claim", "copy-claim",
                                            "copy-settlement", "copy-complete"}));
}

}  // namespace
}  // namespace caldermoss
