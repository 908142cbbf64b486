#include "random/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace caldermoss::random {
namespace {

TEST(RandomToken, UsesOnlyTheAlphabetAndHasTheLength) {
  for (std::size_t length : {0u, 1u, 48u, 1000u}) {
    auto t = token(length, kAlphanumeric);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), length);
    EXPECT_EQ(t->reveal().find_first_not_of(kAlphanumeric), std::string::npos);
  }
}

TEST(RandomToken, RejectsEmptyAlphabet) {
  EXPECT_FALSE(token(8, "").has_value());
}

TEST(RandomToken, CoversEveryCharacterOfASmallAlphabet) {
  auto t = token(4000, "abc");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::set<char>(t->reveal().begin(), t->reveal().end()),
            (std::set<char>{'a', 'b', 'c'}));
}

TEST(RandomUuid, IsLowerCaseVersion4WithRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid_v4();
    ASSERT_TRUE(u.has_value());
    ASSERT_EQ(u->size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u})
      EXPECT_EQ((*u)[p], '-');
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*u)[19]), std::string_view::npos);
    EXPECT_EQ(u->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace caldermoss::random
