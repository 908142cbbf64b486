#include "async_runtime/notifier.hpp"

#include "result/try.hpp"

namespace caldermoss::async_runtime {

Notifier::Generation Notifier::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Notifier::notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

std::expected<Notifier::Generation, WaitError> Notifier::wait(Generation seen,
                                                              const Deadline& deadline,
                                                              std::stop_token stop) {
  std::unique_lock lock(mutex_);
  CALDERMOSS_CHECK(
      wait_until(lock, cv_, deadline, std::move(stop), [&] { return generation_ != seen; }));
  return generation_;
}

std::expected<void, WaitError> Notifier::wait_for_notification(const Deadline& deadline,
                                                               std::stop_token stop) {
  std::unique_lock lock(mutex_);
  CALDERMOSS_CHECK(
      wait_until(lock, cv_, deadline, std::move(stop), [&] { return generation_ != consumed_; }));
  consumed_ = generation_;
  return {};
}

}  // namespace caldermoss::async_runtime
