#include "async_runtime/clock.hpp"

#include <algorithm>

namespace caldermoss::async_runtime {

std::string_view to_string(WaitError error) {
  switch (error) {
    case WaitError::timed_out:
      return "timed_out";
    case WaitError::stopped:
      return "stopped";
  }
  return "unknown";
}

namespace {

// How often a poll looks at a clock that moves other than with real time: nothing it waits on
// tells it that such a clock was moved.
constexpr std::chrono::milliseconds kMovedClockSlice{100};

// What is left from `now` until `deadline`; Duration::max() for a deadline that never comes.
Duration time_left(TimePoint now, TimePoint deadline) {
  if (deadline == TimePoint::max())
    return Duration::max();
  return now >= deadline ? Duration::zero() : deadline - now;
}

}  // namespace

Duration Clock::poll_limit(TimePoint deadline) const {
  if (deadline == TimePoint::max())
    return Duration::max();
  return std::min<Duration>(time_left(now(), deadline), kMovedClockSlice);
}

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  Duration poll_limit(TimePoint deadline) const override { return time_left(now(), deadline); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  TimePoint deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override {
    // Converting TimePoint::max() inside wait_until would overflow.
    if (deadline == TimePoint::max())
      return cv.wait(lock, std::move(stop), [&] { return ready(); });
    return cv.wait_until(lock, std::move(stop), deadline, [&] { return ready(); });
  }
};

TimePoint saturating_add(TimePoint t, Duration d) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d > Duration::zero() ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(sum));
}

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

// ---- ManualClock ----

// One thread blocked in wait_until. `mutex` guards `active`, `user` and `cv`: advance() notifies
// only while the entry is active, and the waiter clears it before it returns, so advance() never
// touches a waiter's mutex or condition variable after the wait is over.
struct ManualClock::Waiter {
  std::mutex mutex;
  bool active = true;
  std::mutex* user;
  std::condition_variable_any* cv;
  // The clock's epoch when this waiter last checked its deadline (guarded by the clock's mutex).
  std::uint64_t seen_epoch = 0;
  bool registered = true;  // guarded by the clock's mutex
};

ManualClock::ManualClock() : ManualClock(TimePoint{} + std::chrono::hours(24 * 365)) {}
ManualClock::ManualClock(TimePoint start) : now_(start) {}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             TimePoint deadline, std::stop_token stop,
                             const std::function<bool()>& ready) const {
  if (ready())
    return true;
  auto w = std::make_shared<Waiter>();
  w->user = lock.mutex();
  w->cv = &cv;
  {
    std::lock_guard clock_lock(mutex_);
    w->seen_epoch = epoch_;
    waiters_.push_back(w);
  }
  waiters_changed_.notify_all();

  cv.wait(lock, std::move(stop), [&] {
    if (ready())
      return true;
    bool due = false;
    {
      std::lock_guard clock_lock(mutex_);
      due = now_ >= deadline;
      w->seen_epoch = epoch_;
    }
    waiters_changed_.notify_all();
    return due;
  });

  // Leave the registry without holding the caller's lock: advance() takes the entry's mutex
  // before the caller's.
  lock.unlock();
  {
    std::lock_guard entry_lock(w->mutex);
    w->active = false;
  }
  {
    std::lock_guard clock_lock(mutex_);
    w->registered = false;
    std::erase(waiters_, w);
  }
  waiters_changed_.notify_all();
  lock.lock();
  return ready();
}

void ManualClock::advance(Duration by) {
  std::vector<std::shared_ptr<Waiter>> snapshot;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    now_ = saturating_add(now_, std::max(by, Duration::zero()));
    epoch = ++epoch_;
    snapshot = waiters_;
  }
  wake(snapshot, epoch);
}

void ManualClock::set(TimePoint to) {
  std::vector<std::shared_ptr<Waiter>> snapshot;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, to);
    epoch = ++epoch_;
    snapshot = waiters_;
  }
  wake(snapshot, epoch);
}

void ManualClock::wake(const std::vector<std::shared_ptr<Waiter>>& snapshot, std::uint64_t epoch) {
  for (const auto& w : snapshot) {
    std::lock_guard entry_lock(w->mutex);
    if (!w->active)
      continue;
    // Taking the waiter's own lock orders this notify after its last check of the time.
    std::lock_guard user_lock(*w->user);
    w->cv->notify_all();
  }
  // Return only once every waiter has seen the new time, so a test's next step observes its
  // effect: the waiter has either returned or gone back to waiting.
  std::unique_lock lock(mutex_);
  waiters_changed_.wait(lock, [&] {
    return std::all_of(snapshot.begin(), snapshot.end(),
                       [&](const auto& w) { return !w->registered || w->seen_epoch >= epoch; });
  });
}

void ManualClock::wait_for_waiters(std::size_t count) const {
  std::unique_lock lock(mutex_);
  waiters_changed_.wait(lock, [&] { return waiters_.size() >= count; });
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// ---- Deadline and waits ----

Deadline Deadline::after(const Clock& clock, Duration d) {
  return Deadline(clock, saturating_add(clock.now(), d));
}

Duration Deadline::remaining() const {
  return is_never() ? Duration::max() : time_left(clock_->now(), when_);
}

Deadline Deadline::earliest(const Deadline& other) const {
  return Deadline(*clock_, std::min(when_, other.when_));
}

std::expected<void, WaitError> wait_until(std::unique_lock<std::mutex>& lock,
                                          std::condition_variable_any& cv, const Deadline& deadline,
                                          std::stop_token stop,
                                          const std::function<bool()>& ready) {
  if (deadline.clock().wait_until(lock, cv, deadline.when(), stop, ready))
    return {};
  if (stop.stop_requested())
    return std::unexpected(WaitError::stopped);
  return std::unexpected(WaitError::timed_out);
}

std::expected<void, WaitError> sleep_until(const Deadline& deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  while (!deadline.expired()) {
    if (stop.stop_requested())
      return std::unexpected(WaitError::stopped);
    deadline.clock().wait_until(lock, cv, deadline.when(), stop, [] { return false; });
  }
  // A stop request that raced with the deadline loses: the time has come.
  return {};
}

std::expected<void, WaitError> sleep_for(const Clock& clock, Duration d, std::stop_token stop) {
  return sleep_until(Deadline::after(clock, d), std::move(stop));
}

}  // namespace caldermoss::async_runtime
