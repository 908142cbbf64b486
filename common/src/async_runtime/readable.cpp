/*
 * Blocks in poll on a descriptor next to an eventfd, so a stop request can end the block.
 * wait_readable() makes its own event for each call and has a stop callback write to it. The
 * eventfd holds its count until clear() reads it, so a wake before the poll still counts.
 */
#include "async_runtime/readable.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace caldermoss::async_runtime {

std::expected<WakeEvent, std::error_code> WakeEvent::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return WakeEvent(unique_fd::UniqueFd(fd));
}

void WakeEvent::wake() const {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void WakeEvent::clear() const {
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

int poll_timeout_ms(Duration limit) {
  if (limit == Duration::max())
    return -1;
  if (limit <= Duration::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  // A longer limit is cut to INT_MAX, so such a poll can end before the limit.
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::expected<void, WaitError> wait_readable(int fd, std::stop_token stop) {
  if (stop.stop_requested())
    return std::unexpected(WaitError::stopped);
  auto wake = WakeEvent::create();
  // Without a wake-up the read that follows still ends with its input; it only cannot be
  // stopped early.
  if (!wake)
    return {};
  // Declared after wake, so it is destroyed first and cannot reach a closed event. A stop
  // requested since the first check runs it right here.
  std::stop_callback on_stop(stop, WakeEvent::OnStop{&*wake});
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR)
      continue;
    // Input that arrives together with a stop wins, so it is still read.
    if (rc > 0 && fds[1].revents != 0 && fds[0].revents == 0)
      return std::unexpected(WaitError::stopped);
    return {};
  }
}

}  // namespace caldermoss::async_runtime
