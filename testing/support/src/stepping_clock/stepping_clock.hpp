#pragma once

// A clock for single-threaded tests of code that pauses between attempts: a wait that is not
// ready at once jumps the time to its deadline instead of blocking, so a retry loop runs its whole
// window at once while each pause is kept for the test to read.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "async_runtime/clock.hpp"

namespace caldermoss::test_support {

class SteppingClock final : public async_runtime::Clock {
 public:
  explicit SteppingClock(async_runtime::TimePoint start = async_runtime::TimePoint{} +
                                                          std::chrono::hours(1))
      : now_(start) {}

  async_runtime::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  async_runtime::TimePoint deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override {
    if (ready() || stop.stop_requested())
      return ready();
    // Nothing would ever move the time to a deadline that never comes.
    if (deadline == async_runtime::TimePoint::max())
      return cv.wait(lock, std::move(stop), [&] { return ready(); });
    {
      std::lock_guard guard(mutex_);
      if (deadline > now_) {
        sleeps_.push_back(deadline - now_);
        now_ = deadline;
      }
    }
    if (on_sleep)
      on_sleep();
    return ready();
  }

  void advance(async_runtime::Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  std::vector<async_runtime::Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  async_runtime::Duration slept() const {
    std::lock_guard lock(mutex_);
    async_runtime::Duration total{};
    for (auto d : sleeps_)
      total += d;
    return total;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

  // Runs after every pause, with the time already moved.
  std::function<void()> on_sleep;

 private:
  mutable std::mutex mutex_;
  mutable async_runtime::TimePoint now_;
  mutable std::vector<async_runtime::Duration> sleeps_;
};

}  // namespace caldermoss::test_support
