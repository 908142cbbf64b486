/*
 * Runs the terminal bridge against a scripted agent service and checks both ends: what the caller
 * gets back and which HTTP requests arrived. A test usually scripts its routes, calls start() to
 * connect and create the bridge, then calls it either through BoundCommands, which includes
 * argument checking, or directly. terminal_requests() reads the service's log afterwards, which
 * shows order, encoding and that refused calls sent nothing. The tests also cover error texts, the
 * time limit and the ordering of writes within a session.
 */
#include "sidecar/terminal/terminal_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "bridge_calls.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::sidecar::terminal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::BoundCommands;
using testing::write;

// Expected both when the connection is dropped and when the time limit runs out, so a caller
// cannot tell the two apart by the text.
constexpr std::string_view kReconnecting = "Caldermoss is reconnecting automatically.";
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// The terminal commands against the development agent service, launched by a real supervisor.
class TerminalCommands : public ::testing::Test {
 protected:
  // The tests here script their routes before start(), so the answers are in place when the first
  // command is sent.
  void routes(const json& r) { service.routes(r.dump()); }

  // A failed connection is recorded but does not stop the test, because EXPECT_TRUE lets the
  // function go on and return a bridge.
  std::shared_ptr<TerminalBridge> start(TerminalOptions options = {}) {
    EXPECT_TRUE(service.start_connected());
    return TerminalBridge::create(service.supervisor(), options);
  }

  // The terminal requests the agent service received, in order.
  std::vector<json> terminal_requests() {
    std::vector<json> out;
    for (auto& e : service.requests()) {
      // rfind with position 0 is a prefix test. Log entries without a path, or with a path outside
      // /terminal, are skipped, so counts in the tests cover terminal traffic alone.
      if (e.contains("path") && e["path"].get<std::string>().rfind("/terminal", 0) == 0)
        out.push_back(e);
    }
    return out;
  }

  // Must stay declared before runtime, which is initialised from it; members are initialised in
  // declaration order.
  sidecar::testing::ScriptedAgentService service;
  const std::shared_ptr<async_runtime::Runtime>& runtime = service.runtime();
};

