#include "unique_fd/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace caldermoss::unique_fd {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Never retried on EINTR: on Linux the descriptor is released either way. errno is kept, so
  // an owner that goes on an error path does not hide the error being reported.
  if (old >= 0 && old != fd) {
    const int saved = errno;
    ::close(old);
    errno = saved;
  }
}

}  // namespace caldermoss::unique_fd
