#pragma once

// A wake-up signal that is never lost.
//
// Every notify() bumps a generation. A waiter takes generation() before checking its condition and
// waits for the generation to move past it, so a notify() that lands between the check and the
// wait still ends the wait:
//
//   auto seen = notifier.generation();
//   while (!condition()) {
//     auto next = notifier.wait(seen, deadline, stop);
//     if (!next) return ...;  // timed out or stopped
//     seen = *next;
//   }
//
// For a single consumer, wait_for_notification() keeps that cursor itself.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>

#include "async_runtime/clock.hpp"
#include "locking/locking.hpp"

namespace caldermoss::async_runtime {

class Notifier {
 public:
  using Generation = std::uint64_t;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Generation generation() const;
  // Wakes every waiter and every later wait that saw an earlier generation.
  void notify();

  // Returns the current generation as soon as it differs from `seen`.
  std::expected<Generation, WaitError> wait(Generation seen, const Deadline& deadline,
                                            std::stop_token stop = {});

  // Single consumer: returns once a notify() happened since the last successful call (or since
  // construction). Several notifications before the call count as one.
  std::expected<void, WaitError> wait_for_notification(const Deadline& deadline,
                                                       std::stop_token stop = {});

 private:
  mutable locking::Mutex mutex_;
  std::condition_variable_any cv_;
  Generation generation_ CALDERMOSS_GUARDED_BY(mutex_) = 0;
  Generation consumed_ CALDERMOSS_GUARDED_BY(mutex_) = 0;
};

}  // namespace caldermoss::async_runtime
