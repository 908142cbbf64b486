#pragma once

// Another process holding the vault lock, as a second application instance would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace caldermoss::testing {

class LockHolder {
 public:
  // Creates `root` (0700) and holds root/"secret-vault.lock" in a child until destroyed.
  explicit LockHolder(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0700);
    const std::string lock = (root / "secret-vault.lock").string();
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls after fork.
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1)
        ::_exit(1);
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_fd_ = hold[1];
    // Bounded: a child that cannot take the lock must fail the test, not hang it.
    pollfd waiting{ready[0], POLLIN, 0};
    char byte = 0;
    const bool held = ::poll(&waiting, 1, kReadyWaitMs) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!held) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the lock holder did not take the lock");
    }
  }
  ~LockHolder() {
    ::close(hold_fd_);
    // The child ends once its end of the pipe closes; one that does not is killed.
    int status = 0;
    for (int i = 0; i < kReadyWaitMs && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      ::usleep(1000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  static constexpr int kReadyWaitMs = 20000;
  pid_t pid_ = -1;
  int hold_fd_ = -1;
};

}  // namespace caldermoss::testing
