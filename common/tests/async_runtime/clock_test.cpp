#include "async_runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async_runtime/notifier.hpp"

namespace caldermoss::async_runtime {
namespace {

using namespace std::chrono_literals;

// A real-time bound for waits that must not hang a broken build forever.
Deadline safety() {
  return Deadline::after(steady_clock(), 60s);
}

TEST(ManualClock, RunsALongDeadlineWithoutRealTimePassing) {
  const auto real_start = std::chrono::steady_clock::now();
  ManualClock clock;
  const Deadline deadline = Deadline::after(clock, 120s);
  std::atomic<bool> woke{false};
  std::expected<void, WaitError> result;
  std::jthread sleeper([&] {
    result = sleep_until(deadline, {});
    woke = true;
  });
  clock.wait_for_waiters(1);
  clock.advance(119s);
  // advance() returns once the sleeper has re-checked its deadline: not yet due.
  EXPECT_FALSE(woke);
  EXPECT_EQ(deadline.remaining(), 1s);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(deadline.expired());
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

TEST(ManualClock, StopTokenEndsAWaitBeforeItsDeadline) {
  ManualClock clock;
  std::stop_source stop;
  std::expected<void, WaitError> result;
  std::jthread sleeper([&] { result = sleep_for(clock, 1h, stop.get_token()); });
  clock.wait_for_waiters(1);
  stop.request_stop();
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WaitError::stopped);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(SteadyClock, StopTokenEndsAnUnboundedSleep) {
  std::stop_source stop;
  std::expected<void, WaitError> result;
  std::jthread sleeper([&] { result = sleep_until(Deadline::never(), stop.get_token()); });
  stop.request_stop();
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WaitError::stopped);
}

TEST(Deadline, SaturatesAndOrders) {
  ManualClock clock;
  const Deadline far = Deadline::after(clock, Duration::max());
  EXPECT_TRUE(far.is_never());
  EXPECT_FALSE(far.expired());
  const Deadline soon = Deadline::after(clock, 5s);
  EXPECT_EQ(far.earliest(soon).when(), soon.when());
  EXPECT_TRUE(Deadline::after(clock, -5s).expired());
  clock.set(clock.now() - 1h);  // never backwards
  EXPECT_EQ(soon.remaining(), 5s);
}

// A poll on descriptors sleeps for real: to the deadline itself on the real clock, but only a
// slice at a time on a clock that a test moves, since moving that clock wakes no descriptor.
TEST(Deadline, APollSleepsToARealDeadlineAndBrieflyOnAMovedClock) {
  ManualClock manual;
  const auto real_limit = Deadline::after(steady_clock(), 5s).poll_limit();
  EXPECT_GT(real_limit, 4s);
  EXPECT_LE(real_limit, 5s);
  const auto moved_limit = Deadline::after(manual, 120s).poll_limit();
  EXPECT_GT(moved_limit, Duration::zero());
  EXPECT_LE(moved_limit, 1s);
  for (const Clock* clock : {&steady_clock(), static_cast<const Clock*>(&manual)}) {
    EXPECT_EQ(Deadline::never(*clock).poll_limit(), Duration::max());
    EXPECT_EQ(Deadline::at(*clock, clock->now() - 1s).poll_limit(), Duration::zero());
  }
}

TEST(Notifier, NotifyBeforeWaitIsNotLost) {
  ManualClock clock;
  Notifier n;
  const auto seen = n.generation();
  n.notify();  // lands between the caller's check and its wait
  auto next = n.wait(seen, Deadline::after(clock, 1s));
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, seen);

  // Single consumer: one notify before the wait ends exactly one wait; two coalesce.
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait_for_notification(Deadline::after(clock, 1s)).has_value());
  std::expected<void, WaitError> second;
  std::jthread waiter([&] { second = n.wait_for_notification(Deadline::after(clock, 1s)); });
  clock.wait_for_waiters(1);
  clock.advance(1s);
  waiter.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), WaitError::timed_out);
}

TEST(Notifier, WakesABlockedWaiter) {
  Notifier n;
  const auto seen = n.generation();
  std::expected<Notifier::Generation, WaitError> got;
  std::jthread waiter([&] { got = n.wait(seen, safety()); });
  n.notify();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, seen + 1);
}

}  // namespace
}  // namespace caldermoss::async_runtime