TEST_F(TerminalCommands, ForwardEachCommandWithItsMethodPathAndBody) {
  // The id holds characters that would change the URL if sent raw: a slash, a space and a question
  // mark become %2F, %20 and %3F, giving a%2Fb%20c%3F in the paths. The extra member checks that
  // unknown fields are accepted but not passed on.
  const json running = {{"status", "running"}, {"sessionId", "a/b c?"}, {"extra", true}};
  routes(json::array({
      {{"method", "POST"}, {"path", "/terminal/sessions"}, {"status", 200}, {"body", running}},
      {{"method", "POST"},
       {"path", "/terminal/sessions/a%2Fb%20c%3F/input"},
       {"status", 200},
       {"body", running}},
      {{"method", "POST"},
       {"path", "/terminal/sessions/a%2Fb%20c%3F/resize"},
       {"status", 200},
       {"body", {{"status", "running"}, {"cols", 120}, {"rows", 40}}}},
      {{"method", "DELETE"},
       {"path", "/terminal/sessions/a%2Fb%20c%3F"},
       {"status", 200},
       {"body", {{"status", "terminated"}, {"lastExitCode", -1}}}},
      {{"method", "GET"}, {"path", "/terminal/status"}, {"status", 200}, {"body", running}},
  }));
  auto bridge = start();

  BoundCommands commands(bridge);
  // Zero is the lowest size the argument check admits, and it is forwarded as 0 rather than left
  // out.
  auto started = commands.call("start_terminal_session", {{"cols", 0}, {"rows", 0}});
  ASSERT_TRUE(started) << started.error();
  // The reply is compared as text, so member order matters too. Fields the service did not send
  // come back as null, and extra is gone.
  EXPECT_EQ(started->dump(),
            R"({"status":"running","sessionId":"a/b c?","shell":null,"cols":null,"rows":null,)"
            R"("startedAt":null,"endedAt":null,"lastExitCode":null,"lastError":null})");
  // Empty input is still a write: it must reach the service as a body with an empty data string.
  auto written = commands.call("write_terminal_input", {{"sessionId", "a/b c?"}, {"data", ""}});
  ASSERT_TRUE(written) << written.error();
  auto resized = commands.call("resize_terminal_session",
                               {{"sessionId", "a/b c?"}, {"cols", 120}, {"rows", 40}});
  ASSERT_TRUE(resized) << resized.error();
  EXPECT_EQ((*resized)["cols"], 120);
  auto stopped = commands.call("stop_terminal_session", {{"sessionId", "a/b c?"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["lastExitCode"], -1);
  auto status = commands.call("get_terminal_status", json::object());
  ASSERT_TRUE(status) << status.error();

  auto requests = terminal_requests();
  // Stops the test on a wrong count, since the loop below indexes requests by the position of the
  // expected entry.
  ASSERT_EQ(requests.size(), 5u);
  // The session id travels only in the path and is not repeated in the body. Bodies are compared
  // as raw strings, so spacing and key order count, and DELETE and GET carry none.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"POST", "/terminal/sessions", R"({"cols":0,"rows":0})"},
      {"POST", "/terminal/sessions/a%2Fb%20c%3F/input", R"({"data":""})"},
      {"POST", "/terminal/sessions/a%2Fb%20c%3F/resize", R"({"cols":120,"rows":40})"},
      {"DELETE", "/terminal/sessions/a%2Fb%20c%3F", ""},
      {"GET", "/terminal/status", ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], std::get<0>(expected[i]));
    EXPECT_EQ(requests[i]["path"], std::get<1>(expected[i]));
    EXPECT_EQ(requests[i]["body"], std::get<2>(expected[i]));
  }
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(TerminalCommands, BadArgumentsAreRefusedBeforeAnyRequest) {
  BoundCommands commands(start());
  const std::string not_a_session = "expected the id of a session";
  // The sizes sit just outside the range or between integers: 65536 is one above the limit, -1 one
  // below, and 80.5 is not whole. A missing key and a null value give different texts, so both are
  // listed for data.
  const std::vector<std::tuple<std::string, json, std::string>> calls = {
      {"start_terminal_session",
       {{"cols", 65536}, {"rows", 24}},
       "invalid args `cols` for command `start_terminal_session`: expected an integer from 0 to "
       "65535"},
      {"start_terminal_session",
       {{"cols", -1}, {"rows", 24}},
       "invalid args `cols` for command `start_terminal_session`: expected an integer from 0 to "
       "65535"},
      {"start_terminal_session",
       {{"cols", 80.5}, {"rows", 24}},
       "invalid args `cols` for command `start_terminal_session`: expected an integer from 0 to "
       "65535"},
      {"start_terminal_session",
       {{"cols", 80}},
       "invalid args `rows` for command `start_terminal_session`: missing required key `rows`"},
      {"resize_terminal_session",
       {{"sessionId", 5}, {"cols", 80}, {"rows", 24}},
       "invalid args `sessionId` for command `resize_terminal_session`: expected a string"},
      {"write_terminal_input",
       {{"sessionId", "s"}},
       "invalid args `data` for command `write_terminal_input`: missing required key `data`"},
      {"write_terminal_input",
       {{"sessionId", "s"}, {"data", nullptr}},
       "invalid args `data` for command `write_terminal_input`: expected a string"},
      // Ids that would name the collection or its parent once in the path.
      {"write_terminal_input",
       {{"sessionId", ""}, {"data", "x"}},
       "invalid args `sessionId` for command `write_terminal_input`: " + not_a_session},
      {"stop_terminal_session",
       {{"sessionId", "."}},
       "invalid args `sessionId` for command `stop_terminal_session`: " + not_a_session},
      {"resize_terminal_session",
       {{"sessionId", ".."}, {"cols", 80}, {"rows", 24}},
       "invalid args `sessionId` for command `resize_terminal_session`: " + not_a_session},
  };
  for (const auto& [command, args, text] : calls) {
    auto r = commands.call(command, args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), text) << args.dump();
  }
  // Checked once after the whole table: one request from any of the refused calls would show up
  // here.
  EXPECT_TRUE(terminal_requests().empty());
}

