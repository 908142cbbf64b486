// Every program of a sanitizer tree asks, as it ends, whether the leak checker could stop its
// threads there: a program that leaks fails its end with the checker's report where tracing is
// allowed, and ends as its code says where tracing is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace {

using caldermoss::test_support::eventually;

__attribute__((noinline)) void leak() {
  for (int i = 0; i < 8; ++i) {
    void* volatile lost = std::malloc(64);
    (void)lost;
  }
}

// Leaves no copy of a lost pointer on the stack below.
__attribute__((noinline)) void clear_stack() {
  volatile char scratch[4096];
  std::memset(const_cast<char*>(scratch), 0, sizeof scratch);
}

// A child of this test program, which is a program of the tree, that leaks and ends with 0: its
// status, or -1 when it did not end.
int end_after_a_leak(bool refuse_tracing) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDERR_FILENO) < 0)
      ::_exit(125);
    if (refuse_tracing && !caldermoss::test_support::refuse_ptrace_from_here())
      ::_exit(126);
    leak();
    clear_stack();
    std::exit(0);
  }
  if (pid < 0)
    return -1;
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                  std::chrono::seconds(60))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LeakCheck, ALeakFailsAProgramsEndWhereTracingIsAllowedAndNotWhereItIsRefused) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the leak checker (a sanitizer build)";
#endif
  if (const char* options = std::getenv("ASAN_OPTIONS");
      options != nullptr && std::string(options).find("detect_leaks=0") != std::string::npos)
    GTEST_SKIP() << "needs the leak checker on (this run turned it off)";
  EXPECT_EQ(end_after_a_leak(true), 0);
  if (const auto lacks = caldermoss::test_support::lacks_ptrace(); !lacks.empty())
    GTEST_SKIP() << lacks;
  const int status = end_after_a_leak(false);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
}

}  // namespace
