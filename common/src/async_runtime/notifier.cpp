/*
 * Keeps wake-ups as a counter that waiters compare with a value they hold, so a notification stays
 * visible after it was sent. One mutex guards the counter and the single consumer's cursor.
 */
#include "async_runtime/notifier.hpp"

#include "result/try.hpp"

namespace caldermoss::async_runtime {

Notifier::Generation Notifier::generation() const {
  locking::Lock lock(mutex_);
  return generation_;
}

void Notifier::notify() {
  {
    locking::Lock lock(mutex_);
    // Changed under the lock, so a waiter between its test and its sleep cannot miss it.
    ++generation_;
  }
  cv_.notify_all();
}

std::expected<Notifier::Generation, WaitError> Notifier::wait(Generation seen,
                                                              const Deadline& deadline,
                                                              std::stop_token stop) {
  locking::UniqueLock lock(mutex_);
  CALDERMOSS_CHECK(wait_until(lock.native(), cv_, deadline, std::move(stop), [&] {
    mutex_.assert_held();
    return generation_ != seen;
  }));
  return generation_;
}

std::expected<void, WaitError> Notifier::wait_for_notification(const Deadline& deadline,
                                                               std::stop_token stop) {
  locking::UniqueLock lock(mutex_);
  CALDERMOSS_CHECK(wait_until(lock.native(), cv_, deadline, std::move(stop), [&] {
    mutex_.assert_held();
    return generation_ != consumed_;
  }));
  // Jumps to the newest value: with consumed_ at 2 and generation_ at 5, three notifications end
  // one wait.
  consumed_ = generation_;
  return {};
}

}  // namespace caldermoss::async_runtime
