#include "child_signals/child_signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::child_signals {
namespace {

using namespace std::chrono_literals;

// A child forked by hand that sets its signals up as `prepare` says, resets them and runs
// `script`; its standard output is a pipe read here. Killed and reaped if the test ends first.
class HandForkedChild {
 public:
  HandForkedChild(void (*prepare)(int out), const char* script) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return;
    output_.reset(ends[0]);
    unique_fd::UniqueFd write_end(ends[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(write_end.get(), 1);
      prepare(1);
      restore_default_signals();
      ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~HandForkedChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  HandForkedChild(const HandForkedChild&) = delete;
  HandForkedChild& operator=(const HandForkedChild&) = delete;

  bool started() const { return pid_ > 0; }

  // Everything it wrote until its output closed, within `limit`; nothing if it did not close.
  std::optional<std::string> output(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{output_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(output_.get(), buf, sizeof buf);
      if (n <= 0)
        return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Its wait status; call once its output closed.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
  }

 private:
  unique_fd::UniqueFd output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

int g_out = -1;

extern "C" void tell_handled(int) {
  static constexpr char kText[] = "the parent's handler ran\n";
  [[maybe_unused]] auto n = ::write(g_out, kText, sizeof kText - 1);
}

// As a shell's background job, a test runner and the app may leave them: some signals ignored
// (SIGSYS and the C library's own two among them, which its sigaction refuses), some blocked.
void ignore_and_block(int) {
  KernelSigaction ignore{};
  ignore.handler = SIG_IGN;
  for (int sig : {SIGINT, SIGPIPE, SIGSYS, SIGHUP, SIGXFSZ, 32, 33})
    ::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGUSR2, SIGCHLD})
    sigaddset(&blocked, sig);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

// A signal the parent had blocked arrives before the child's exec, while its handler is the
// parent's.
void handle_and_hold_a_pending_signal(int out) {
  g_out = out;
  struct sigaction handle {};
  handle.sa_handler = tell_handled;
  ::sigaction(SIGTERM, &handle, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  ::kill(::getpid(), SIGTERM);
}

TEST(ChildSignals, TheProgramStartsWithNothingIgnoredOrBlocked) {
  HandForkedChild child(ignore_and_block, "grep -E '^Sig(Blk|Ign):' /proc/self/status");
  ASSERT_TRUE(child.started());
  const auto out = child.output(20s);
  ASSERT_TRUE(out.has_value()) << "the child did not end";
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ChildSignals, ASignalPendingFromTheForkIsTakenByItsDefaultNotByTheParentsHandler) {
  HandForkedChild child(handle_and_hold_a_pending_signal, "echo the program ran");
  ASSERT_TRUE(child.started());
  const auto out = child.output(20s);
  ASSERT_TRUE(out.has_value()) << "the child did not end";
  EXPECT_EQ(*out, "");
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace caldermoss::child_signals
