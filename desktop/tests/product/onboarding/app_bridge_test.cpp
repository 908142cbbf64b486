// Navigation, onboarding and personalization as the page meets them: the real `app` over the
// headless window bridge, with the development agent service behind it.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// Compared byte for byte with what the agent service received on its standard input, so spacing
// and member order count.
constexpr std::string_view kStopLine = R"({"type":"sidecar.shutdown","version":1})";

// The result of an answer line exactly as written.
std::string result_of(const std::string& line) {
  // The cut relies on `result` being the last member: it keeps what lies between this key and the
  // closing brace. For `{"ok":true,"result":null}` the key is 19 characters at offset 1, so 25 - 1
  // - 19 - 1 = 4 characters remain, `null`.
  const std::string key = R"("ok":true,"result":)";
  const auto at = line.find(key);
  // The search result is tested first, so an empty line returns here before `back()` is called on
  // it, which would be undefined.
  if (at == std::string::npos || line.back() != '}')
    return "not a success: " + line;
  return line.substr(at + key.size(), line.size() - at - key.size() - 1);
}

class OnboardingBridge : public AgentServiceTest {
 protected:
  // An ASSERT in a helper leaves just the helper, so the tests wrap this call in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on to use an empty `bridge`.
  void launch(std::vector<std::string> env, bool healthy = true) {
    // Opening without append also truncates, so an empty events file is in place before the child
    // process starts.
    std::ofstream(events_file()).close();
    env.push_back("DEV_SIDECAR_EVENTS=" + events_file().string());
    env.push_back("DEV_SIDECAR_ROUTES=" + routes_file().string());
    child.emplace(std::vector<std::string>{}, box.env(true, env));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Skipped for the `no-ready` run, which is about the answers given before the service has
    // announced itself.
    if (healthy)
      wait_healthy(*bridge);
  }
  void routes(const json& list) { write_file_atomically(routes_file(), list.dump()); }
  void write_line(const std::string& line) {
    // The stream closes when the function returns, which flushes the whole line to the file.
    // Append mode keeps the lines written earlier.
    std::ofstream out(events_file(), std::ios::app);
    out << line << '\n';
  }
  std::vector<std::string> paths_asked() const {
    return test_support::application_request_paths(box.requests());
  }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }

  // Members are destroyed in reverse order: the bridge first, then the child, and last the sandbox
  // that supplies their socket and files.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(OnboardingBridge, WithoutAStartUpLineTheReadsAnswerTheirFixedRecords) {
  routes(json::array());
  ASSERT_NO_FATAL_FAILURE(launch({"DEV_SIDECAR_MODE=no-ready"}, false));
  EXPECT_EQ(result_of(bridge->call_line("get_onboarding_preferences")),
            R"({"status":"unavailable","lastError":"Setup progress is )"
            R"(unavailable right now. Restart Caldermoss, then try again.","skippedItemIds":[],)"
            R"("degradedModeEnteredAt":null,"updatedAt":null,"wizard":{"completedVersion":null,)"
            R"("completedAt":null,"completionSource":null,"deferredStepIds":[],)"
            R"("codingAgentChoice":null}})");
  EXPECT_EQ(result_of(bridge->call_line("get_onboarding_system_check")),
            R"({"status":"blocked","items":[],"checkedAt":"",)"
            R"("lastError":"Sidecar connection is not ready."})");
  // A misspelled member (`completed` for `complete`) is reported by name, even though the service
  // is not ready.
  const json refused =
      bridge->call("save_onboarding_preferences", {{"wizard", {{"completed", true}}}});
  EXPECT_EQ(refused["error"],
            "invalid args `wizard` for command `save_onboarding_preferences`: unknown field "
            "`completed`, expected one of `complete`, `deferredStepIds`, `codingAgentChoice`, "
            "`mobilePlatformChoice`");
  EXPECT_TRUE(paths_asked().empty());
  stop_cleanly(*child);
}

