#include "parent_death/parent_death.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace caldermoss::parent_death {
namespace {

// What tie_to_parent() was handed; -1 without.
int& parent_tie() {
  static int fd = -1;
  return fd;
}

// Whether the parent the tie stands for is gone: every holder of its write end has closed it.
bool tie_hung_up() {
  const int fd = parent_tie();
  if (fd < 0)
    return false;
  pollfd ended{fd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1 && (ended.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

ParentDeath::ParentDeath() : parent_(::getppid()) {
  if (::prctl(PR_GET_PDEATHSIG, &signal_) != 0)
    signal_ = 0;
}

void ParentDeath::again() const {
  if (signal_ == 0)
    return;
  // An exit, not a signal to itself: the first process of a pid namespace ignores that from
  // inside it. Its exit ends everything in the namespace.
  if (::prctl(PR_SET_PDEATHSIG, signal_) != 0 || ::getppid() != parent_ || tie_hung_up())
    ::_exit(128 + signal_);
}

void tie_to_parent(unique_fd::UniqueFd read_end) {
  if (!read_end || ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC) != 0)
    return;
  if (parent_tie() >= 0)
    ::close(parent_tie());
  parent_tie() = read_end.release();
}

}  // namespace caldermoss::parent_death
