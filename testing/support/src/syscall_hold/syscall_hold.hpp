#pragma once

// A tracer of its own (a child of the test) follows every thread of a running process, those it
// starts later included, and keeps each one that enters a system call on a path that ends in
// `suffix` stopped there for good, as a file system that never answers would: a call naming the
// path (a relative one completed by its directory), or one on a descriptor of that file (its
// lock, its close, its reads and writes). Every other call and every signal goes on as usual. A
// process stopped by SIGSTOP before it starts its program is followed from its first call on,
// once it is sent SIGCONT. The tracer ends with the destructor, or with the thread that
// made it (the test's process, however that ends), and its end lets the held threads go, if they
// still run; a held thread still ends with its process.
//
//   SyscallHold hold(app.pid(), "managed-runtime/install.lock");
//   ASSERT_TRUE(hold.following());
//   ... the quit ...
//   EXPECT_GT(hold.held(), 0);

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "memory_scan/memory_scan.hpp"

namespace caldermoss::syscall_hold {

// Which calls on the paths are held.
enum class Calls {
  any,
  // Only a lock taken or asked on a descriptor of the file (flock, fcntl): the calls that open,
  // read or look at it go on, so a process is held between opening a lock and taking it.
  locks,
};

class SyscallHold {
 public:
  SyscallHold(pid_t pid, std::string suffix, Calls calls = Calls::any);
  // Several paths at once: every call on any of them is held.
  SyscallHold(pid_t pid, std::vector<std::string> suffixes, Calls calls = Calls::any);
  ~SyscallHold();
  SyscallHold(const SyscallHold&) = delete;
  SyscallHold& operator=(const SyscallHold&) = delete;

  // Whether every thread the process had was followed.
  bool following() const { return following_; }
  // How many calls have been held so far, in all and on the path of suffix `which`.
  int held();
  int held(std::size_t which);

 private:
  void read_reports();

  pid_t tracer_ = -1;
  int reports_ = -1;
  bool following_ = false;
  std::vector<int> held_;
};

// Holds one thread of another process where it is, as a hung system call would: a tracer of the
// same kind seizes and interrupts it, and stays until that thread has ended, so the end is reaped
// and never holds back that of the process. Its end lets the thread go, if it still runs.
class HeldThread {
 public:
  explicit HeldThread(pid_t thread);
  ~HeldThread();
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  bool held() const { return held_; }

 private:
  pid_t tracer_ = -1;
  int reports_ = -1;
  bool held_ = false;
};

// Reads the vector registers of every thread that `pid` makes while it lives, as each stops before
// its first instruction, holding only what the kernel copied from the thread that made it, and
// looks in each register for runs of `window` or more of `value`'s bytes. A tracer of the same
// kind follows every thread of the process; each new one goes on once read.
struct Birth {
  pid_t thread = 0;
  int holding = 0;  // registers with a run of the value
  int longest = 0;  // its longest run, in bytes
};

class ThreadBirths {
 public:
  ThreadBirths(pid_t pid, const memory_scan::Hidden& value, std::size_t window = 8);
  ~ThreadBirths();
  ThreadBirths(const ThreadBirths&) = delete;
  ThreadBirths& operator=(const ThreadBirths&) = delete;

  // Whether every thread the process had was followed.
  bool following() const { return following_; }
  // Every thread made since, in the order they started; those read so far.
  const std::vector<Birth>& births();

 private:
  pid_t tracer_ = -1;
  int reports_ = -1;
  bool following_ = false;
  std::vector<Birth> births_;
};

}  // namespace caldermoss::syscall_hold
