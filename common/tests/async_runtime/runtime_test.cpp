#include "async_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async_runtime/notifier.hpp"
#include "memory_scan/memory_scan.hpp"
#include "secret/secret_buffer.hpp"
#include "test_support/process_limit.hpp"

namespace caldermoss::async_runtime {
namespace {

using namespace std::chrono_literals;

Deadline safety() {
  return Deadline::after(steady_clock(), 60s);
}

// Waits (without sleeping) until `done()` holds; the bound turns a hang into a failure.
template <class F>
bool eventually(F done) {
  const Deadline limit = safety();
  while (!done()) {
    if (limit.expired())
      return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Runtime, GrowsSoBlockedTasksCannotStarveTheOneThatReleasesThem) {
  constexpr int kBlocked = 24;
  Runtime rt;
  Notifier release;
  const auto before = release.generation();
  std::vector<JoinHandle<bool>> waiting;
  for (int i = 0; i < kBlocked; ++i) {
    waiting.push_back(rt.spawn([&] { return release.wait(before, safety()).has_value(); }));
  }
  // Runs only if the pool grew past the blocked tasks.
  auto releaser = rt.spawn([&] { release.notify(); });
  EXPECT_TRUE(releaser.join(safety()).has_value());
  for (auto& h : waiting) {
    auto r = h.join(safety());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  EXPECT_GE(rt.workers(), static_cast<std::size_t>(kBlocked + 1));
}

TEST(Runtime, QueuesBeyondMaxWorkers) {
  Runtime rt({.max_workers = 2});
  Notifier release;
  const auto before = release.generation();
  std::atomic<int> started{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(rt.spawn([&] {
      ++started;
      (void)release.wait(before, safety());
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  EXPECT_EQ(rt.workers(), 2u);
  EXPECT_EQ(rt.queued(), 1u);
  release.notify();
  for (auto& h : hs)
    EXPECT_TRUE(h.join(safety()).has_value());
  EXPECT_EQ(started, 3);
}

TEST(Runtime, IdleWorkersRetireAfterTheIdleTimeout) {
  ManualClock clock;
  Runtime rt({.idle_timeout = 10s, .clock = &clock});
  ASSERT_EQ(rt.spawn([] { return 7; }).join(safety()).value(), 7);
  EXPECT_EQ(rt.workers(), 1u);
  clock.wait_for_waiters(1);  // the worker is idle
  clock.advance(9s);
  EXPECT_EQ(rt.workers(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return rt.workers() == 0; }));
  // A new task gets a new worker.
  EXPECT_EQ(rt.spawn([] { return 8; }).join(safety()).value(), 8);
}

TEST(Runtime, ShutdownStopsRunningTasksAndCancelsQueuedOnes) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.max_workers = 1});
  std::atomic<bool> running{false};
  auto blocked = rt->spawn([&](std::stop_token stop) {
    running = true;
    return sleep_until(Deadline::never(), stop).has_value() ? "slept" : "stopped";
  });
  auto queued = rt->spawn([] { return 1; });
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  rt->shutdown();
  EXPECT_EQ(std::string(blocked.join(safety()).value()), "stopped");
  EXPECT_EQ(queued.join(safety()).error().kind, JoinErrorKind::cancelled);
  EXPECT_EQ(rt->spawn([] { return 2; }).join(safety()).error().kind, JoinErrorKind::cancelled);
  EXPECT_EQ(rt->workers(), 0u);
  rt.reset();  // a second shutdown in the destructor is harmless
}

TEST(Runtime, JoinHandleStopsOneTaskAndReportsResultsOnce) {
  Runtime rt;
  auto a = rt.spawn([](std::stop_token stop) { return sleep_until(Deadline::never(), stop); });
  auto b = rt.spawn([] { return 5; });
  a.request_stop();
  auto ra = a.join(safety());
  ASSERT_TRUE(ra.has_value());
  EXPECT_EQ(ra->error(), WaitError::stopped);
  EXPECT_EQ(b.join(safety()).value(), 5);
  EXPECT_EQ(b.join(safety()).error().kind, JoinErrorKind::taken);
  EXPECT_TRUE(b.finished());
}

TEST(Runtime, JoinTimesOutOnTheTestClockAndStopsOnItsToken) {
  Runtime rt;
  Notifier release;
  const auto before = release.generation();
  auto h = rt.spawn([&] { return release.wait(before, safety()).has_value(); });

  ManualClock clock;
  std::jthread mover([&] {
    clock.wait_for_waiters(1);
    clock.advance(120s);
  });
  auto late = h.join(Deadline::after(clock, 120s));
  mover.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, JoinErrorKind::timed_out);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(h.join(Deadline::never(), stop.get_token()).error().kind, JoinErrorKind::stopped);
  EXPECT_EQ(h.wait(Deadline::after(clock, 0s)).error(), WaitError::timed_out);

  release.notify();
  EXPECT_TRUE(h.join(safety()).value());
}

TEST(Runtime, RunsMoveOnlyTasksWithMoveOnlyResults) {
  Runtime rt;
  auto owned = std::make_unique<int>(41);
  auto h = rt.spawn([p = std::move(owned)]() mutable {
    ++*p;
    return std::move(p);
  });
  auto r = h.join(safety());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 42);
}

TEST(Runtime, ATaskThatThrowsFailsItsHandleOnly) {
  Runtime rt;
  auto bad = rt.spawn([]() -> int { throw std::runtime_error("disk on fire"); });
  auto r = bad.join(safety());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinErrorKind::failed);
  EXPECT_EQ(r.error().message, "disk on fire");
  EXPECT_EQ(rt.spawn([] { return 1; }).join(safety()).value(), 1);
}

TEST(Runtime, ATaskMayShutTheRuntimeDown) {
  auto rt = std::make_unique<Runtime>();
  Runtime* raw = rt.get();
  auto other = rt->spawn([](std::stop_token stop) { return sleep_until(Deadline::never(), stop); });
  auto closer = rt->spawn([raw] { raw->shutdown(); });
  EXPECT_TRUE(closer.join(safety()).has_value());
  EXPECT_EQ(other.join(safety()).value().error(), WaitError::stopped);
  rt.reset();
}

// A task that ignores its stop token holds a bounded shutdown only until its deadline: the
// shutdown then says so and leaves the task's worker, which a later shutdown still joins once it
// ends. Tasks that heed the token end and are joined within the same call.
TEST(Runtime, ABoundedShutdownEndsAtItsDeadlineAndALaterOneJoinsWhatWasLeft) {
  auto rt = std::make_unique<Runtime>();
  Notifier release;
  const auto before = release.generation();
  std::atomic<int> started{0};
  auto stuck = rt->spawn([&] {
    ++started;
    return release.wait(before, safety()).has_value();
  });
  auto heeding = rt->spawn([&](std::stop_token stop) {
    ++started;
    return sleep_until(Deadline::never(), stop).error();
  });
  ASSERT_TRUE(eventually([&] { return started == 2; }));

  ManualClock clock;
  std::jthread mover([&] {
    clock.wait_for_waiters(1);
    clock.advance(119s);
    clock.advance(1s);
  });
  EXPECT_FALSE(rt->shutdown(Deadline::after(clock, 120s)));
  mover.join();
  EXPECT_EQ(heeding.join(safety()).value(), WaitError::stopped);
  EXPECT_FALSE(stuck.finished());
  EXPECT_TRUE(eventually([&] { return rt->workers() == 1u; }));

  release.notify();
  EXPECT_TRUE(rt->shutdown(safety()));
  EXPECT_TRUE(stuck.join(safety()).value());
  EXPECT_EQ(rt->workers(), 0u);
  rt.reset();
}

// Code deep in a task bounds its waits by the task's own token, which the runtime hands over
// without the task passing it down.
TEST(Runtime, ATasksOwnStopTokenIsReachableFromItsThread) {
  EXPECT_FALSE(this_task_stop_token().stop_possible());
  Runtime rt;
  std::atomic<bool> waiting{false};
  auto h = rt.spawn([&] {
    waiting = true;
    return sleep_until(Deadline::never(), this_task_stop_token()).error();
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  h.request_stop();
  EXPECT_EQ(h.join(safety()).value(), WaitError::stopped);
  // The next task on the same worker gets its own token, not a stopped one.
  EXPECT_FALSE(
      rt.spawn([] { return this_task_stop_token().stop_requested(); }).join(safety()).value());
  EXPECT_TRUE(rt.shutdown(safety()));
}

}  // namespace
}  // namespace caldermoss::async_runtime

namespace caldermoss::async_runtime {
namespace {

std::string refused_with_no_thread(JoinHandle<bool>& handle) {
  if (!handle.finished())
    return "a task no thread could be made for was left waiting";
  if (!handle.refused())
    return "a task no thread could be made for does not say it was refused";
  auto r = handle.join(safety());
  if (r)
    return "a task no thread could be made for ran";
  if (r.error().kind != JoinErrorKind::no_thread)
    return "refused as " + std::string(to_string(r.error().kind)) + ", not as no_thread";
  return "";
}

// A thread starts with a copy of its creator's registers, and a task is spawned in the middle of
// work on a secret (a command's arguments are taken before its task starts): a worker started for
// it holds none of them, while a thread started the plain way does, so the row can fail.
TEST(Runtime, AWorkerStartsWithoutTheRegistersOfTheThreadThatNeededIt) {
#if defined(__x86_64__)
  // Longer than the widest register, zmm's 64 bytes.
  const auto hidden = memory_scan::hidden_letters(96, 0x2F6B9A1C5D3E8F07u);
  const auto value = memory_scan::reveal(hidden);
  // How many of this thread's vector registers (every one the processor has, whole) hold a part
  // of the value, read before anything else.
  const auto holding = [&hidden] {
    memory_scan::VectorRegisters registers;
    memory_scan::store_vector_registers(registers);
    return memory_scan::holding(registers, hidden);
  };
  std::size_t plainly = 0;
  memory_scan::load_vector_registers(value);
  std::thread([&] { plainly = holding(); }).join();
  ASSERT_GT(plainly, 0u) << "a thread started the plain way holds none of its creator's registers";

  Runtime rt;  // no worker yet: the task starts one
  memory_scan::load_vector_registers(value);
  auto seen = rt.spawn(holding).join(safety());
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_EQ(*seen, 0u);
#else
  GTEST_SKIP() << "reads the x86-64 vector registers";
#endif
}

// Where no thread can be made, a task no free worker takes is refused at once, the task that
// holds the only worker runs on, and that worker serves the next task once free.
TEST(Runtime, ATaskNoThreadCanBeMadeForIsRefusedAndTheWorkersServeOn) {
  const auto report =
      test_support::as_a_user_at_its_process_limit([](const std::function<void()>& limit) {
        std::string failed;
        const auto fail = [&](std::string what) {
          if (failed.empty())
            failed = std::move(what);
        };
        {
          Runtime empty;
          limit();
          auto first = empty.spawn([] { return true; });
          if (auto why = refused_with_no_thread(first); !why.empty())
            fail("with no worker: " + why);
        }
        return failed;
      });
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failed, "");

