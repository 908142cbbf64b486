// Starts in flight: who cancels whom, who waits for whom, and the outcome of an owned start.

#include "previews/start_ownership/start_ownership.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support/test_support.hpp"

namespace caldermoss::previews::start_ownership {
namespace {

using Scope = StartScope;

// GoogleTest builds a new fixture for each test, so every test starts with an open gate and an
// empty registry. The guards are locals of the test body and are gone before these members are
// destroyed.
class StartOwnership : public ::testing::Test {
 protected:
  std::shared_ptr<admission::NativeAdmission> gate = admission::NativeAdmission::create();
  // Must stay below `gate`: members are initialised in the order of declaration, and this one is
  // created from the gate.
  std::shared_ptr<PreviewStartOwnership> starts = PreviewStartOwnership::create(gate);

  // Registers a start that is expected to be let in. The registration lasts as long as the
  // returned guard, so the caller has to keep it in a variable; a dropped result would end the
  // start at once.
  PendingStartGuard begin(const char* project, Scope scope) {
    auto guard = starts->begin(project, std::move(scope));
    EXPECT_TRUE(guard.has_value());
    return std::move(*guard);
  }
};

TEST_F(StartOwnership, CancelsOnlyTheStartsOfItsTarget) {
  auto stack = begin("p", Scope::project());
  auto unnamed = begin("p", Scope::default_preview());
  auto web = begin("p", Scope::preview("web"));
  auto api = begin("p", Scope::preview("api"));
  // Same preview id as `web` but in another project, to show that ids are matched only within
  // their project.
  auto other = begin("q", Scope::preview("web"));

  // No id means the start that named no preview. It does not mean every preview of the project.
  starts->cancel_preview("p", std::nullopt);
  EXPECT_TRUE(unnamed.cancelled());
  EXPECT_FALSE(stack.cancelled() || web.cancelled() || api.cancelled());

  starts->cancel_preview("p", "web");
  EXPECT_TRUE(web.cancelled());
  // The start for the whole project stays untouched when one preview is cancelled, although its
  // scope covers that preview.
  EXPECT_FALSE(stack.cancelled() || api.cancelled() || other.cancelled());

  // Cancelling the project reaches both the whole-project start and those for single previews.
  starts->cancel_project("p");
  EXPECT_TRUE(stack.cancelled() && api.cancelled());
  EXPECT_FALSE(other.cancelled());
}

TEST_F(StartOwnership, OnlyAnEarlierCancelledOverlappingStartIsWaitedFor) {
  struct Case {
    Scope earlier;
    Scope later;
    bool waits;
  };
  // Two scopes overlap when they are equal or when either one is the whole project. The default
  // preview overlaps with itself but not with a named one.
  const Case cases[] = {
      {Scope::preview("web"), Scope::preview("web"), true},
      {Scope::preview("web"), Scope::preview("api"), false},
      {Scope::default_preview(), Scope::default_preview(), true},
      {Scope::default_preview(), Scope::preview("web"), false},
      {Scope::project(), Scope::preview("web"), true},
      {Scope::preview("web"), Scope::project(), true},
  };
  for (const auto& c : cases) {
    auto earlier = begin("p", c.earlier);
    auto later = begin("p", c.later);
    // Not cancelled: nobody waits.
    EXPECT_FALSE(later.follows_cancelled_overlap());
    // Cancels both starts in each row, so the scopes are the only thing left to decide whether the
    // later one has to wait.
    starts->cancel_project("p");
    EXPECT_EQ(later.follows_cancelled_overlap(), c.waits);
    // The earlier start never waits for the later one.
    EXPECT_FALSE(earlier.follows_cancelled_overlap());
  }
  // No guard was released by hand: leaving each round of the loop ended both registrations, which
  // also kept the rows from affecting each other.
  EXPECT_TRUE(starts->is_idle());
}

TEST_F(StartOwnership, AWaitingStartGoesOnOnceTheCancelledOneHasUnwound) {
  auto first = begin("p", Scope::preview("web"));
  starts->cancel_preview("p", "web");
  // Has to begin after the cancellation. Begun earlier, it would have been cancelled as well and
  // could not go on.
  auto second = begin("p", Scope::preview("web"));
  // The future from `std::async` waits for its thread when destroyed. It is declared after
  // `second` and so destroyed before it, which keeps the guard alive while the thread uses it.
  auto waited =
      std::async(std::launch::async, [&] { return second.wait_for_cancelled_overlaps(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Ends the registration while the guard is still in scope, and that is what wakes the waiting
  // start. The 20 seconds below are only a ceiling for a wait that never ends.
  first.release();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waited.get().has_value());
}

TEST_F(StartOwnership, AWaitingStartThatIsCancelledEndsWithTheCancellationText) {
  auto first = begin("p", Scope::project());
  starts->cancel_project("p");
  auto second = begin("p", Scope::preview("web"));
  auto waited =
      std::async(std::launch::async, [&] { return second.wait_for_cancelled_overlaps(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Reaches only `second`. The first start stays registered, so the wait ends because of the
  // waiter's own cancellation and not because the way is clear.
  starts->cancel_preview("p", "web");
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto outcome = waited.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "The preview start was cancelled before it launched.");
}

TEST(StartOwnershipLimit, AStuckCancelledStartHoldsALaterOneOnlyUntilTheLimit) {
  // Declared before the registry, which keeps a pointer to it, so that the clock is destroyed
  // last.
  async_runtime::ManualClock clock;
  auto starts = PreviewStartOwnership::create(
      admission::NativeAdmission::create(),
      {.clock = &clock, .overlap_wait_limit = std::chrono::seconds(30)});
  auto stuck = starts->begin("p", Scope::project());
  ASSERT_TRUE(stuck);
  starts->cancel_project("p");
  // Begun after the cancellation, so this start is never cancelled itself.
  auto later = starts->begin("p", Scope::default_preview());
  ASSERT_TRUE(later);
  auto waited =
      std::async(std::launch::async, [&] { return later->wait_for_cancelled_overlaps(); });
  // The thread must already be waiting on the clock before time moves. If the clock were advanced
  // first, the 30 seconds would be counted from a later point and the steps below would no longer
  // add up.
  clock.wait_for_waiters(1);
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // 29 seconds and 1 make exactly 30, so reaching the limit is enough to end the wait; it need not
  // be passed.
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto outcome = waited.get();
  ASSERT_FALSE(outcome);
  // Running into the limit is reported with the same text as a cancellation, although only the
  // stuck start was cancelled.
  EXPECT_EQ(outcome.error(), "The preview start was cancelled before it launched.");
}

TEST_F(StartOwnership, AClosedGateRefusesNewStartsAndTheRegistryDrains) {
  {
    auto running = begin("p", Scope::preview("web"));
    EXPECT_FALSE(starts->is_idle());
    ASSERT_TRUE(gate->close());
    // Called on the registry directly, because the fixture's `begin` expects success.
    auto refused = starts->begin("p", Scope::preview("api"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Caldermoss is preparing to restart.");
    // Closing the gate stops new starts only. The one already running keeps its registration until
    // its guard goes at the end of this block.
    EXPECT_FALSE(starts->is_idle());
  }
  EXPECT_TRUE(starts->is_idle());
}

TEST_F(StartOwnership, AnOwnedStartTellsItsCancellationAtEachStep) {
  using Outcome = std::expected<std::string, std::string>;
  // Cancelled while the body was built: the cancellation wins over the building's failure and
  // nothing is launched.
  {
    bool launched = false;
    // Takes the guard, a step that builds the launch input, the launch itself, and the answer to
    // give when the start was cancelled while the launch ran. Here the cancellation comes from
    // inside the building step, which fixes its timing without a second thread.
    auto outcome = run_owned_start<std::string>(
        begin("p", Scope::preview("web")),
        [&]() -> std::expected<int, std::string> {
          starts->cancel_preview("p", "web");
          return std::unexpected(std::string("vault locked"));
        },
        [&](int) -> Outcome {
          launched = true;
          return "started";
        },
        []() -> Outcome { return "withdrawn"; });
    EXPECT_EQ(outcome, Outcome(std::unexpected(std::string(kCancelledText))));
    EXPECT_FALSE(launched);
  }
  // Cancelled while the launch ran, even one that failed: the withdrawal is the answer.
  for (const bool launch_fails : {false, true}) {
    // Building succeeds, so the launch does run. Its result, "started" or "refused", must not come
    // out, because the last step's "withdrawn" replaces both.
    auto outcome = run_owned_start<std::string>(
        begin("p", Scope::project()), []() -> std::expected<int, std::string> { return 1; },
        [&](int) -> Outcome {
          starts->cancel_project("p");
          if (launch_fails)
            return std::unexpected(std::string("refused"));
          return "started";
        },
        []() -> Outcome { return "withdrawn"; });
    EXPECT_EQ(outcome, Outcome("withdrawn"));
  }
  // Not cancelled: the launch's own outcome, and the registration is gone afterwards.
  auto outcome = run_owned_start<std::string>(
      begin("p", Scope::default_preview()), []() -> std::expected<int, std::string> { return 1; },
      [](int) -> Outcome { return "started"; }, []() -> Outcome { return "withdrawn"; });
  EXPECT_EQ(outcome, Outcome("started"));
  // The guards were handed over to `run_owned_start`, so no registration may be left once it has
  // returned.
  EXPECT_TRUE(starts->is_idle());
}

}  // namespace
}  // namespace caldermoss::previews::start_ownership
