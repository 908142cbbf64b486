/*
 * Exercises the macros that unwrap a std::expected or return its error early, through two small
 * functions: one passes the error on as it is, the other converts it with to_fault on the way out.
 */
#include "result/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Fault {
  std::string what;
};

std::expected<std::unique_ptr<int>, std::string> make(int v) {
  if (v < 0)
    return std::unexpected("negative");
  return std::make_unique<int>(v);
}
std::expected<void, std::string> check(int v) {
  if (v == 0)
    return std::unexpected("zero");
  return {};
}
Fault to_fault(std::string s) {
  return Fault{"fault: " + s};
}

std::expected<int, std::string> twice(int v) {
  CALDERMOSS_TRY(p, make(v));  // a move-only value
  CALDERMOSS_CHECK(check(v));
  std::unique_ptr<int> out;
  CALDERMOSS_TRY_ASSIGN(out, make(*p * 2));
  return *out;
}

std::expected<int, Fault> mapped(int v) {
  CALDERMOSS_TRY_MAP(p, make(v), to_fault);
  CALDERMOSS_CHECK_MAP(check(*p), to_fault);
  return *p;
}

// Zero gets through make, which refuses only negative values, so it is check that stops it; three
// passes both and the second make doubles it.
TEST(Try, PassesValuesOnAndReturnsTheFirstError) {
  EXPECT_EQ(twice(3), 6);
  EXPECT_EQ(twice(-1).error(), "negative");
  EXPECT_EQ(twice(0).error(), "zero");
  EXPECT_EQ(mapped(4), 4);
  EXPECT_EQ(mapped(-1).error().what, "fault: negative");
  EXPECT_EQ(mapped(0).error().what, "fault: zero");
}

}  // namespace