TEST_F(TerminalCommands, WithoutTheBridgeTheCommandsNameTheirParameter) {
  // A null bridge makes BoundCommands skip manage(), so the application is built without that
  // state. The arguments are valid, which leaves the missing bridge as the only reason to fail.
  BoundCommands commands(nullptr);
  auto r = commands.call("write_terminal_input", {{"sessionId", "s"}, {"data", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state `caldermoss::sidecar::terminal::TerminalBridge` for parameter `terminal` of "
            "command `write_terminal_input` is not registered with the application");
}

TEST_F(TerminalCommands, RefusalsAndUnreadableRepliesBecomeTheFixedTexts) {
  // The routes share one method and path, and times 1 uses each of the first five up after a
  // single answer, so successive calls walk down the list. Its order must match expected below.
  routes(json::array({
      {{"method", "GET"},
       {"path", "/terminal/status"},
       {"status", 409},
       {"times", 1},
       {"body", {{"error", "busy"}, {"message", "   "}}}},
      {{"method", "GET"},
       {"path", "/terminal/status"},
       {"status", 409},
       {"times", 1},
       {"body", {{"error", "busy"}, {"message", "Session is busy."}}}},
      {{"method", "GET"},
       {"path", "/terminal/status"},
       {"status", 409},
       {"times", 1},
       {"raw", "not json"}},
      {{"method", "GET"},
       {"path", "/terminal/status"},
       {"status", 200},
       {"times", 1},
       {"body", {{"status", "paused"}}}},
      {{"method", "GET"},
       {"path", "/terminal/status"},
       {"status", 200},
       {"times", 1},
       {"raw", R"({"status":"idle","status":"idle"})"}},
      {{"method", "GET"}, {"path", "/terminal/status"}, {"drop", true}},
  }));
  auto bridge = start();
  // A blank message or a body that is not JSON falls back to the status line, while a real message
  // is passed through. The two 200 replies are unreadable for different reasons: an unknown status
  // value, and a duplicated key.
  const std::vector<std::string> expected = {"sidecar request returned 409 Conflict",
                                             "Session is busy.",
                                             "sidecar request returned 409 Conflict",
                                             std::string(kUnreadable),
                                             std::string(kUnreadable),
                                             std::string(kReconnecting)};
  for (const auto& text : expected) {
    auto r = bridge->get_terminal_status();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(TerminalCommands, WithoutAConnectionTheCommandIsNotReady) {
  SupervisorConfig config;
  config.runtime = runtime;
  // This supervisor gets only a runtime and is never started here, so the bridge exists but has no
  // connection to use.
  auto idle = *SidecarSupervisor::create(std::move(config));
  auto bridge = TerminalBridge::create(idle);
  EXPECT_EQ(bridge->get_terminal_status().error(), "Sidecar connection is not ready.");
}

TEST_F(TerminalCommands, AHungAgentServiceEndsTheCommandAtItsTimeLimit) {
  routes(json::array({{{"method", "GET"},
                       {"path", "/terminal/status"},
                       {"delayMs", 5000},
                       {"body", {{"status", "idle"}}}}}));
  // The limit of 300 ms is far below the scripted delay of 5000 ms, so the limit has to end the
  // call.
  auto bridge = start({.request_limit = 300ms});
  const auto began = std::chrono::steady_clock::now();
  auto r = bridge->get_terminal_status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReconnecting);
  // Four seconds leaves room for a slow machine yet stays under the 5 second delay, so passing
  // shows the call did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

TEST_F(TerminalCommands, WritesToOneSessionLeaveInTheOrderTheyWereMade) {
  // The first write is slow to be answered; the second must not overtake it.
  routes(json::array({
      {{"method", "POST"},
       {"path", "/terminal/sessions/s1/input"},
       {"times", 1},
       {"delayMs", 1500},
       {"body", {{"status", "running"}}}},
      {{"method", "POST"},
       {"path", "/terminal/sessions/s1/input"},
       {"body", {{"status", "running"}}}},
      {{"method", "POST"},
       {"path", "/terminal/sessions/s2/input"},
       {"body", {{"status", "running"}}}},
  }));
  auto bridge = start();
  // Declared before the threads, as the bridge is, because both threads use them by reference. If
  // an assertion returns early, the jthreads are destroyed first and join while these still exist.
  std::atomic<int> finished{0};
  std::jthread first([&] {
    EXPECT_TRUE(write(*bridge, "s1", "ec"));
    ++finished;
  });
  // The second write may start only after the first has reached the service; otherwise the
  // scheduler could decide which one is queued first.
  ASSERT_TRUE(test_support::eventually([&] { return terminal_requests().size() == 1; }));
  std::jthread second([&] {
    EXPECT_TRUE(write(*bridge, "s1", "ho"));
    ++finished;
  });
  // Another session does not wait behind s1, and while the first write is unanswered the second
  // has not been sent. (When the threads return is up to the scheduler, so it proves nothing.)
  EXPECT_TRUE(write(*bridge, "s2", "x"));
  // Holds because the first answer is delayed by 1500 ms: the s2 write has to complete within that
  // time, with both s1 writes still outstanding.
  EXPECT_EQ(finished.load(), 0);
  std::size_t s1_sent = 0;
  for (auto& r : terminal_requests())
    s1_sent += r["path"] == "/terminal/sessions/s1/input" ? 1u : 0u;
  EXPECT_EQ(s1_sent, 1u);
  // Both writes must be finished before the log is read again, or the second body could be
  // missing.
  first.join();
  second.join();
  std::vector<std::string> s1_bodies;
  for (auto& r : terminal_requests()) {
    if (r["path"] == "/terminal/sessions/s1/input")
      s1_bodies.push_back(r["body"].get<std::string>());
  }
  // The order of the log entries is the proof: "ec" then "ho", as queued.
  EXPECT_EQ(s1_bodies, (std::vector<std::string>{R"({"data":"ec"})", R"({"data":"ho"})"}));
}

}  // namespace
}  // namespace caldermoss::sidecar::terminal
