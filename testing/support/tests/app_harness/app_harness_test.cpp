#include "app_harness/app_harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

extern char** environ;

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHeld = "CALDERMOSS_TEST_HELD_RUN";

bool ended(const unique_fd::UniqueFd& pidfd) {
  pollfd wait{pidfd.get(), POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

// The run a cancelled ctest kills: it starts the app as every test does, says what runs, and waits
// to be killed (at most a bound, its standard input held open by the killer).
void be_the_killed_run(const fs::path& told) {
  Sandbox box;
  Child app({}, box.env());
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge) << app.stderr_text();
  wait_healthy(*bridge);
  const auto services = agent_services_of(app.pid());
  ASSERT_EQ(services.size(), 1u);
  write_file_atomically(told, std::to_string(app.pid()) + " " + std::to_string(services[0]) + " " +
                                  box.root().string() + "\n");
  pollfd input{STDIN_FILENO, POLLIN, 0};
  (void)::poll(&input, 1, 120'000);
}

// A cancelled run ends the test's process, not what it started, which runs in groups of its own:
// the app, and the agent service it started, end with the test however it is ended.
TEST(AppHarness, TheAppAndItsAgentServiceEndWithTheTestsProcess) {
  if (const char* told = std::getenv(kHeld)) {
    be_the_killed_run(told);
    return;
  }
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    test_support::TempDir dir;
    const fs::path told = dir.path() / "running";
    auto run = this_test_again(std::string(kHeld) + "=" + told.string(), dir.path() / "output");
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(wait_told(*run, told)) << test_support::read_file(dir.path() / "output");
    std::istringstream ids(test_support::read_file(told));
    pid_t app = 0, service = 0;
    std::string sandbox;
    ASSERT_TRUE(ids >> app >> service >> sandbox);
    auto app_fd = process_table::open_pidfd(app);
    auto service_fd = process_table::open_pidfd(service);
    ASSERT_TRUE(app_fd && service_fd);

    ASSERT_EQ(::kill(run->pid(), signal), 0);
    (void)run->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 60s));
    EXPECT_TRUE(test_support::eventually([&] { return ended(*app_fd); }, 90s))
        << "the app outlived the test";
    EXPECT_TRUE(test_support::eventually([&] { return ended(*service_fd); }, 90s))
        << "the agent service outlived the test";
    (void)process_table::send_signal(*app_fd, SIGKILL);
    (void)process_table::send_signal(*service_fd, SIGKILL);
    // The killed run's sandbox, which it could not remove.
    std::error_code ec;
    fs::remove_all(sandbox, ec);
  }
}

// Tracing is asked of the very entries rows read; a process may always read its own, and one that
// is gone lacks nothing (the row's own read then fails). A wrong "lacking" would skip rows unseen.
TEST(Premise, TracingIsLackingOnlyWhereTheReadIsRefused) {
  pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string task = "task/" + std::to_string(::getpid()) + "/syscall";
  for (const pid_t pid : {::getpid(), gone}) {
    for (const std::string entry : {"mem", "smaps", "environ", "fd", task.c_str()}) {
      EXPECT_EQ(test_support::lacks_tracing(pid, entry), "") << pid << " " << entry;
    }
  }
}

// A container's root lists any process's descriptors (it may read every folder) but is refused
// where they lead without CAP_SYS_PTRACE, as is anyone who may not trace a process of another
// user: the premise is found by that read, or rows fail instead of skipping.
TEST(Premise, TracingIsLackingWhereOnlyTheListIsAllowed) {
  constexpr uid_t kUser = 4242;
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const AppUser user(kUser);
  process::LaunchOptions options;
  options.executable = "/bin/sleep";
  options.argv = {"sleep", "60"};
  auto other = user.spawn(std::move(options));
  ASSERT_TRUE(other.has_value());
  const pid_t pid = other->pid();
  ASSERT_TRUE(test_support::eventually([&] {
    return test_support::read_process_file("/proc/" + std::to_string(pid) + "/cmdline")
        .starts_with("/bin/sleep");
  }));
  std::vector<std::string> refused;
  bool listed = false;
  // Only this thread gives the capability up, and it ends with it.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    listed = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd") !=
             std::filesystem::directory_iterator();
    for (const char* entry : {"fd", "exe"})
      refused.push_back(entry + (": " + test_support::lacks_tracing(pid, entry)));
  }).join();
  if (!listed)
    GTEST_SKIP() << "needs to list another user's descriptors (CAP_DAC_READ_SEARCH)";
  for (const auto& message : refused)
    EXPECT_NE(message.find(": needs to trace the app, which takes CAP_SYS_PTRACE"),
              std::string::npos)
        << message;
}

constexpr const char* kSkippingInside = "CALDERMOSS_TEST_SKIPPING_INSIDE";
constexpr const char* kWhyInside = "the run inside lacks what it needs: Operation not permitted";

// A row that skips inside its own pid namespace skips outside too, with the same message, where
// the namespace is made; where it is refused, the row skips naming that.
TEST(AppHarness, ARowThatSkipsAloneInItsNamespaceSkipsWithItsMessage) {
  if (std::getenv(kSkippingInside) != nullptr) {
    const auto alone = run_alone_in_pid_namespace(60s);
    if (!alone.skipped.empty())
      GTEST_SKIP() << alone.skipped;
    if (alone.inside)
      GTEST_SKIP() << kWhyInside;
    return;
  }
  const std::string lacking = test_support::lacks_own_pid_namespace();
  test_support::TempDir dir;
  auto run = this_test_again(std::string(kSkippingInside) + "=1", dir.path() / "output");
  ASSERT_TRUE(run) << run.error().message;
  const auto status =
      run->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 120s));
  const std::string output = test_support::read_file(dir.path() / "output");
  if (!status)
    (void)run->kill();
  ASSERT_TRUE(status) << output;
  EXPECT_EQ(status->code, 0) << output;
  EXPECT_NE(
      output.find("[  SKIPPED ] AppHarness.ARowThatSkipsAloneInItsNamespaceSkipsWithItsMessage"),
      std::string::npos)
      << output;
  EXPECT_NE(output.find(lacking.empty() ? kWhyInside : lacking), std::string::npos) << output;
}

