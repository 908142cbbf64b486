/*
 * Pins how the secret types own, compare and give up their bytes. Compile-time assertions cover
 * what must not be possible, such as copying or printing, and the tests cover what happens at run
 * time to the contents when a buffer is moved, resized, cloned or filled from a string. Contents
 * are read through reveal, the explicit way to them.
 */
#include "secret/secret_buffer.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <type_traits>

namespace caldermoss::secret {
namespace {

// Turns "this does not compile" into a false value, so that the assertions below can demand it.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) {
  os << t;
};

// A secret can neither be copied by accident nor printed nor turned into a string.
static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(!std::is_copy_assignable_v<SecretBuffer>);
static_assert(!Streamable<SecretBuffer>);
static_assert(!Streamable<SecretString>);
static_assert(!std::is_convertible_v<SecretBuffer, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
// A vector that grows moves its elements across, and could not restore them if a move threw
// halfway.
static_assert(std::is_nothrow_move_constructible_v<SecretBuffer>);

TEST(SecretBuffer, MovedFromIsEmptyAndMoveAssignReplaces) {
  auto a = SecretBuffer::copy_of("hunter2");
  SecretBuffer b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(a.reveal(), "");
  EXPECT_EQ(b.reveal(), "hunter2");

  auto c = SecretBuffer::copy_of("old secret");
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.reveal(), "hunter2");
  c = std::move(c);  // self-move keeps the value
  EXPECT_EQ(c.reveal(), "hunter2");
}

TEST(SecretBuffer, EqualityComparesWholeContents) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last row gives its lengths because a plain literal would stop at the null, leaving "a" on
  // both sides and the two equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "toke", false},  // a prefix is not equal
      {"toke", "token", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    const auto a = SecretBuffer::copy_of(c.a);
    EXPECT_EQ(a == SecretBuffer::copy_of(c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(a.equals(c.b), c.equal);
    EXPECT_EQ(SecretString::copy_of(c.a) == SecretString::copy_of(c.b), c.equal);
  }
}

TEST(SecretBuffer, GrowsShrinksAndClonesIndependently) {
  auto s = SecretBuffer::copy_of("abc");
  s.append(std::string_view("def"));
  // Makes 6 + 100 * 10 = 1006 bytes, enough to force growth, after which the first bytes must
  // still be there.
  for (int i = 0; i < 100; ++i)
    s.append(std::string_view("0123456789"));
  EXPECT_EQ(s.size(), 1006u);
  EXPECT_EQ(s.reveal().substr(0, 8), "abcdef01");
  // Positions 2 and 3 held "cd" before this shrink, so the resize to 4 would show them if they
  // were merely hidden.
  s.resize(2);
  EXPECT_EQ(s.reveal(), "ab");
  s.resize(4);
  EXPECT_EQ(s.reveal(), std::string_view("ab\0\0", 4));  // regrown bytes are zero, not old data

  // Checked in both directions: writing to the clone leaves the original's 'a', and clearing the
  // original leaves the clone's 4 bytes.
  auto copy = s.clone();
  copy.bytes()[0] = std::byte{'X'};
  EXPECT_EQ(s.reveal()[0], 'a');
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_EQ(SecretBuffer(3).reveal(), std::string_view("\0\0\0", 3));
}

// The key is 35 characters, too long for the usual in-object buffer of std::string, so its bytes
// are on the heap. The pointer is taken before the call, and reading through it afterwards is
// valid only because take keeps the string's storage allocated.
TEST(SecretString, TakeLeavesNoCopyInTheSource) {
  std::string source = "sk-0123456789abcdef0123456789abcdef";
  const char* storage = source.data();
  const std::size_t n = source.size();
  auto secret = SecretString::take(source);
  EXPECT_EQ(secret.reveal(), "sk-0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(source.empty());
  // The source's heap storage still exists (cleared, not freed) and holds no trace of the key.
  EXPECT_EQ(std::string(storage, n), std::string(n, '\0'));
}

}  // namespace
}  // namespace caldermoss::secret
