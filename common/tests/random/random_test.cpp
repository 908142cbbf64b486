#include "random/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

// OpenSSL's generator, replaced in this program by one that always fails and counts its calls:
// the values below must come from the kernel, so that drawing them sets up nothing of OpenSSL's.
namespace {
std::atomic<int> g_openssl_draws{0};
}  // namespace
extern "C" int RAND_bytes(unsigned char*, int) {
  ++g_openssl_draws;
  return 0;
}
extern "C" int RAND_priv_bytes(unsigned char*, int) {
  ++g_openssl_draws;
  return 0;
}

namespace caldermoss::random {
namespace {

TEST(RandomFill, DrawsFromTheKernelToTheLastByteWithoutOpenSsl) {
  // Larger than one getrandom call returns, so the tail comes from a later call.
  std::vector<std::byte> big(40u << 20);
  ASSERT_TRUE(fill(big).has_value());
  const auto tail = std::span(big).last(4096);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::byte b) { return b != std::byte{0}; }));
  EXPECT_TRUE(token(48, kAlphanumeric).has_value());
  EXPECT_TRUE(uuid_v4().has_value());
  EXPECT_EQ(g_openssl_draws.load(), 0);
}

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