constexpr const char* kSandboxed = "CALDERMOSS_TEST_SANDBOXED_RUN";

// The run a cancel ends: it starts a program as the app rows start the app in a sandbox (under a
// shell there, so that the sandbox holds more than its first process), says what runs, and waits
// to be ended, at most a bound.
void be_the_sandboxed_run(const fs::path& told) {
  Child sandbox(InPidNamespace{.under_init = true}, fs::path("/bin/sleep"), {"600"}, {});
  const fs::path shell = fs::canonical("/bin/sh");
  const fs::path sleep = fs::canonical("/bin/sleep");
  std::vector<pid_t> inside;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        for (const pid_t first : processes_of(sandbox.pid(), shell)) {
          inside = processes_of(first, sleep);
          if (!inside.empty())
            return true;
        }
        return false;
      },
      30s))
      << sandbox.stderr_so_far();
  write_file_atomically(told,
                        std::to_string(sandbox.pid()) + " " + std::to_string(inside[0]) + "\n");
  std::this_thread::sleep_for(120s);
}

// The run under ctest, as the suite runs it, in a folder of its own: ctest's own records go there.
std::expected<process::Child, process::ProcessError> under_ctest(const fs::path& folder,
                                                                 const fs::path& told) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") || entry.starts_with("PATH="))
      environment += std::string(entry) + ";";
  }
  environment += std::string(kSandboxed) + "=" + told.string();
  test_support::write_file(folder / "CTestTestfile.cmake",
                           "add_test([=[cancelled]=] \"" + self.string() + "\" \"--gtest_filter=" +
                               test->test_suite_name() + "." + test->name() + "\")\n" +
                               "set_tests_properties([=[cancelled]=] PROPERTIES ENVIRONMENT [=[" +
                               environment + "]=] TIMEOUT 200)\n");
  process::LaunchOptions options;
  options.executable = fs::path(CALDERMOSS_CTEST);
  options.argv = {CALDERMOSS_CTEST, "--test-dir", folder.string()};
  unique_fd::UniqueFd out(
      ::open((folder / "output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  unique_fd::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  options.out = process::Stdio::file(std::move(out));
  options.err = process::Stdio::file(std::move(err));
  return process::Child::spawn(std::move(options));
}

// A row that starts a program in a sandbox ties it to the test's process: killing that process,
// a TERM to its group and a cancelled ctest each end the sandbox and everything in it at once.
TEST(AppHarness, ASandboxAndEverythingInItEndWithTheTestsProcess) {
  if (const char* told = std::getenv(kSandboxed)) {
    be_the_sandboxed_run(told);
    return;
  }
  if (const auto lacking = test_support::lacks_own_pid_namespace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  enum class Cancel { kill_the_test, term_to_its_group, cancel_ctest };
  for (const Cancel cancel :
       {Cancel::kill_the_test, Cancel::term_to_its_group, Cancel::cancel_ctest}) {
    SCOPED_TRACE(cancel == Cancel::kill_the_test       ? "the test's process killed"
                 : cancel == Cancel::term_to_its_group ? "a TERM to its group"
                                                       : "ctest cancelled");
    test_support::TempDir dir;
    const fs::path told = dir.path() / "running";
    auto run =
        cancel == Cancel::cancel_ctest
            ? under_ctest(dir.path(), told)
            : this_test_again(std::string(kSandboxed) + "=" + told.string(), dir.path() / "output");
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(wait_told(*run, told)) << test_support::read_file(dir.path() / "output");
    std::istringstream ids(test_support::read_file(told));
    pid_t unshare = 0, inside = 0;
    ASSERT_TRUE(ids >> unshare >> inside);
    auto unshare_fd = process_table::open_pidfd(unshare);
    auto inside_fd = process_table::open_pidfd(inside);
    ASSERT_TRUE(unshare_fd && inside_fd);

    // The run is in a group of its own; ctest's Ctrl-C reaches its whole group, as a terminal's.
    ASSERT_EQ(::kill(cancel == Cancel::kill_the_test ? run->pid() : -run->pid(),
                     cancel == Cancel::kill_the_test       ? SIGKILL
                     : cancel == Cancel::term_to_its_group ? SIGTERM
                                                           : SIGINT),
              0);
    EXPECT_TRUE(
        test_support::eventually([&] { return ended(*unshare_fd) && ended(*inside_fd); }, 10s))
        << "the sandbox outlived the test";
    (void)process_table::send_signal(*inside_fd, SIGKILL);
    (void)process_table::send_signal(*unshare_fd, SIGKILL);
    if (!run->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 60s)))
      (void)run->kill();
  }
}

// An app killed a moment before holds its bridge's socket until it has ended, and takes a
// connection there that it never answers: the bridge of the app a row started is taken only from
// that app, or from what runs below it, never from another listener at its path.
TEST(AppHarness, ABridgeIsTakenOnlyFromTheProgramItIsAskedOf) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "bridge.sock";
  unique_fd::UniqueFd held(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held.get(), 8), 0);
  // The program asked of never listens, and ends after a moment.
  Child program(fs::path("/bin/sleep"), {"1"}, {});
  EXPECT_FALSE(Bridge::connect_to_its_own(path, program).has_value())
      << "a listener of another process was taken for the program's";
  EXPECT_TRUE(program.wait(std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace caldermoss::app_harness
