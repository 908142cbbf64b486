// Linked into every program of a sanitizer build with tests, most of which some caller starts
// with an environment of its own, without the run's ASAN_OPTIONS (the leak checker off where
// tracing is refused). The leak checker asks this as the program ends; it is skipped where it
// could not stop the program's threads anyway, instead of failing an exit that a row reads as the
// program's own.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  // A bare clone, not fork: no fork handlers run this late in the program's end, and the child
  // makes system calls only.
  const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    const bool traced = ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
    ::syscall(SYS_exit_group, traced ? 0 : 1);
  }
  // No task to be had (the user's process limit): the checker's own tracer could not start either.
  if (child < 0)
    return 1;
  int status = 0;
  if (::waitpid(static_cast<pid_t>(child), &status, 0) != child)
    return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
}
