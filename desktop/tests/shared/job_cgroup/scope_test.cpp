#include "shared/job_cgroup/scope/scope.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgroup_box/cgroup_box.hpp"
#include "notification_bus/notification_bus.hpp"
#include "process_table/process_table.hpp"
#include "service_manager/service_manager.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

// Where the application may not write its own cgroup, it asks the user's service manager for a
// scope and makes its jobs' cgroups there. The application's side runs in a program of its own,
// started in a cgroup of root's below the test's, as root and as an ordinary user; the manager
// is a stand-in on a private bus that makes its scopes beside that cgroup, so the cgroup both lie
// below is not the user's, as on a machine where the application runs in a login session.

namespace caldermoss::job_cgroup::scope {
namespace {

namespace fs = std::filesystem;
using test_support::FakeServiceManager;
using Answer = FakeServiceManager::Answer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t kUser = 4242;

struct AppRun {
  pid_t pid = -1;
  std::map<std::string, std::string> said;
  std::chrono::milliseconds took{};
  std::string text;  // all it said, its log included
};

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the stand-in manager makes cgroups as root";
    if (!box_.made())
      GTEST_SKIP() << "no cgroup v2 this test may write";
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(app_cgroup().c_str(), 0755), 0);
  }

  fs::path app_cgroup() const { return box_.path() / "app"; }
  // Where a stand-in manager makes its scopes: beside the application's cgroup.
  fs::path scopes(const std::string& name) const { return box_.path() / ("manager-" + name); }

  // A private session bus whose daemon runs as `uid`, made at the first call.
  test_support::PrivateBus& bus(uid_t uid) {
    auto& made = buses_[uid];
    if (!made)
      made.emplace(temp_.path(), true, uid == 0 ? std::nullopt : std::optional<uid_t>(uid));
    return *made;
  }

  // The application's side as `uid`, with the test override set to `forced` where given, on the
  // session bus of `bus_user` (its own unless given); nothing it says is awaited past a generous
  // deadline.
  AppRun run_app(uid_t uid, const std::optional<std::string>& forced,
                 std::optional<uid_t> bus_user = std::nullopt) {
    const fs::path home = temp_.path() / ("user" + std::to_string(++runs_));
    fs::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(home.c_str(), 0700), 0);
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "CALDERMOSS_LOG=info",
        "DBUS_SESSION_BUS_ADDRESS=" + bus(bus_user.value_or(uid)).address()};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (forced)
      env.push_back(std::string(kBaseVariable) + "=" + *forced);
    const auto started = Clock::now();
    auto child = test_support::spawn_piped(
        fs::path(CALDERMOSS_BIN_DIR) / "job_scope_app",
        {app_cgroup().string(), std::to_string(uid), (home / "started-groups").string()},
        std::move(env), 1);
    AppRun run{child.process.pid(), {}, {}, {}};
    std::string text;
    const auto deadline = started + 60s;
    for (char buffer[4096];;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{child.output.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the application's side did not finish: " << text;
        break;
      }
      const ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    run.text = text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (const auto blank = line.find(' '); blank != std::string::npos)
        run.said.emplace(line.substr(0, blank), line.substr(blank + 1));
    }
    return run;
  }

  const cgroup_box::Box box_{job_cgroup::find_base(), "job-scope-test"};
  // Before the folders: the ordinary user the rows run as reaches them.
  test_support::ReachableTemporaryRoot reachable_root_;
  // Short, for the buses' sockets.
  const test_support::TempDir temp_ = test_support::short_temp_dir();
  std::map<uid_t, std::optional<test_support::PrivateBus>> buses_;
  int runs_ = 0;
};

// The scope is asked for once, with the properties the manager reads, and the jobs' commands run
// in a job cgroup below it; ending the job ends them and is confirmed.
TEST_F(ScopeTest, JobsRunBelowTheScopeTheManagerMakes) {
  struct Row {
    const char* name;
    uid_t uid;
    std::optional<std::string> forced;
  };
  for (const Row& row : {Row{"as an ordinary user", kUser, std::nullopt},
                         Row{"as root told its own cgroup is not writable", 0, "scope"}}) {
    SCOPED_TRACE(row.name);
    FakeServiceManager manager(bus(row.uid).address(), scopes(std::to_string(row.uid)),
                               Answer::make,
                               row.uid == 0 ? std::nullopt : std::optional<uid_t>(row.uid));
    AppRun run = run_app(row.uid, row.forced);
    SCOPED_TRACE(run.text);
    const auto asked = manager.requests();
    ASSERT_EQ(asked.size(), 1u) << "one scope for the run, asked for at its first job";
    const auto& request = asked[0];
    EXPECT_TRUE(request.unit.starts_with(std::string(kUnitPrefix) + std::to_string(run.pid) + "-"))
        << request.unit;
    EXPECT_TRUE(request.unit.ends_with(".scope")) << request.unit;
    EXPECT_EQ(request.mode, "fail");
    EXPECT_EQ(request.delegate, std::optional<bool>(true));
    EXPECT_EQ(request.pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(run.pid)});

    EXPECT_EQ(fs::path(run.said["self"]).filename(), request.unit);
    EXPECT_EQ(run.said["record"], "yes");
    for (const char* command : {"first", "second"}) {
      const fs::path job(run.said[command]);
      EXPECT_TRUE(job.filename().string().starts_with(kNamePrefix)) << job;
      EXPECT_EQ(job.parent_path(), fs::path(run.said["self"])) << command;
    }
    EXPECT_EQ(run.said["first"], run.said["second"]) << "one cgroup for the job";
    EXPECT_EQ(run.said["ended"], "yes");
    EXPECT_EQ(run.said["gone"], "yes");
  }
}

