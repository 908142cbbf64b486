// The real `app` started as a user's session or a script may start it: with standard streams
// closed, or with a signal ignored as a shell leaves it for a background job.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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

// `app`, started by a shell that first runs `prelude` (redirections, traps) and then becomes
// it: the app's id is the shell's. Every line of the log is written, so a start writes many.
class StartedAfterAPrelude : public AgentServiceTest {
 protected:
  // Call it through ASSERT_NO_FATAL_FAILURE: on a failure there is no bridge. With `blocked`,
  // the shell is started by a launcher that blocked those signals and passes its mask on.
  void start_after(const std::string& prelude, const std::vector<int>& blocked = {}) {
    std::vector<std::string> shell = {"-c", prelude + "\nexec \"$0\"", app_binary().string()};
    if (blocked.empty()) {
      app.emplace(std::filesystem::path("/bin/sh"), std::move(shell),
                  box.env(true, {"CALDERMOSS_LOG=debug"}));
    } else {
      std::vector<std::string> args;
      for (int signal : blocked)
        args.push_back(std::to_string(signal));
      args.insert(args.end(), {"--", "/bin/sh"});
      args.insert(args.end(), shell.begin(), shell.end());
      app.emplace(std::filesystem::path(CALDERMOSS_BIN_DIR) / "blocked_launcher", std::move(args),
                  box.env(true, {"CALDERMOSS_LOG=debug"}));
    }
    auto connected = Bridge::connect(box.socket(), *app);
    ASSERT_TRUE(connected.has_value())
        << "no bridge; the app ended with " << app->wait(0ms).value_or(-1);
    bridge.emplace(std::move(*connected));
    ASSERT_NO_FATAL_FAILURE(expect_serving(*bridge, *app));
  }

  // The app goes first (killed if it still runs), so that what it left is then seen.
  void TearDown() override {
    bridge.reset();
    app.reset();
    AgentServiceTest::TearDown();
  }

  Sandbox box;
  std::optional<Child> app;
  std::optional<Bridge> bridge;
};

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

void PrintTo(const ClosedStreams& row, std::ostream* out) {
  *out << row.name;
}

class StartedWithStreamsClosed : public StartedAfterAPrelude,
                                 public ::testing::WithParamInterface<ClosedStreams> {};

// The first descriptors the app makes must not land on 0, 1 or 2: a log line would then be
// written into a pipe or socket of its own (the signal watcher's pipe took it for a signal).
TEST_P(StartedWithStreamsClosed, StaysUpServesItsBridgeAndQuitsWhenAsked) {
  const ClosedStreams row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_after(row.redirections));
  // The rest of the row holds without it; the row says it once the rest has run.
  const std::string lacking = test_support::lacks_tracing(app->pid(), "fd");
  for (int fd : row.closed) {
    if (lacking.empty()) {
      EXPECT_EQ(descriptor_of(app->pid(), fd), "/dev/null") << "descriptor " << fd;
    }
  }
  // A page the application does not have: a debug line for each name it looked under.
  EXPECT_EQ(bridge->load("/projects/42")["status"], 200);
  ASSERT_NO_FATAL_FAILURE(expect_serving(*bridge, *app));
  stop_cleanly(*app);
  if (std::ranges::find(row.closed, 2) == row.closed.end()) {
    EXPECT_NE(app->stderr_text().find("[debug] no application content under /projects/42\n"),
              std::string::npos);
  }
  if (!lacking.empty())
    GTEST_SKIP() << "seeing what its first descriptors name " << lacking;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StartedWithStreamsClosed,
    ::testing::Values(ClosedStreams{"AllThree", "exec <&- >&- 2>&-", {0, 1, 2}},
                      ClosedStreams{"StandardInput", "exec <&-", {0}},
                      ClosedStreams{"StandardOutput", "exec >&-", {1}},
                      ClosedStreams{"StandardError", "exec 2>&-", {2}}),
    [](const ::testing::TestParamInfo<ClosedStreams>& row) { return std::string(row.param.name); });

struct SignalOnEntry {
  const char* name;
  const char* trap;          // what the starting shell ignores
  std::vector<int> blocked;  // what its launcher blocked
  int sent;
  bool ends;  // whether `sent` is an exit request
};

void PrintTo(const SignalOnEntry& row, std::ostream* out) {
  *out << row.name;
}

class StartedWithASignal : public StartedAfterAPrelude,
                           public ::testing::WithParamInterface<SignalOnEntry> {};

// A signal ignored on entry stays ignored, as a shell leaves SIGINT for `app &`; SIGTERM is the
// exit request whatever it was, and so is a SIGINT that was only blocked.
TEST_P(StartedWithASignal, IgnoredOnEntryStaysIgnoredButTerminateAlwaysQuits) {
  const SignalOnEntry row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_after(row.trap, row.blocked));

  ASSERT_EQ(::kill(app->pid(), row.sent), 0);
  if (row.ends) {
    const auto status = app->wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "the signal did not end the app";
    EXPECT_EQ(*status, 0) << app->stderr_text();
    return;
  }
  // Ignored, not caught: no handler of the app's sees it, so nothing can begin a quit.
  EXPECT_TRUE(signal_in(app->pid(), "SigIgn", row.sent));
  EXPECT_FALSE(signal_in(app->pid(), "SigCgt", row.sent));
  ASSERT_NO_FATAL_FAILURE(expect_serving(*bridge, *app));
  stop_cleanly(*app);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StartedWithASignal,
    ::testing::Values(
        SignalOnEntry{"InterruptIgnoredThenInterrupted", "trap '' INT", {}, SIGINT, false},
        SignalOnEntry{"InterruptIgnoredThenTerminated", "trap '' INT", {}, SIGTERM, true},
        SignalOnEntry{"TerminateIgnoredThenTerminated", "trap '' TERM", {}, SIGTERM, true},
        SignalOnEntry{"NothingIgnoredThenInterrupted", ":", {}, SIGINT, true},
        SignalOnEntry{"TerminateBlockedThenTerminated", ":", {SIGTERM}, SIGTERM, true},
        SignalOnEntry{"BothBlockedThenInterrupted", ":", {SIGTERM, SIGINT}, SIGINT, true}),
    [](const ::testing::TestParamInfo<SignalOnEntry>& row) { return std::string(row.param.name); });

