#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::test_support {
namespace {

// A program run as `user` until the row ends.
std::optional<process::Child> run_as(uid_t user) {
  const std::string id = std::to_string(user);
  process::LaunchOptions options;
  options.executable = std::filesystem::path("/usr/bin/setpriv");
  options.argv = {"setpriv",        "--reuid=" + id, "--regid=" + id,
                  "--clear-groups", "/bin/sleep",    "600"};
  end_with_this_process(options, "KILL");
  auto child = process::Child::spawn(std::move(options));
  if (!child)
    return std::nullopt;
  return std::move(*child);
}

// An id is taken by one holder at a time, and never while a process runs as it; the limit left
// for an id counts the processes it runs.
TEST(OwnUser, IsTakenByOneHolderAndNeverWhileAProcessRunsAsIt) {
  if (const auto lacking = lacks_another_user(4242); !lacking.empty())
    GTEST_SKIP() << lacking;
  std::optional<OwnUser> first;
  {
    auto taken = OwnUser::take();
    ASSERT_TRUE(taken) << taken.error();
    first.emplace(std::move(*taken));
  }
  const uid_t id = first->id();
  {
    // A sole process goes with the process that began it, however that ends: here without
    // letting it go. Its end is reaped here, as an adopter that reaps nothing (a namespace's
    // first process that does not) would keep it counted.
    struct Adopting {
      Adopting() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
      ~Adopting() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } adopting;
    const pid_t taker = ::fork();
    ASSERT_GE(taker, 0);
    if (taker == 0) {
      auto held = SoleProcess::begin(id);
      const auto none = SoleProcess::none_of(id);
      ::_exit(held && *held && none && !*none ? 0 : 1);
    }
    int status = 0;
    ::waitpid(taker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no sole process of " << id;
    EXPECT_TRUE(eventually([&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      const auto none = SoleProcess::none_of(id);
      return none && *none;
    })) << "the process holding "
        << id << " outlived the one that began it";
  }
  EXPECT_EQ(tasks_of(id), 0u);
  EXPECT_EQ(limit_leaving(id, 3), 3u);

  const auto beside = OwnUser::take();
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_NE(beside->id(), id) << "taken by two holders at once";

  first.reset();
  const auto running = run_as(id);
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return tasks_of(id) == 1; })) << "it never ran as " << id;
  EXPECT_EQ(limit_leaving(id, 3), 4u);
  const auto next = OwnUser::take();
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(next->id(), id) << "taken while a process runs as it";
  EXPECT_NE(next->id(), beside->id());
}

// The id another run took, in a child of its own in `flags`' namespaces, as a run in a container
// on the same machine takes one: said through `said`, held until `done` reads its end.
[[noreturn]] void take_apart(int flags, int said, int done) {
  if (::unshare(flags) != 0)
    ::_exit(1);
  if ((flags & CLONE_NEWPID) != 0) {
    // The namespace's first process, with a /proc of its own that shows none of the test's.
    const pid_t first = ::fork();
    if (first != 0) {
      int status = 0;
      ::waitpid(first, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      ::_exit(1);
  }
  const auto taken = OwnUser::take();
  const uid_t id = taken ? taken->id() : 0;
  (void)!::write(said, &id, sizeof id);
  char byte = 0;
  (void)!::read(done, &byte, 1);
  ::_exit(0);
}

// Two runs take their ids apart from each other's network namespace (abstract socket names), and
// pid and mount namespace (/proc): neither gets the id the other holds.
TEST(OwnUser, IsNeverTakenTwiceFromAnotherNamespace) {
  if (const auto lacking = lacks_another_user(4242); !lacking.empty())
    GTEST_SKIP() << lacking;
  struct Case {
    const char* apart;
    int flags;
    std::string lacking;
  };
  const Case cases[] = {
      {"a network namespace", CLONE_NEWNET, lacks_own_network()},
      {"a network, pid and mount namespace with its own /proc",
       CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS, lacks_own_network() + lacks_own_pid_namespace()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apart);
    if (!c.lacking.empty()) {
      std::cout << "left out, taken apart in " << c.apart << ": " << c.lacking << "\n";
      continue;
    }
    auto here = OwnUser::take();
    ASSERT_TRUE(here) << here.error();
    int said[2];
    int done[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(said[0]);
      ::close(done[1]);
      take_apart(c.flags, said[1], done[0]);
    }
    ::close(said[1]);
    ::close(done[0]);
    uid_t there = 0;
    pollfd readable{said[0], POLLIN, 0};
    const bool answered =
        ::poll(&readable, 1, 60'000) == 1 && ::read(said[0], &there, sizeof there) == sizeof there;
    ::close(said[0]);
    ::close(done[1]);  // lets the child end, and its hold with it
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(answered) << "the run apart said nothing (status " << status << ")";
    ASSERT_NE(there, 0u) << "the run apart took no id";
    EXPECT_NE(there, here->id()) << "one id held by two runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace caldermoss::test_support
