#pragma once

// A clock that moves a second each time it is read, so a step that reads it in a loop runs
// through a long time limit at once. Nothing may wait on it: a wait only checks its condition.

#include <atomic>
#include <chrono>

#include "async_runtime/clock.hpp"

namespace caldermoss::test_support {

class TickingClock final : public async_runtime::Clock {
 public:
  async_runtime::TimePoint now() const override {
    return base_ + std::chrono::seconds(ticks_.fetch_add(1));
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                  async_runtime::TimePoint, std::stop_token,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

 private:
  const async_runtime::TimePoint base_ = std::chrono::steady_clock::now();
  mutable std::atomic<int> ticks_{0};
};

}  // namespace caldermoss::test_support