  const auto busy_report =
      test_support::as_a_user_at_its_process_limit([](const std::function<void()>& limit) {
        Runtime rt;
        Notifier release;
        const auto before = release.generation();
        auto holding = rt.spawn([&] { return release.wait(before, safety()).has_value(); });
        if (!eventually([&] { return rt.busy_workers() == 1; }))
          return std::string("the first task never started");
        limit();
        auto refused = rt.spawn([] { return true; });
        if (auto why = refused_with_no_thread(refused); !why.empty())
          return "beside a busy worker: " + why;
        release.notify();
        auto held = holding.join(safety());
        if (!held || !*held)
          return std::string("the task that held the worker did not end well");
        if (!eventually([&] { return rt.busy_workers() == 0; }))
          return std::string("the worker never came free");
        auto served = rt.spawn([] { return true; });
        auto r = served.join(safety());
        if (!r || !*r)
          return "the free worker did not serve the next task: " +
                 (r ? std::string("false") : r.error().message);
        if (served.refused())
          return std::string("a task that ran says it was refused");
        if (rt.workers() != 1)
          return "workers: " + std::to_string(rt.workers());
        return std::string();
      });
  EXPECT_EQ(busy_report.failed, "");
}

}  // namespace
}  // namespace caldermoss::async_runtime