TEST_F(OnboardingBridge, ANavigationRequestReachesTheMainWindowAndItsAnswerIsPosted) {
  routes(json::array({{{"method", "POST"},
                       {"path", "/ui-navigation/acknowledge"},
                       {"status", 200},
                       {"body", {{"acknowledged", true}}}}}));
  ASSERT_NO_FATAL_FAILURE(launch({}));
  write_line(
      R"({"type":"ui.navigation_requested","requestId":"7d444840-9dc0-41d4-a7c4-1e3b6c0a5f11",)"
      R"("destination":"task","projectId":"p1","taskId":"t1","pmThreadId":"th","expiresAt":5})");
  auto event =
      bridge->wait_event("caldermoss://ui-navigation-request", [](const json&) { return true; });
  ASSERT_TRUE(event.has_value());
  // `json` sorts object members, so this comparison covers names and values but not their order.
  // The loop below checks the order on the raw lines, where `pmThreadId` comes before `taskId`
  // although the service wrote them the other way round.
  EXPECT_EQ(*event, json::parse(R"({"requestId":"7d444840-9dc0-41d4-a7c4-1e3b6c0a5f11",)"
                                R"("destination":"task","projectId":"p1","pmThreadId":"th",)"
                                R"("taskId":"t1","expiresAt":5})"));
  // Without this flag the loop would pass even if no line matched.
  bool seen = false;
  for (const auto& line : bridge->lines()) {
    if (line.find("caldermoss://ui-navigation-request") != std::string::npos) {
      seen = true;
      EXPECT_EQ(member_order(line, "/payload"),
                (std::vector<std::string>{"requestId", "destination", "projectId", "pmThreadId",
                                          "taskId", "expiresAt"}));
    }
  }
  EXPECT_TRUE(seen);
  const json ack =
      bridge->call("acknowledge_ui_navigation",
                   {{"requestId", "7d444840-9dc0-41d4-a7c4-1e3b6c0a5f11"}, {"opened", true}});
  EXPECT_EQ(ack["result"], true) << ack.dump();
  std::vector<std::string> bodies;
  for (const auto& r : box.requests()) {
    // `operator[]` on a const json object needs the key to exist, so `contains` has to come first.
    if (r.contains("path") && r["path"] == "/ui-navigation/acknowledge")
      bodies.push_back(r["body"]);
  }
  // A second acknowledgement would fail here too, because the whole list is compared.
  EXPECT_EQ(bodies, std::vector<std::string>{
                        R"({"opened":true,"requestId":"7d444840-9dc0-41d4-a7c4-1e3b6c0a5f11"})"});
  stop_cleanly(*child);
}

TEST_F(OnboardingBridge, AnInvalidPersonalizationChangeStopsTheAppAfterItsShutdown) {
  const std::string view =
      R"({"status":"ready","profile":{"preferredName":null,"about":null,)"
      R"("preferredLanguage":"de","technicalComfort":"technical","updatedAt":null},)"
      R"("useSavedPersonalization":false,"learnNewMemories":false,"decisionAt":null,)"
      R"("revision":1,"epoch":3,"memories":[]})";
  // The reply is given as text under `raw`, which keeps the member order of `view`; a `json`
  // object would sort it. The command's answer can then be compared with the same string.
  routes(json::array(
      {{{"method", "GET"}, {"path", "/personalization"}, {"status", 200}, {"raw", view}}}));
  ASSERT_NO_FATAL_FAILURE(launch({}));
  EXPECT_EQ(result_of(bridge->call_line("get_personalization")), view);
  write_line(R"({"type":"personalization.changed","revision":2,"epoch":3,"kind":"proposed"})");
  // The app exits by itself with code 1, so this test has no `stop_cleanly`. Waiting comes first
  // so that the error text and the stop line are complete when they are read.
  EXPECT_EQ(child->wait(kExitTimeout), std::optional<int>(1));
  EXPECT_NE(
      child->stderr_text().find(
          "Personalization updates could not be delivered. Restart Caldermoss to continue.\n"),
      std::string::npos);
  // The agent service was told to stop: the coordinated shutdown ran.
  EXPECT_EQ(box.stdin_lines(), std::vector<std::string>{std::string(kStopLine)});
}

}  // namespace
}  // namespace caldermoss::app_harness