// A manager that refuses or never answers leaves the run to the mark, within the bounded time.
TEST_F(ScopeTest, WithoutAScopeTheRunFallsBackToTheMark) {
  for (const Answer answer : {Answer::refuse, Answer::silent}) {
    SCOPED_TRACE(answer == Answer::refuse ? "refused" : "silent");
    FakeServiceManager manager(bus(kUser).address(), scopes(answer == Answer::refuse ? "r" : "s"),
                               answer, kUser);
    AppRun run = run_app(kUser, std::nullopt);
    SCOPED_TRACE(run.text);
    EXPECT_EQ(manager.requests().size(), 1u) << "asked once, not at every command";
    EXPECT_EQ(fs::path(run.said["self"]).filename(), "app") << "not moved";
    EXPECT_EQ(run.said["record"], "no");
    EXPECT_EQ(run.said["first"], run.said["self"]);
    EXPECT_EQ(run.said["ended"], "yes");
    EXPECT_EQ(run.said["gone"], "yes");
    // Far below the bus's own default of 25 s for a call: the request keeps its own bound.
    EXPECT_LT(run.took, 20s);
  }
}

// A bus whose daemon runs as another user is no bus of the application's: its manager is never
// told the application's pid or a unit name, whoever the bus lets in.
TEST_F(ScopeTest, ABusOfAnotherUserIsNotAsked) {
  struct Row {
    const char* name;
    uid_t uid;
    std::optional<std::string> forced;
    uid_t bus_user;
  };
  for (const Row& row : {Row{"an ordinary user on root's bus", kUser, std::nullopt, 0},
                         Row{"root on an ordinary user's bus", 0, "scope", kUser}}) {
    SCOPED_TRACE(row.name);
    FakeServiceManager manager(bus(row.bus_user).address(),
                               scopes("other-" + std::to_string(row.uid)), Answer::make,
                               row.uid == 0 ? std::nullopt : std::optional<uid_t>(row.uid));
    AppRun run = run_app(row.uid, row.forced, row.bus_user);
    SCOPED_TRACE(run.text);
    EXPECT_TRUE(manager.requests().empty());
    EXPECT_EQ(fs::path(run.said["self"]).filename(), "app") << "not moved";
    EXPECT_EQ(run.said["record"], "no");
    EXPECT_EQ(run.said["first"], run.said["self"]);
    EXPECT_EQ(run.said["ended"], "yes");
  }
}

// A bus whose daemon runs as another user ends with the process that holds it, however that
// ends: a cancelled run kills the test, not the daemon, which has a group of its own.
TEST(PrivateBusOfAnotherUser, EndsWithTheProcessThatHoldsIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the daemon is started as another user";
  const test_support::ReachableTemporaryRoot reachable_root;
  const test_support::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
  // The holder and its daemon, killed here whatever the row found.
  struct Holder {
    pid_t pid;
    ~Holder() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0)
        (void)::waitpid(pid, nullptr, 0);
    }
  };
  struct Daemon {
    unique_fd::UniqueFd pidfd;
    ~Daemon() {
      if (pidfd)
        (void)process_table::send_signal(pidfd, SIGKILL);
    }
  };
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    int told[2];
    int held[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    const unique_fd::UniqueFd told_read(told[0]), held_write(held[1]);
    const pid_t test = ::getpid();
    Holder holder{::fork()};
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
        ::_exit(1);
      ::close(told[0]);
      ::close(held[1]);
      const test_support::PrivateBus bus(temp.path() / std::to_string(signal), true, kUser);
      const std::string pid = std::to_string(bus.daemon_pid());
      (void)!::write(told[1], pid.data(), pid.size());
      ::close(told[1]);
      // Until it is killed, or the test is gone.
      pollfd until{held[0], POLLIN, 0};
      (void)::poll(&until, 1, 120'000);
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(held[0]);
    char text[32] = {};
    pollfd ready{told_read.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1);
    ASSERT_GT(::read(told_read.get(), text, sizeof text - 1), 0);
    auto pidfd = process_table::open_pidfd(static_cast<pid_t>(std::stol(text)));
    ASSERT_TRUE(pidfd);
    const Daemon daemon{std::move(*pidfd)};
    ASSERT_EQ(::kill(holder.pid, signal), 0);
    ASSERT_EQ(::waitpid(std::exchange(holder.pid, 0), nullptr, 0) > 0, true);
    EXPECT_TRUE(test_support::eventually([&] { return process_table::exited(daemon.pidfd); }, 30s))
        << "the daemon outlived the process that held it";
  }
}

}  // namespace
}  // namespace caldermoss::job_cgroup::scope
