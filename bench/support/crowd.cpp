/*
 * Forks sleeping processes under another user id and holds them until the owning object kills and
 * reaps them. Crowd::start learns over a shared pipe, one byte per child, that each has changed
 * user; if bytes are lacking, the partial crowd is destroyed and nothing returned. SharedCrowd
 * tries a single child before the full count, and ensure() rebuilds the crowd after end().
 */
#include "crowd.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace caldermoss::bench_support {

// The source must end up empty, or its destructor would kill the processes taken over here.
Crowd::Crowd(Crowd&& other) noexcept : pids_(std::exchange(other.pids_, {})) {}

Crowd::~Crowd() {
  // All are signalled before the first wait, so they end side by side.
  for (const pid_t pid : pids_)
    ::kill(pid, SIGKILL);
  for (const pid_t pid : pids_)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::optional<Crowd> Crowd::start(int count, uid_t user) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::nullopt;
  Crowd crowd;
  const pid_t parent = ::getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // The user id goes last: without root's id the groups could no longer be changed.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
          ::setresuid(user, user, user) != 0)
        ::_exit(1);
      // A change of user clears the parent-death signal.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had the parent died before prctl, no signal would ever come; a changed parent id reveals
      // that.
      if (::getppid() != parent)
        ::_exit(1);
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1)
        ::_exit(1);
      ::close(ready[1]);
      for (;;)
        ::pause();
    }
    if (pid < 0)
      break;
    crowd.pids_.push_back(pid);
  }
  ::close(ready[1]);
  // A child that could not change user ends without its byte: the pipe closes short.
  int said = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (said < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{ready[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      break;
    // One read may collect the bytes of many children, hence the sum.
    char bytes[512];
    const ssize_t n = ::read(ready[0], bytes, sizeof bytes);
    if (n <= 0)
      break;
    said += static_cast<int>(n);
  }
  ::close(ready[0]);
  if (said != count)
    return std::nullopt;
  return std::optional<Crowd>(std::move(crowd));
}

SharedCrowd::SharedCrowd(int count) : count_(count) {
  auto own = test_support::OwnUser::take();
  if (!own) {
    why_ = own.error();
    return;
  }
  user_.emplace(std::move(*own));
  // Found by trying: a child that may not change user says nothing.
  if (!Crowd::start(1, user_->id())) {
    why_ = "its children may not change to another user (root may)";
    return;
  }
  made_ = ensure();
  if (!made_)
    why_ = "not every one of " + std::to_string(count) +
           " processes of another user could be started (a process cap?)";
}

bool SharedCrowd::ensure() {
  // Without a user id from the constructor this stays false.
  if (!crowd_ && user_) {
    if (auto made = Crowd::start(count_, user_->id()))
      crowd_.emplace(std::move(*made));
  }
  return crowd_.has_value();
}

}  // namespace caldermoss::bench_support