struct FileSizeLimit {
  const char* name;
  std::intmax_t room;  // what the log file may still take at the start; below 0, past the limit
};

void PrintTo(const FileSizeLimit& row, std::ostream* out) {
  *out << row.name;
}

class StartedUnderAFileSizeLimit : public StartedAfterAPrelude,
                                   public ::testing::WithParamInterface<FileSizeLimit> {};

// `app 2>>log` under `ulimit -f`: a write past the limit fails with EFBIG, which the log takes
// as a file that is full. The limit is far above what the app's other files reach here.
TEST_P(StartedUnderAFileSizeLimit, KeepsRunningOnceItsLogIsFullAndQuitsWhenAsked) {
  const FileSizeLimit row = GetParam();
  constexpr std::uintmax_t kBlocks = 8192;  // of 512 bytes, as the shell counts them
  constexpr std::uintmax_t kLimit = kBlocks * 512;
  const auto log_file = box.root() / "app.log";
  { std::ofstream created(log_file); }
  std::filesystem::resize_file(
      log_file, static_cast<std::uintmax_t>(static_cast<std::intmax_t>(kLimit) - row.room));
  const auto size = [&] { return std::filesystem::file_size(log_file); };
  ASSERT_NO_FATAL_FAILURE(start_after("ulimit -f " + std::to_string(kBlocks) + "\nexec 2>>'" +
                                      log_file.string() + "'"));
  if (row.room > 0) {
    ASSERT_LT(size(), kLimit) << "the start alone filled the log: no room is left to fill later";
    // A page the application does not have: a debug line for each name it looked under.
    const std::string name = "/" + std::string(2000, 'n');
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (int k = 0; size() < kLimit && Clock::now() < until; ++k)
      ASSERT_EQ(bridge->load(name + std::to_string(k))["status"], 200);
    ASSERT_EQ(size(), kLimit) << "the log never reached the limit";
  }
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(bridge->load("/past-" + std::to_string(k))["status"], 200);
  ASSERT_NO_FATAL_FAILURE(expect_serving(*bridge, *app));
  EXPECT_FALSE(signal_in(app->pid(), "SigPnd", SIGXFSZ));
  stop_cleanly(*app);
  EXPECT_LE(
      size(),
      std::max(kLimit, static_cast<std::uintmax_t>(static_cast<std::intmax_t>(kLimit) - row.room)));
}

INSTANTIATE_TEST_SUITE_P(Limits, StartedUnderAFileSizeLimit,
                         ::testing::Values(FileSizeLimit{"PassedWhileRunning", 256 * 1024},
                                           FileSizeLimit{"AlreadyPastAtStart", -4096}),
                         [](const ::testing::TestParamInfo<FileSizeLimit>& row) {
                           return std::string(row.param.name);
                         });

struct HomeOnEntry {
  const char* name;
  std::optional<std::string> home;  // nothing: unset
  const char* line;
};

void PrintTo(const HomeOnEntry& row, std::ostream* out) {
  *out << row.name;
}

class StartedWithoutAHome : public ::testing::TestWithParam<HomeOnEntry> {};

// With no base of its own for the data folder and no usable HOME to place it under, the start
// says which, on one line, before it touches anything.
TEST_P(StartedWithoutAHome, EndsWithOneLineThatNamesTheHome) {
  const HomeOnEntry row = GetParam();
  Sandbox box;
  std::vector<std::string> env;
  for (std::string& entry : box.env()) {
    const bool base = entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
                      entry.starts_with("XDG_CONFIG_HOME=") ||
                      entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("XDG_STATE_HOME=");
    if (!base)
      env.push_back(std::move(entry));
  }
  if (row.home)
    env.push_back("HOME=" + *row.home);
  Child app({}, env);
  const auto status = app.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the app did not end";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(app.stderr_text(), std::string(row.line) + "\n");
  EXPECT_FALSE(std::filesystem::exists(box.socket()));
}

INSTANTIATE_TEST_SUITE_P(
    Homes, StartedWithoutAHome,
    ::testing::Values(
        HomeOnEntry{"Unset", std::nullopt,
                    "Caldermoss couldn\u2019t start: the home folder (HOME) is not set."},
        HomeOnEntry{"Empty", "",
                    "Caldermoss couldn\u2019t start: the home folder (HOME) is not set."},
        HomeOnEntry{"Relative", "home/ana",
                    "Caldermoss couldn\u2019t start: the home folder (HOME) is not an absolute "
                    "path."}),
    [](const ::testing::TestParamInfo<HomeOnEntry>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::app_harness
