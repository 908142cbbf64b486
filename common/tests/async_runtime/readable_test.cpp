/*
 * Tests waiting for a descriptor to become readable, the event that wakes such a wait, and the
 * conversion of a time limit for poll. Real pipes supply the bytes, the silence and the end of
 * input. Waits that should block run on another thread, so the test can end them with a stop or by
 * closing the write end.
 */
#include "async_runtime/readable.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <stop_token>
#include <utility>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::async_runtime {
namespace {

using namespace std::chrono_literals;
using unique_fd::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

TEST(WaitReadable, AStopEndsAWaitOnASilentPipe) {
  Pipe pipe;
  std::stop_source stop;
  auto waited = std::async(std::launch::async,
                           [&] { return wait_readable(pipe.read.get(), stop.get_token()); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  const auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WaitError::stopped);

  // Stopped before it starts, it does not wait at all, even with bytes waiting.
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  EXPECT_FALSE(wait_readable(pipe.read.get(), stop.get_token()));
}

TEST(WaitReadable, BytesOrTheEndOfInputEndTheWait) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  EXPECT_TRUE(wait_readable(pipe.read.get(), {}));
  char byte = 0;
  // Takes the byte out again, since a leftover one would end the second wait before the write end
  // is closed.
  ASSERT_EQ(::read(pipe.read.get(), &byte, 1), 1);

  std::stop_source stop;
  auto waited = std::async(std::launch::async,
                           [&] { return wait_readable(pipe.read.get(), stop.get_token()); });
  pipe.write.reset();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

bool readable_now(int fd) {
  // A zero timeout makes poll report the present state without waiting.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(WakeEvent, AWakeFromAStopOrAnotherThreadStaysUntilCleared) {
  auto event = WakeEvent::create();
  ASSERT_TRUE(event);
  EXPECT_FALSE(readable_now(event->fd()));
  event->wake();
  event->wake();
  EXPECT_TRUE(readable_now(event->fd()));
  // One clear undoes both wakes, so wakes are not counted.
  event->clear();
  EXPECT_FALSE(readable_now(event->fd()));

  std::stop_source stop;
  {
    std::stop_callback on_stop(stop.get_token(), WakeEvent::OnStop{&*event});
    // Runs the callback on this thread before returning, so the wake is in place when the scope
    // ends.
    stop.request_stop();
  }
  EXPECT_TRUE(readable_now(event->fd()));
}

// Rounding 1ns down to 0 would make a caller spin until its deadline. A negative limit becomes 0,
// because poll takes a negative timeout as endless. A hundred days is 8,640,000,000 ms, beyond an
// int, and is capped.
TEST(PollTimeout, RoundsUpToWholeMillisecondsAndNeverIsNoTimeOut) {
  const std::pair<Duration, int> cases[] = {
      {Duration::max(), -1},
      {Duration::zero(), 0},
      {-1s, 0},
      {1ns, 1},
      {1500us, 2},
      {3s, 3000},
      {std::chrono::hours(24 * 100), INT_MAX},
  };
  for (const auto& [limit, ms] : cases)
    EXPECT_EQ(poll_timeout_ms(limit), ms) << limit.count();
}

}  // namespace
}  // namespace caldermoss::async_runtime
