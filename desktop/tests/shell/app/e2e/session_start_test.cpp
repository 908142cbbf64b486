// The real `app` started as a user's session or a script may start it: with standard streams
// closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// `app`, started by a shell that first runs `prelude` (redirections, traps) and then becomes
// it: the app's id is the shell's. Every line of the log is written, so a start writes many.
Child started_after(const Sandbox& box, const std::string& prelude) {
  return Child(std::filesystem::path("/bin/sh"),
               {"-c", prelude + "\nexec \"$0\"", app_binary().string()},
               box.env(true, {"CALDERMOSS_LOG=debug"}));
}

// Up, healthy and answering a command over its bridge, with no quit begun.
void expect_serving(Bridge& bridge, Child& app) {
  const json health = wait_healthy(bridge);
  ASSERT_EQ(health.value("status", ""), "healthy") << health.dump();
  const json storage = bridge.call("get_local_storage_status");
  ASSERT_EQ(storage["ok"], true) << storage.dump();
  EXPECT_EQ(storage["result"]["status"], "ready");
  for (const json& event : bridge.events()) {
    EXPECT_FALSE(event.value("event", "") == "caldermoss://sidecar-status" &&
                 event["payload"].value("status", "") == "quitting")
        << "a quit began unasked: " << event.dump();
  }
  EXPECT_FALSE(app.wait(0ms).has_value()) << "the app ended unasked";
}

// What descriptor `fd` of `pid` names, as ls -l /proc/PID/fd shows it.
std::string descriptor_of(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

struct ClosedStreams {
  const char* name;
  const char* redirections;
  std::vector<int> closed;
};

class StartedWithStreamsClosed : public AgentServiceTest,
                                 public ::testing::WithParamInterface<ClosedStreams> {};

// The first descriptors the app makes must not land on 0, 1 or 2: a log line would then be
// written into a pipe or socket of its own (the signal watcher's pipe took it for a signal).
TEST_P(StartedWithStreamsClosed, StaysUpServesItsBridgeAndQuitsWhenAsked) {
  const ClosedStreams row = GetParam();
  Sandbox box;
  Child app = started_after(box, row.redirections);
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << "no bridge; the app ended with " << app.wait(0ms).value_or(-1);
  for (int fd : row.closed)
    EXPECT_EQ(descriptor_of(app.pid(), fd), "/dev/null") << "descriptor " << fd;
  ASSERT_NO_FATAL_FAILURE(expect_serving(*bridge, app));
  // A page the application does not have: a debug line for each name it looked under.
  EXPECT_EQ(bridge->load("/projects/42")["status"], 200);
  ASSERT_NO_FATAL_FAILURE(expect_serving(*bridge, app));
  stop_cleanly(app);
  if (std::ranges::find(row.closed, 2) == row.closed.end()) {
    EXPECT_NE(app.stderr_text().find("[debug] no application content under /projects/42\n"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StartedWithStreamsClosed,
    ::testing::Values(ClosedStreams{"AllThree", "exec <&- >&- 2>&-", {0, 1, 2}},
                      ClosedStreams{"StandardInput", "exec <&-", {0}},
                      ClosedStreams{"StandardOutput", "exec >&-", {1}},
                      ClosedStreams{"StandardError", "exec 2>&-", {2}}),
    [](const ::testing::TestParamInfo<ClosedStreams>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::app_harness
