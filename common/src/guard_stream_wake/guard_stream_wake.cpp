#include "guard_stream_wake/guard_stream_wake.hpp"

#include <poll.h>

#include <cerrno>

#include "threads/threads.hpp"

namespace caldermoss::guard_stream_wake {

std::expected<ReadWake, std::error_code> ReadWake::create() {
  auto event = async_runtime::WakeEvent::create();
  if (!event)
    return std::unexpected(event.error());
  return ReadWake(std::move(*event));
}

// The event is never cleared, so the wake-up stays readable for every later wait.
void ReadWake::signal() const {
  event_.wake();
}

bool ReadWake::wait_readable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {event_.fd(), POLLIN, 0}};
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
  auto reader = std::make_unique<WakeableReader>(std::move(*wake));
  // At the user's process limit there is no thread to read with: the caller's error, not ours.
  auto thread = threads::make([raw = reader.get(), body = std::move(body)](std::stop_token stop) {
    body(raw->wake_, stop);
  });
  if (!thread)
    return std::unexpected(thread.error());
  reader->thread_ = std::move(*thread);
  return reader;
}

WakeableReader::WakeableReader(ReadWake wake) : wake_(std::move(wake)) {}

WakeableReader::~WakeableReader() {
  thread_.request_stop();
  wake_.signal();
  if (thread_.joinable())
    thread_.join();
}

}  // namespace caldermoss::guard_stream_wake
