#pragma once

// Runs `body` in a forked child that has its own mount namespace with a fresh tmpfs mounted at
// `where`, so a test can put a foreign volume inside a tree without touching the host's mounts.
// The child's exit status is the body's result (0 for true); 77 when this machine allows no
// private mount, which the caller turns into a skip.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace caldermoss::maintenance::testing {

inline constexpr int kNoPrivateMount = 77;

inline int with_mount(const std::filesystem::path& where, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", where.c_str(), "tmpfs", 0, nullptr) != 0)
      ::_exit(kNoPrivateMount);
    ::_exit(body() ? 0 : 1);
  }
  if (pid < 0)
    return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace caldermoss::maintenance::testing
