// Readiness, availability, install and sign-in of the coding agents as the page meets them: the
// real `app` over the headless window bridge, with the development agent service behind it.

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

// The result of an answer line exactly as written.
std::string result_of(const std::string& line) {
  // Cuts the result out as text, because parsing and dumping it would hide member order. It relies
  // on `result` being the last member. For `{"ok":true,"result":[1]}` the key is 19 characters
  // long and found at 1, so the cut starts at 20 and takes 24 - 1 - 19 - 1 = 3 characters: `[1]`.
  const std::string key = R"("ok":true,"result":)";
  const auto at = line.find(key);
  // `back()` is reached only when the key was found, so the line can't be empty there. The
  // returned text carries the line into the failure output.
  if (at == std::string::npos || line.back() != '}')
    return "not a success: " + line;
  return line.substr(at + key.size(), line.size() - at - key.size() - 1);
}

class CodingAgentBridge : public AgentServiceTest {
 protected:
  // An ASSERT in here ends just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well. Tests write their routes before calling it.
  void launch() {
    // Creates the events file empty before the child that is told its path starts.
    std::ofstream(events_file()).close();
    std::vector<std::string> env = {"DEV_SIDECAR_EVENTS=" + events_file().string(),
                                    "DEV_SIDECAR_ROUTES=" + routes_file().string()};
    child.emplace(std::vector<std::string>{}, box.env(true, env));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Commands sent before the agent service is healthy could be answered with a connection error
    // instead of the reply under test.
    wait_healthy(*bridge);
  }
  // Replaces the whole list in one step, so a reader never meets a half-written file.
  void routes(const json& list) { write_file_atomically(routes_file(), list.dump()); }
  void write_line(const std::string& line) {
    // The stream closes on return, which flushes the line, so the event is in the file before the
    // test starts waiting for it.
    std::ofstream out(events_file(), std::ios::app);
    out << line << '\n';
  }
  // "METHOD path body" of the coding-agent requests that reached the agent service; the app's
  // own polls are left out.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : test_support::application_requests(box.requests())) {
      const std::string path = r["path"];
      if (path.starts_with("/providers/") || path.starts_with("/onboarding/provider-"))
        out.push_back(r["method"].get<std::string>() + " " + path + " " +
                      r["body"].get<std::string>());
    }
    return out;
  }
  // The payload line of the first event `name` whose payload satisfies `match`.
  std::string event_line(std::string_view name, const std::function<bool(const json&)>& match) {
    // Waits for the event first, then looks for it among the raw lines, since the wait alone
    // doesn't give the payload in its written order.
    if (!bridge->wait_event(name, match))
      return "no event";
    for (const auto& line : bridge->lines()) {
      // A cheap text filter before parsing. The name may also occur elsewhere in a line, so the
      // parsed `event` is compared below.
      if (line.find(name) == std::string::npos)
        continue;
      // ordered_json keeps the members as they were written; plain json would sort them and the
      // exact comparisons would fail.
      const auto parsed = nlohmann::ordered_json::parse(line);
      if (parsed["event"] == name && match(parsed["payload"]))
        return parsed["payload"].dump();
    }
    return "no event";
  }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }

  // Members are destroyed in reverse order: the bridge goes first, then the child, and the sandbox
  // with its files and socket last.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(CodingAgentBridge, CommandsReachTheirRoutesAndSignInLinesReachThePage) {
  // The slash in the id shows that it is encoded in the path, as %2F, but comes back unchanged in
  // replies.
  const json session = {
      {"sessionId", "a/b"}, {"status", "starting"}, {"outputLines", json::array()}};
  routes(json::array(
      {{{"method", "POST"},
        {"path", "/providers/readiness/check"},
        {"status", 200},
        {"raw", R"({"status":"partial","checks":[{"provider":"codex_cli","label":"Codex",)"
                R"("installed":true,"authenticated":false,"status":"needs_auth","checkedAt":"t1",)"
                R"("connectionRequired":"connect","extra":1}],"lastCheckedAt":"t0"})"}},
       {{"method", "POST"},
        {"path", "/onboarding/provider-sign-in/sessions"},
        {"status", 200},
        {"body", session}},
       {{"method", "POST"},
        {"path", "/onboarding/provider-sign-in/sessions/a%2Fb/input"},
        {"status", 200},
        {"body", session}}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  // The reply leaves out `version`, `lastError` and `repairAction`, which come back as null, and
  // its unlisted `extra` is dropped.
  EXPECT_EQ(result_of(bridge->call_line("get_provider_readiness")),
            R"({"status":"partial","checks":[{"provider":"codex_cli","label":"Codex",)"
            R"("installed":true,"authenticated":false,"version":null,"status":"needs_auth",)"
            R"("checkedAt":"t1","lastError":null,"repairAction":null,)"
            R"("connectionRequired":"connect"}],"lastCheckedAt":"t0","lastError":null})");
  const std::string session_written =
      R"({"sessionId":"a/b","provider":null,"status":"starting","commandPreview":null,)"
      R"("cols":null,"rows":null,"startedAt":null,"endedAt":null,"lastExitCode":null,)"
      R"("lastError":null,"outputLines":[]})";
  EXPECT_EQ(result_of(bridge->call_line(
                "start_provider_sign_in_session",
                {{"provider", "codex_cli"}, {"cols", 100}, {"rows", 30}, {"method", "device"}})),
            session_written);
  // The data is two characters, y and a carriage return, which the request log below shows as a
  // length of 2.
  EXPECT_EQ(result_of(bridge->call_line("write_provider_sign_in_input",
                                        {{"sessionId", "a/b"}, {"data", "y\r"}})),
            session_written);
  // Refused before anything is sent, so the list below has three requests and not four.
  const json refused =
      bridge->call("write_provider_sign_in_input", {{"sessionId", ".."}, {"data", "y"}});
  EXPECT_EQ(refused["error"],
            "invalid args `sessionId` for command `write_provider_sign_in_input`: expected the id "
            "of a session")
      << refused.dump();
  EXPECT_EQ(sent(),
            (std::vector<std::string>{
                "POST /providers/readiness/check {}",
                R"(POST /onboarding/provider-sign-in/sessions {"provider":"codex_cli",)"
                R"("cols":100,"rows":30,"method":"device"})",
                R"(POST /onboarding/provider-sign-in/sessions/a%2Fb/input {"data":{"length":2}})",
            }));

  // The page gets neither `type` nor the unlisted `extra`, and the members arrive in the order of
  // the record.
  write_line(R"({"type":"provider_sign_in.output","sessionId":"a/b","provider":"codex_cli",)"
             R"("sequence":7,"data":"Enter code","createdAt":"t9","extra":true})");
  EXPECT_EQ(event_line("caldermoss://provider-sign-in-output", [](const json&) { return true; }),
            R"({"sessionId":"a/b","provider":"codex_cli","sequence":7,"data":"Enter code",)"
            R"("createdAt":"t9"})");
  write_line(
      R"({"type":"provider.availability.changed","incidents":[],"checkFinished":"codex_cli"})");
  EXPECT_EQ(
      event_line("caldermoss://provider-availability-changed", [](const json&) { return true; }),
      R"({"incidents":[],"checkFinished":"codex_cli"})");
  stop_cleanly(*child);
}

TEST_F(CodingAgentBridge, TheDevelopmentServiceInstallsAndSignsInWithoutLoggingKeystrokes) {
  // With no scripted routes the development service answers by itself and keeps state from step to
  // step, so the order of the calls below matters.
  routes(json::array());
  ASSERT_NO_FATAL_FAILURE(launch());
  const json before = bridge->call("get_provider_readiness");
  ASSERT_EQ(before["ok"], true) << before.dump();
  EXPECT_EQ(before["result"]["status"], "not_ready");
  const json run =
      bridge->call("launch_provider_install", {{"provider", "codex_cli"}, {"methodId", "npm"}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  // The run is looked up by the id that the launch returned.
  const json again = bridge->call("get_provider_install_run", {{"runId", run["result"]["runId"]}});
  EXPECT_EQ(again["result"]["status"], "succeeded") << again.dump();
  // Codex is now installed but not signed in, so its row asks for a connection.
  const json installed = bridge->call("get_provider_readiness");
  EXPECT_EQ(installed["result"]["checks"][0]["connectionRequired"], "connect") << installed.dump();

  const json started = bridge->call("start_provider_sign_in_session",
                                    {{"provider", "codex_cli"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string id = started["result"]["sessionId"];
  // Other sessions' events are skipped by comparing ids.
  const auto of_session = [&](const json& p) { return p["sessionId"] == id; };
  EXPECT_NE(event_line("caldermoss://provider-sign-in-output", of_session), "no event");
  // A distinctive text, so that the search at the end can't match anything but this input.
  const json typed =
      bridge->call("write_provider_sign_in_input", {{"sessionId", id}, {"data", "QX7-ZZ9\r"}});
  EXPECT_EQ(typed["result"]["status"], "succeeded") << typed.dump();
  EXPECT_NE(event_line("caldermoss://provider-sign-in-status",
                       [&](const json& p) { return of_session(p) && p["status"] == "succeeded"; }),
            "no event");
  // After the sign-in, availability and sign-in status must both report the new state.
  const json availability = bridge->call("refresh_provider_availability", {{"force", true}});
  EXPECT_EQ(availability["result"]["providerChecks"][0]["status"], "available")
      << availability.dump();
  const json status = bridge->call("get_provider_sign_in_status");
  EXPECT_EQ(status["result"]["providers"][0]["authenticated"], true) << status.dump();
  // Searched once the input has gone through the app and the service, so a copy in any file under
  // the sandbox root would show up.
  EXPECT_TRUE(files_holding(box.root(), "QX7-ZZ9").empty())
      << "typed input is kept nowhere in the sandbox";
  stop_cleanly(*child);
}

}  // namespace
}  // namespace caldermoss::app_harness
