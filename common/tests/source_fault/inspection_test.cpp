/*
 * Exercises the control that bounds an inspection: limits are judged once when it is created, then
 * the stop tokens and the deadline are judged again at each check(). Tests that need exact elapsed
 * times pass in a ManualClock and advance it by hand, so no real time has to pass. Faults are
 * mostly compared whole, so the limit and the observed value count as well as the kind. The file
 * also pins down the timestamp format and the fresh identifiers.
 */
#include "source_fault/inspection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "safe_text/safe_text.hpp"

namespace caldermoss::source_fault {
namespace {

using namespace std::chrono_literals;
using Kind = SourceFault::Kind;

using async_runtime::ManualClock;

TEST(InspectionControl, AcceptsEveryCeilingAndRefusesOneStepMore) {
  EXPECT_TRUE(InspectionControl::create(std::stop_token{}, InspectionLimits{}).has_value());

  // Each entry changes one field of otherwise default limits, so the index printed on failure
  // points at the field. The defaults pass unchanged, and one more unit is refused, so they sit
  // exactly on the ceilings. The last entry tests the lower end: a negative deadline is refused
  // with the same fault.
  const std::vector<std::function<void(InspectionLimits&)>> over = {
      [](InspectionLimits& l) { ++l.max_entries; },
      [](InspectionLimits& l) { ++l.max_total_bytes; },
      [](InspectionLimits& l) { ++l.max_file_bytes; },
      [](InspectionLimits& l) { ++l.max_history_bytes; },
      [](InspectionLimits& l) { ++l.max_depth; },
      [](InspectionLimits& l) { l.deadline += 1ns; },
      [](InspectionLimits& l) { l.stop_grace += 1ns; },
      [](InspectionLimits& l) { l.deadline = -1ns; },
  };
  for (std::size_t i = 0; i < over.size(); ++i) {
    InspectionLimits limits;
    over[i](limits);
    auto control = InspectionControl::create(std::stop_token{}, limits);
    ASSERT_FALSE(control.has_value()) << i;
    EXPECT_EQ(control.error(), SourceFault(Kind::LimitExceeded)) << i;
  }
}

TEST(InspectionControl, DeadlineIsReachedAtExactlyItsLength) {
  ManualClock clock;
  auto control = InspectionControl::create(std::stop_token{},
                                           InspectionLimits::with_times(1500ms, 10s), clock);
  ASSERT_TRUE(control.has_value());
  // 1499 ms of 1500 still passes. One more millisecond makes elapsed equal to the limit, and
  // equality already counts as expired.
  clock.advance(1499ms);
  EXPECT_TRUE(control->check().has_value());
  EXPECT_FALSE(control->deadline().expired());
  clock.advance(1ms);
  EXPECT_TRUE(control->deadline().expired());
  auto at = control->check();
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error(), SourceFault::bound_exceeded(SourceLimit::ElapsedMillis, 1500, 1500));
  // The observed time is read afresh at each check: 1500 + 250 = 1750, against an unchanged limit
  // of 1500.
  clock.advance(250ms);
  EXPECT_EQ(control->check().error(),
            SourceFault::bound_exceeded(SourceLimit::ElapsedMillis, 1500, 1750));
}

TEST(InspectionControl, ZeroDeadlineFailsTheFirstCheck) {
  // A zero deadline is a valid setting, so creation succeeds; elapsed time has reached zero by the
  // first check, which therefore fails.
  auto control = InspectionControl::create(std::stop_token{}, InspectionLimits::with_times(0s, 0s));
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->check().error().kind(), Kind::BoundExceeded);
}

TEST(InspectionControl, CancellationWinsOverTheDeadline) {
  ManualClock clock;
  std::stop_source flag;
  auto control =
      InspectionControl::create(flag.get_token(), InspectionLimits::with_times(1s, 1s), clock);
  ASSERT_TRUE(control.has_value());
  // Both reasons to fail hold from here on, 5 s elapsed against 1 s and a requested stop, so the
  // result shows which one takes precedence.
  clock.advance(5s);
  flag.request_stop();
  EXPECT_EQ(control->check().error(), SourceFault(Kind::Cancelled));
  EXPECT_EQ(control->check().error(), SourceFault(Kind::Cancelled));
}

TEST(InspectionControl, ParentFlagCancelsToo) {
  auto control = InspectionControl::create(std::stop_token{}, InspectionLimits{});
  ASSERT_TRUE(control.has_value());
  std::stop_source parent;
  // The control's own token is a default one, which can't be stopped, so the later Cancelled can
  // come from the attached parent alone.
  control->attach_parent(parent.get_token());
  EXPECT_TRUE(control->check().has_value());
  parent.request_stop();
  EXPECT_EQ(control->check().error(), SourceFault(Kind::Cancelled));
}

TEST(Rfc3339, TrimsTheFractionAndOmitsAZeroOne) {
  using namespace std::chrono;
  const sys_days day = 2026y / March / 10;
  const auto base = system_clock::time_point(day) + 8h + 15min + 30s;
  EXPECT_EQ(rfc3339(base).value(), "2026-03-10T08:15:30Z");
  // 250 ms is .250000000 in nanoseconds and loses its trailing zeros; 1 ns needs all nine digits.
  EXPECT_EQ(rfc3339(base + 250ms).value(), "2026-03-10T08:15:30.25Z");
  EXPECT_EQ(rfc3339(base + 1ns).value(), "2026-03-10T08:15:30.000000001Z");
  EXPECT_EQ(rfc3339(system_clock::time_point(sys_days(1970y / January / 1))).value(),
            "1970-01-01T00:00:00Z");
  auto current = now();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->back(), 'Z');
}

TEST(NewRef, IsAFreshIdentifier) {
  auto a = new_ref();
  auto b = new_ref();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(safe_text::uuid(*a));
  EXPECT_NE(*a, *b);
}

// The file helpers look at the control's own token between steps and leave its parent and its
// deadline to the full check, which keeps the fault as the control made it.
TEST(InspectionControl, FileHelpersSeeItsOwnFlagItsFullCheckAndItsCeilings) {
  ManualClock clock;
  std::stop_source own;
  std::stop_source parent;
  InspectionLimits limits = InspectionLimits::with_times(100ms, 10s);
  limits.max_entries = 7;
  limits.max_depth = 3;
  auto control = InspectionControl::create(own.get_token(), limits, clock);
  ASSERT_TRUE(control.has_value());
  control->attach_parent(parent.get_token());
  const file_access::WalkControl walk(*control);
  EXPECT_EQ(walk.max_entries(), 7u);
  EXPECT_EQ(walk.max_depth(), 3u);
  EXPECT_FALSE(walk.own_cancelled());
  EXPECT_TRUE(walk.check().has_value());

  clock.advance(100ms);
  EXPECT_FALSE(walk.own_cancelled());
  EXPECT_EQ(walk.check().error(),
            SourceFault::bound_exceeded(SourceLimit::ElapsedMillis, 100, 100));
  // The deadline has already passed here, yet the full check now reports the parent's cancellation
  // instead.
  parent.request_stop();
  EXPECT_FALSE(walk.own_cancelled());
  EXPECT_EQ(walk.check().error(), SourceFault(Kind::Cancelled));
  own.request_stop();
  EXPECT_TRUE(walk.own_cancelled());
}

}  // namespace
}  // namespace caldermoss::source_fault
