// Linked into every program of a sanitizer build with tests, most of which some caller starts
// with an environment of its own, without the run's ASAN_OPTIONS (the leak checker off where
// tracing is refused). The leak checker asks this as the program ends; it is skipped where it
// could not stop the program's threads anyway, instead of failing an exit that a row reads as the
// program's own.
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes system calls only, on a stack of its own in the program's memory.
__attribute__((no_sanitize("address", "undefined"))) int try_tracing(void*) {
  const bool traced = ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
  ::syscall(SYS_exit_group, traced ? 0 : 1);
  return 1;
}

alignas(64) char child_stack[16 * 1024];

}  // namespace

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  // The child shares the program's memory and the program waits while it lives: a copy of a
  // sanitizer program's address space, and its teardown, held every exit for milliseconds. No
  // fork handlers run either, this late in the program's end.
  const int child = ::clone(&try_tracing, child_stack + sizeof child_stack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
  // No task to be had (the user's process limit): the checker's own tracer could not start either.
  if (child < 0)
    return 1;
  int status = 0;
  if (::waitpid(static_cast<pid_t>(child), &status, 0) != child)
    return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
}
