#pragma once

// Waits on descriptors that a stop request ends: a thread that reads a pipe or a terminal can
// then be joined without waiting for the other side to write or close.

#include <expected>
#include <stop_token>
#include <system_error>
#include <utility>

#include "async_runtime/clock.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::async_runtime {

// Returns once `fd` has bytes to read, has reached its end or failed (the read that follows
// tells which), or with `stopped` as soon as `stop` is requested. Never times out.
std::expected<void, WaitError> wait_readable(int fd, std::stop_token stop);

// A descriptor to poll beside others, which another thread (or a stop callback) makes readable
// to end the poll early: it stays readable from wake() until clear().
class WakeEvent {
 public:
  static std::expected<WakeEvent, std::error_code> create();

  int fd() const { return fd_.get(); }
  // Safe from any thread and from a stop callback.
  void wake() const;
  // Takes every wake so far.
  void clear() const;

  // A stop callback that wakes the event: std::stop_callback<WakeEvent::OnStop>.
  struct OnStop {
    const WakeEvent* event;
    void operator()() const { event->wake(); }
  };

 private:
  explicit WakeEvent(unique_fd::UniqueFd fd) : fd_(std::move(fd)) {}
  unique_fd::UniqueFd fd_;
};

// poll(2)'s time-out for a wait of `limit`: rounded up to whole milliseconds, so the wait does not
// end just before its deadline and go round again; -1 (no time-out) for Duration::max().
int poll_timeout_ms(Duration limit);

}  // namespace caldermoss::async_runtime
