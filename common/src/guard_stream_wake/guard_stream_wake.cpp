#include "guard_stream_wake/guard_stream_wake.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace caldermoss::guard_stream_wake {

std::expected<ReadWake, std::error_code> ReadWake::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return ReadWake(unique_fd::UniqueFd(fd));
}

void ReadWake::signal() const {
  // The counter is never read back, so the wake-up stays readable for every later wait.
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

bool ReadWake::wait_readable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || fds[1].revents != 0)
      return false;
    if (fds[0].revents != 0)
      return true;
  }
}

std::expected<std::unique_ptr<WakeableReader>, std::error_code> WakeableReader::start(Body body) {
  auto wake = ReadWake::create();
  if (!wake)
    return std::unexpected(wake.error());
  return std::make_unique<WakeableReader>(std::move(*wake), std::move(body));
}

WakeableReader::WakeableReader(ReadWake wake, Body body)
    : wake_(std::move(wake)),
      thread_([this, body = std::move(body)](std::stop_token stop) { body(wake_, stop); }) {}

WakeableReader::~WakeableReader() {
  thread_.request_stop();
  wake_.signal();
  thread_.join();
}

}  // namespace caldermoss::guard_stream_wake
