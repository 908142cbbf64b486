#include "async_runtime/readable.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace caldermoss::async_runtime {
namespace {

struct Wake {
  int fd;
  void operator()() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

std::expected<void, WaitError> wait_readable(int fd, std::stop_token stop) {
  if (stop.stop_requested())
    return std::unexpected(WaitError::stopped);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  // Without a wake-up the read that follows still ends with its input; it only cannot be
  // stopped early.
  if (wake < 0)
    return {};
  std::expected<void, WaitError> out;
  {
    std::stop_callback on_stop(stop, Wake{wake});
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR)
        continue;
      if (rc > 0 && fds[1].revents != 0 && fds[0].revents == 0)
        out = std::unexpected(WaitError::stopped);
      break;
    }
  }
  ::close(wake);
  return out;
}

}  // namespace caldermoss::async_runtime
