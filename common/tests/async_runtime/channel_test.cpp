/*
 * Checks a bounded channel between threads: what it refuses, when a blocked party wakes, and what
 * is left to receive after a close. A failed send carries both a reason and the value, so
 * move-only values are not lost. Threads write their outcome to a local variable that the test
 * reads only after joining them. Waits run on the real clock with a generous bound, on a manual
 * clock, or without a deadline where a close or stop must end them.
 */
#include "async_runtime/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace caldermoss::async_runtime {
namespace {

using namespace std::chrono_literals;

// Long enough not to matter on a slow machine, yet a wake-up that never comes ends as a failure
// and not as a hang.
Deadline safety() {
  return Deadline::after(steady_clock(), 60s);
}

TEST(Channel, HoldsAtMostItsCapacityAndHandsBackWhatItRefuses) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.try_send(std::make_unique<int>(1)).has_value());
  EXPECT_TRUE(ch.try_send(std::make_unique<int>(2)).has_value());
  auto refused = ch.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ChannelError::full);
  ASSERT_NE(refused.error().value, nullptr);
  EXPECT_EQ(*refused.error().value, 3);
  EXPECT_EQ(ch.size(), 2u);

  // A blocking send on a full channel times out on its deadline (test clock, no real wait).
  ManualClock clock;
  std::expected<void, SendError<std::unique_ptr<int>>> blocked;
  std::jthread sender(
      [&] { blocked = ch.send(std::make_unique<int>(4), Deadline::after(clock, 5s)); });
  // The sender computes its deadline on its own thread. Advancing before it waits could put the
  // deadline at 10s on a clock that stops at 5s, and the join would never return.
  clock.wait_for_waiters(1);
  clock.advance(5s);
  sender.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ChannelError::timed_out);
  EXPECT_EQ(*blocked.error().value, 4);

  EXPECT_EQ(*ch.try_receive().value(), 1);  // first in, first out
  EXPECT_EQ(*ch.try_receive().value(), 2);
  EXPECT_EQ(ch.try_receive().error(), ChannelError::empty);
}

TEST(Channel, BlockedSenderProceedsWhenSpaceFrees) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1).has_value());
  std::expected<void, SendError<int>> sent;
  // The sender may reach the full channel before or after the first receive. Either way 1 comes
  // out first, and the second receive waits for 2 if need be.
  std::jthread sender([&] { sent = ch.send(2, safety()); });
  EXPECT_EQ(ch.receive(safety()).value(), 1);
  EXPECT_EQ(ch.receive(safety()).value(), 2);
  sender.join();
  EXPECT_TRUE(sent.has_value());
}

TEST(Channel, CloseLetsReceiversDrainThenReportsClosed) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.try_send("a").has_value());
  ASSERT_TRUE(ch.try_send("b").has_value());
  ch.close();
  // Closing ends sending at once but keeps the two values already held; receivers see `closed`
  // only once those are gone.
  auto late = ch.try_send("c");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ChannelError::closed);
  EXPECT_EQ(late.error().value, "c");
  EXPECT_EQ(ch.receive(safety()).value(), "a");
  EXPECT_EQ(ch.try_receive().value(), "b");
  EXPECT_EQ(ch.receive(safety()).error(), ChannelError::closed);
  EXPECT_EQ(ch.try_receive().error(), ChannelError::closed);
}

TEST(Channel, CloseAndStopWakeBlockedParties) {
  Channel<int> ch(1);
  std::expected<int, ChannelError> received;
  // The close may land before the receiver blocks or after; both must end in `closed`, as there is
  // no deadline to fall back on.
  std::jthread receiver([&] { received = ch.receive(Deadline::never()); });
  ch.close();
  receiver.join();
  EXPECT_EQ(received.error(), ChannelError::closed);

  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(0).has_value());
  std::expected<void, SendError<int>> sent;
  std::jthread sender([&] { sent = full.send(1, Deadline::never()); });
  full.close();
  sender.join();
  EXPECT_EQ(sent.error().kind, ChannelError::closed);

  Channel<int> idle(1);
  std::stop_source stop;
  std::jthread stopped([&] { received = idle.receive(stop.get_token()); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(received.error(), ChannelError::stopped);
}

TEST(Channel, DeliversEveryValueOnceAcrossThreads) {
  Channel<int> ch(3);
  constexpr int kPerProducer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      // Each producer has its own range: producer 2 sends 4000 to 5999, so its sixth value is
      // 4005. A value thus indexes `seen` directly, and a count of 0 or 2 shows a loss or a
      // duplicate.
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_TRUE(ch.send(p * kPerProducer + i, safety()));
    });
  }
  std::vector<int> seen(3 * kPerProducer, 0);
  for (int i = 0; i < 3 * kPerProducer; ++i) {
    auto v = ch.receive(safety());
    ASSERT_TRUE(v.has_value());
    ++seen[static_cast<std::size_t>(*v)];
  }
  for (int count : seen)
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace caldermoss::async_runtime
