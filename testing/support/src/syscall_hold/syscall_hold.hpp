#pragma once

// A tracer of its own (a child of the test) follows every thread of a running process, those it
// starts later included, and keeps each one that enters a system call naming a path that ends in
// `suffix` stopped there for good, as a file system that never answers would. Every other call
// and every signal goes on as usual. The tracer ends with the destructor, or with the thread that
// made it (the test's process, however that ends), and its end lets the held threads go, if they
// still run; a held thread still ends with its process.
//
//   SyscallHold hold(app.pid(), "managed-runtime/install.lock");
//   ASSERT_TRUE(hold.following());
//   ... the quit ...
//   EXPECT_GT(hold.held(), 0);

#include <sys/types.h>

#include <string>

namespace caldermoss::syscall_hold {

class SyscallHold {
 public:
  SyscallHold(pid_t pid, std::string suffix);
  ~SyscallHold();
  SyscallHold(const SyscallHold&) = delete;
  SyscallHold& operator=(const SyscallHold&) = delete;

  // Whether every thread the process had was followed.
  bool following() const { return following_; }
  // How many calls have been held so far.
  int held();

 private:
  pid_t tracer_ = -1;
  int reports_ = -1;
  bool following_ = false;
  int held_ = 0;
};

}  // namespace caldermoss::syscall_hold
