#pragma once

// A child forked by hand (not by the runner) starts its program as a shell would start it: every
// signal at its default and none blocked, whatever this process ignores, handles or blocks.
// Header only, and plain system calls only, so it builds into any program and is safe between
// fork and exec.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace caldermoss::child_signals {

// Call in the child, just before its exec. Dispositions go first: a signal still blocked from
// the fork is then taken by its default, never by a handler of the parent's that the child only
// inherited. A handled signal would go back to its default at exec by itself; an ignored one
// would stay so, which is what matters here.
inline void restore_default_signals() {
  // The kernel's own call and layout: the C library's sigaction refuses the two real-time
  // signals it keeps for itself, which a program started by its posix_spawn (make's commands,
  // say) inherits ignored.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } defaults{};
  defaults.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof defaults.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace caldermoss::child_signals
