#include "unique_fd/unique_fd.hpp"

#include <unistd.h>

namespace caldermoss::unique_fd {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Never retried on EINTR: on Linux the descriptor is released either way.
  if (old >= 0 && old != fd)
    ::close(old);
}

}  // namespace caldermoss::unique_fd
