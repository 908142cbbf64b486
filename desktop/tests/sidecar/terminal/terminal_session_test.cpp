#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "bridge_calls.hpp"
#include "scripted_agent_service.hpp"
#include "sidecar/terminal/terminal_bridge.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::sidecar::terminal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::sid;
using testing::write;

// The development agent service's own echo sessions, driven through the bridge by a real
// supervisor; the lines it prints are collected where the event router would get them.
class EchoTerminal : public ::testing::Test {
 protected:
  std::shared_ptr<TerminalBridge> start() {
    EXPECT_TRUE(service.start_connected());
    return TerminalBridge::create(service.supervisor());
  }

  template <class T>
  std::vector<T> received() {
    std::lock_guard lock(events_mutex);
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* r = std::get_if<T>(&e))
        out.push_back(*r);
    }
    return out;
  }

  std::mutex events_mutex;
  std::vector<SidecarTerminalEvent> events;
  sidecar::testing::ScriptedAgentService service{[this](SupervisorConfig& config) {
    config.route_event = [this](std::string_view line, std::uint64_t) {
      if (auto event = parse_sidecar_terminal_line(line)) {
        std::lock_guard lock(events_mutex);
        events.push_back(std::move(*event));
      }
      return live_event_delivery::StdoutEventOutcome::ignored;
    };
  }};
};

TEST_F(EchoTerminal, StartWriteResizeStatusStop) {
  auto bridge = start();
  auto idle = bridge->get_terminal_status();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->status, TerminalSessionStatus::idle);
  EXPECT_FALSE(idle->session_id);

  auto started = bridge->start_terminal_session(80, 24);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, TerminalSessionStatus::running);
  ASSERT_TRUE(started->session_id);
  const std::string id = *started->session_id;
  EXPECT_EQ(started->cols, 80);
  EXPECT_EQ(started->rows, 24);
  EXPECT_TRUE(started->started_at);

  ASSERT_TRUE(write(*bridge, id, "hi"));
  ASSERT_TRUE(write(*bridge, id, ""));  // nothing to echo
  ASSERT_TRUE(write(*bridge, id, "\x1b[A\n"));
  ASSERT_TRUE(
      test_support::eventually([&] { return received<TerminalOutputEvent>().size() == 2; }));
  auto output = received<TerminalOutputEvent>();
  EXPECT_EQ(output[0].session_id, id);
  EXPECT_EQ(output[0].data, "hi");
  EXPECT_EQ(output[1].data, "\x1b[A\n");
  EXPECT_GT(output[1].sequence, output[0].sequence);
  EXPECT_FALSE(output[0].created_at.empty());

  auto resized = bridge->resize_terminal_session(sid(id), 120, 40);
  ASSERT_TRUE(resized) << resized.error();
  EXPECT_EQ(resized->cols, 120);
  EXPECT_EQ(resized->rows, 40);
  auto status = bridge->get_terminal_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->session_id, id);
  EXPECT_EQ(status->status, TerminalSessionStatus::running);
  EXPECT_EQ(status->cols, 120);

  auto stopped = bridge->stop_terminal_session(sid(id));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, TerminalSessionStatus::terminated);
  EXPECT_TRUE(stopped->ended_at);
  ASSERT_TRUE(
      test_support::eventually([&] { return received<TerminalStatusEvent>().size() == 1; }));
  auto change = received<TerminalStatusEvent>()[0];
  EXPECT_EQ(change.terminal, *stopped);
  EXPECT_FALSE(change.created_at.empty());

  // An ended session takes no more input; stopping it again announces nothing new.
  EXPECT_EQ(write(*bridge, id, "late").error(), "The terminal session is not running.");
  EXPECT_EQ(bridge->stop_terminal_session(sid(id))->status, TerminalSessionStatus::terminated);
  EXPECT_EQ(bridge->get_terminal_status()->status, TerminalSessionStatus::terminated);
  EXPECT_EQ(received<TerminalOutputEvent>().size(), 2u);
  EXPECT_EQ(received<TerminalStatusEvent>().size(), 1u);
}

TEST_F(EchoTerminal, UnknownSessionsAnswerNotFound) {
  auto bridge = start();
  auto started = bridge->start_terminal_session(80, 24);
  ASSERT_TRUE(started) << started.error();
  // A prefix of a real id and ids that need encoding must not reach a session.
  const std::string real = *started->session_id;
  for (const std::string& id : {std::string("nope"), real.substr(0, 8), real + "/x", real + "?"}) {
    constexpr std::string_view kMissing = "The terminal session does not exist.";
    EXPECT_EQ(bridge->stop_terminal_session(sid(id)).error(), kMissing) << id;
    EXPECT_EQ(bridge->resize_terminal_session(sid(id), 1, 1).error(), kMissing) << id;
    EXPECT_EQ(write(*bridge, id, "x").error(), kMissing) << id;
  }
  EXPECT_EQ(bridge->get_terminal_status()->status, TerminalSessionStatus::running);
  EXPECT_TRUE(received<TerminalOutputEvent>().empty());
}

TEST_F(EchoTerminal, ScriptedRoutesKeepPriority) {
  service.routes(json::array({{{"method", "GET"},
                               {"path", "/terminal/status"},
                               {"status", 200},
                               {"body", {{"status", "failed"}, {"lastError", "scripted"}}}}})
                     .dump());
  auto bridge = start();
  auto status = bridge->get_terminal_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, TerminalSessionStatus::failed);
  EXPECT_EQ(status->last_error, "scripted");
  EXPECT_TRUE(bridge->start_terminal_session(80, 24));
}

}  // namespace
}  // namespace caldermoss::sidecar::terminal
