#include "cgroup_box/cgroup_box.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::cgroup_box {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHeld = "CALDERMOSS_TEST_HELD_RUN";
constexpr const char* kLater = "CALDERMOSS_TEST_LATER_RUN";

bool ended(const unique_fd::UniqueFd& pidfd) {
  pollfd wait{pidfd.get(), POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

// The run a cancel kills: a program of its own, in a cgroup of the test's and held frozen; it
// says where, and waits to be killed (at most a bound, its standard input held open by the
// killer).
void be_the_killed_run(const fs::path& told) {
  const Box box(job_cgroup::own_base(), "keeper-test");
  ASSERT_TRUE(box.made());
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "600"};
  options.cgroup.reset(::open(box.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto program = process::Child::spawn(std::move(options));
  ASSERT_TRUE(program) << program.error().message;
  const Frozen frozen(program->pid(), "keeper-test");
  ASSERT_TRUE(frozen.stuck());
  test_support::write_file(told, std::to_string(program->pid()) + " " + box.path().string() + " " +
                                     frozen.path().string() + "\n");
  pollfd input{STDIN_FILENO, POLLIN, 0};
  (void)::poll(&input, 1, 120'000);
}

struct Held {
  process::Child run;
  unique_fd::UniqueFd program;
  fs::path box;
  fs::path freezer;
};

void hold(const fs::path& dir, std::optional<Held>& held) {
  const fs::path told = dir / "running";
  auto run = app_harness::this_test_again(std::string(kHeld) + "=" + told.string(), dir / "output");
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(app_harness::wait_told(*run, told)) << test_support::read_file(dir / "output");
  std::istringstream words(test_support::read_file(told));
  pid_t program = 0;
  std::string box, freezer;
  ASSERT_TRUE(words >> program >> box >> freezer);
  auto pidfd = process_table::open_pidfd(program);
  ASSERT_TRUE(pidfd);
  held.emplace(Held{std::move(*run), std::move(*pidfd), box, freezer});
}

// Whatever a test holds frozen or in a cgroup of its own is let go and removed when its process
// ends, by TERM or by KILL alike; and when its keeper was killed too, by the next run.
TEST(CgroupKeeper, WhatAKilledRunHeldFrozenIsEndedAndRemoved) {
  if (const char* told = std::getenv(kHeld)) {
    be_the_killed_run(told);
    return;
  }
  if (std::getenv(kLater) != nullptr) {
    // Any cgroup made below the base has the dead runs' leftovers there removed first.
    const Box box(job_cgroup::own_base(), "keeper-test-later");
    EXPECT_TRUE(box.made());
    return;
  }
  if (::geteuid() != 0 || !job_cgroup::own_base())
    GTEST_SKIP() << "no cgroup v2 this test may make cgroups in";
  if (fs::path root = "/sys/fs/cgroup/freezer";
      !fs::exists(root / "freezer.state") && !fs::exists(root / "cgroup.procs"))
    GTEST_SKIP() << "no v1 freezer to hold a process with";
  const auto gone = [](const Held& held) {
    return test_support::eventually(
        [&] { return ended(held.program) && !fs::exists(held.box) && !fs::exists(held.freezer); },
        60s);
  };
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    test_support::TempDir dir;
    std::optional<Held> held;
    ASSERT_NO_FATAL_FAILURE(hold(dir.path(), held));
    ASSERT_EQ(::kill(held->run.pid(), signal), 0);
    (void)held->run.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 60s));
    EXPECT_TRUE(gone(*held)) << "the frozen program or its cgroups outlived the test";
  }
  {
    SCOPED_TRACE("the keeper killed too");
    test_support::TempDir dir;
    std::optional<Held> held;
    ASSERT_NO_FATAL_FAILURE(hold(dir.path(), held));
    // The keeper's id is in the names it keeps: "<name>-test-<pid namespace>-<id>-<token>".
    const std::string name = fs::path(held->box).filename().string();
    const auto mark = name.rfind("-test-");
    ASSERT_NE(mark, std::string::npos) << name;
    std::istringstream owner(name.substr(mark + 6));
    std::string ns, id;
    ASSERT_TRUE(std::getline(owner, ns, '-') && std::getline(owner, id, '-')) << name;
    const pid_t keeper = static_cast<pid_t>(std::stol(id));
    auto keeper_fd = process_table::open_pidfd(keeper);
    ASSERT_TRUE(keeper_fd);
    ASSERT_NE(
        test_support::read_process_file("/proc/" + id + "/cmdline").find("caldermoss-test-keeper"),
        std::string::npos);
    ASSERT_TRUE(process_table::send_signal(*keeper_fd, SIGKILL));
    ASSERT_TRUE(test_support::eventually([&] { return ended(*keeper_fd); }, 30s));
    ASSERT_EQ(::kill(held->run.pid(), SIGKILL), 0);
    (void)held->run.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 60s));
    EXPECT_FALSE(ended(held->program)) << "nothing was left for the next run";
    EXPECT_TRUE(fs::exists(held->box));
    auto later = app_harness::this_test_again(std::string(kLater) + "=1", dir.path() / "output");
    ASSERT_TRUE(later) << later.error().message;
    const auto status =
        later->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 120s));
    ASSERT_TRUE(status && status->code == 0) << test_support::read_file(dir.path() / "output");
    EXPECT_TRUE(gone(*held)) << "the next run left what a dead run held";
  }
}

}  // namespace
}  // namespace caldermoss::cgroup_box
