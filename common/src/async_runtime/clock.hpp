#pragma once

// Clocks, deadlines and bounded waits.
//
// Everything timed takes a Clock (through a Deadline), so a test drives time with a ManualClock and
// a 120-second deadline passes in microseconds without sleeping. Every wait ends on its predicate,
// its deadline or its stop token, whichever comes first.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

namespace caldermoss::async_runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Why a bounded wait ended without what it waited for.
enum class WaitError {
  timed_out,  // the deadline passed
  stopped,    // the stop token was requested
};
std::string_view to_string(WaitError error);

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // With `lock` held on entry and on return: waits on `cv` until `ready()` holds, this clock
  // reaches `deadline`, or `stop` is requested. Returns ready() as last evaluated under the lock.
  // Whoever makes ready() true must notify `cv` (holding the lock or after changing the state
  // under it). TimePoint::max() waits without a deadline.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          TimePoint deadline, std::stop_token stop,
                          const std::function<bool()>& ready) const = 0;

  // The longest a wait that this clock cannot wake (a poll on descriptors) may sleep for real
  // before it reads this clock again to see whether `deadline` has come. A clock that follows
  // real time gives the time left, so the wait sleeps until something happens or the deadline is
  // due; a clock that a test moves gives a short slice. TimePoint::max() gives Duration::max().
  virtual Duration poll_limit(TimePoint deadline) const;
};

// The process-wide real clock (std::chrono::steady_clock).
const Clock& steady_clock();

// A clock that moves only when told to. advance() and set() wake every wait on this clock and
// return once each has re-checked its deadline, so after advance() a waiter whose deadline passed
// is on its way out and one whose deadline did not is waiting again. Do not call them while
// holding a mutex that a waiter uses.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point far from TimePoint's limits.
  ManualClock();
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  TimePoint deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override;

  void advance(Duration by);
  void set(TimePoint to);  // never moves backwards: an earlier time is ignored

  // Waits for real until at least `count` waits are blocked on this clock, so a test knows a
  // thread is parked on its deadline before moving time.
  void wait_for_waiters(std::size_t count) const;
  std::size_t waiters() const;

 private:
  struct Waiter;
  void wake(const std::vector<std::shared_ptr<Waiter>>& snapshot, std::uint64_t epoch);

  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_changed_;
  TimePoint now_;
  std::uint64_t epoch_ = 0;  // bumped by every move of the time
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A point in time on a given clock. The clock must outlive the deadline.
class Deadline {
 public:
  static Deadline after(const Clock& clock, Duration d);
  static Deadline at(const Clock& clock, TimePoint when) { return Deadline(clock, when); }
  // Never expires; waits with it end only on their condition or stop token.
  static Deadline never(const Clock& clock = steady_clock()) {
    return Deadline(clock, TimePoint::max());
  }

  const Clock& clock() const { return *clock_; }
  TimePoint when() const { return when_; }
  bool is_never() const { return when_ == TimePoint::max(); }
  bool expired() const { return !is_never() && clock_->now() >= when_; }
  // Zero once expired; Duration::max() for never.
  Duration remaining() const;
  // The earlier of the two (on this deadline's clock).
  Deadline earliest(const Deadline& other) const;
  // How long a poll on descriptors may sleep for real before it looks at this deadline again.
  Duration poll_limit() const { return clock_->poll_limit(when_); }

 private:
  Deadline(const Clock& clock, TimePoint when) : clock_(&clock), when_(when) {}
  const Clock* clock_;
  TimePoint when_;
};

// Waits on `cv` with `lock` held until ready(), the deadline or a stop request.
// Returns success when ready() held, else why it did not.
std::expected<void, WaitError> wait_until(std::unique_lock<std::mutex>& lock,
                                          std::condition_variable_any& cv, const Deadline& deadline,
                                          std::stop_token stop, const std::function<bool()>& ready);

// A timer: returns success once the deadline is reached, `stopped` if the stop token is requested
// first.
std::expected<void, WaitError> sleep_until(const Deadline& deadline, std::stop_token stop);
std::expected<void, WaitError> sleep_for(const Clock& clock, Duration d, std::stop_token stop);

}  // namespace caldermoss::async_runtime
