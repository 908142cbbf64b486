/*
 * Formats known instants as UTC text and parses that text back, so format and parse must agree to
 * the nanosecond.
 */
#include "rfc3339/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace caldermoss::rfc3339 {
namespace {

using namespace std::chrono;

TEST(Rfc3339Format, WritesUtcWithTheShortestFraction) {
  const auto base = system_clock::time_point(sys_days(2026y / March / 10)) + 8h + 15min + 30s;
  const struct {
    // The row with base + 1ns converts to this type only where system_clock counts in nanoseconds;
    // with a coarser clock it would not compile.
    system_clock::time_point instant;
    const char* text;
  } cases[] = {
      {base, "2026-03-10T08:15:30Z"},
      {base + 250ms, "2026-03-10T08:15:30.25Z"},
      {base + 1ns, "2026-03-10T08:15:30.000000001Z"},
      {system_clock::time_point(sys_days(1970y / January / 1)), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.instant), c.text);
    EXPECT_EQ(parse(c.text), c.instant) << c.text;
  }
}

}  // namespace
}  // namespace caldermoss::rfc3339
