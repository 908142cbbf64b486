#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>

#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::test_support {
namespace {

// A process as `user` until the row ends; its pid, or -1.
pid_t run_as(uid_t user) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return -1;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
        ::write(ready[1], "1", 1) != 1)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  const bool up = child > 0 && ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  return up ? child : -1;
}

// An id is taken by one holder at a time, and never while a process runs as it; the limit left
// for an id counts the processes it runs.
TEST(OwnUser, IsTakenByOneHolderAndNeverWhileAProcessRunsAsIt) {
  std::optional<OwnUser> first;
  {
    auto taken = OwnUser::take();
    ASSERT_TRUE(taken) << taken.error();
    first.emplace(std::move(*taken));
  }
  const uid_t id = first->id();
  if (const auto lacking = lacks_another_user(id); !lacking.empty())
    GTEST_SKIP() << lacking;
  EXPECT_EQ(tasks_of(id), 0u);
  EXPECT_EQ(limit_leaving(id, 3), 3u);

  const auto beside = OwnUser::take();
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_NE(beside->id(), id) << "taken by two holders at once";

  first.reset();
  const ChildOfRow running(run_as(id));
  ASSERT_GT(running.pid(), 0);
  EXPECT_EQ(tasks_of(id), 1u);
  EXPECT_EQ(limit_leaving(id, 3), 4u);
  const auto next = OwnUser::take();
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(next->id(), id) << "taken while a process runs as it";
  EXPECT_NE(next->id(), beside->id());
}

}  // namespace
}  // namespace caldermoss::test_support
