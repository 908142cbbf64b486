/*
 * Tests the check and clean-up of a boot identity, a UUID in text form, and the reading of the
 * running kernel's own. valid() judges text as it stands, while parse() first drops trailing NULs
 * and returns lower case. read() and current() must agree with each other and satisfy the same
 * rule.
 */
#include "shared/boot_identity/boot_identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::boot_identity {
namespace {

std::expected<std::string, Error> parse_text(std::string_view text) {
  // Passes the length explicitly, so NULs inside or after the text reach parse.
  return parse(std::span<const char>(text.data(), text.size()));
}

TEST(BootIdentityValid, AppliesTheRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The third group must start with a version from 1 to 8 and the fourth with 8, 9, a or b, in
  // either case. So "4c9d-8e1f" passes, while "9c9d-8e1f" and "4c9d-ce1f" fail. The text with a
  // leading space is 36 characters long, so its length is not what refuses it.
  const Case cases[] = {
      {"7d3c6f1e-2b4a-4c9d-8e1f-0a2b3c4d5e6f", true},
      {"7D3C6F1E-2B4A-4C9D-BE1F-0A2B3C4D5E6F", true},
      {"7d3c6f1e-2b4a-1c9d-9e1f-0a2b3c4d5e6f", true},
      {"7d3c6f1e-2b4a-8c9d-Ae1f-0a2b3c4d5e6f", true},
      {"7d3c6f1e-2b4a-0c9d-8e1f-0a2b3c4d5e6f", false},   // version 0
      {"7d3c6f1e-2b4a-9c9d-8e1f-0a2b3c4d5e6f", false},   // version 9
      {"7d3c6f1e-2b4a-4c9d-ce1f-0a2b3c4d5e6f", false},   // variant c
      {"7d3c6f1e-2b4a-4c9d-fe1f-0a2b3c4d5e6f", false},   // variant f
      {"7d3c6f1e-2b4a-4c9d-7e1f-0a2b3c4d5e6f", false},   // variant 7
      {"7d3c6f1e-2b4a-4c9d-0e1f-0a2b3c4d5e6f", false},   // variant 0
      {"7d3c6f1e2-b4a-4c9d-8e1f-0a2b3c4d5e6f", false},   // hyphen moved
      {"7d3c6f1e-2b4a-4c9d-8e1f-0a2b3c4d5e6g", false},   // not hex
      {"7d3c6f1e-2b4a-4c9d-8e1f-0a2b3c4d5e6", false},    // 35
      {"7d3c6f1e-2b4a-4c9d-8e1f-0a2b3c4d5e6f0", false},  // 37
      {" 7d3c6f1e-2b4a-4c9d-8e1f-0a2b3c4d5e6", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", false},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid(c.text), c.ok) << c.text;
}

TEST(BootIdentityParse, TrimsTrailingNulsAndLowerCases) {
  using namespace std::string_literals;
  const std::string expected = "7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f";
  // The s suffix keeps the NULs written in the literals; a plain C string would end at the first
  // one.
  for (const std::string& raw :
       {"7D3C6F1E-2B4A-4C9D-BE1F-0A2B3C4D5E6F"s, "7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f\0"s,
        "7d3c6f1e-2b4a-4c9d-Be1f-0a2b3c4d5e6f\0\0\0"s}) {
    auto got = parse_text(raw);
    ASSERT_TRUE(got.has_value()) << raw;
    EXPECT_EQ(*got, expected);
  }
}

TEST(BootIdentityParse, RejectsWithTheFixedText) {
  using namespace std::string_literals;
  // Just trailing NULs are trimmed: a space, a newline or a leading NUL is refused. In "\0007d3c"
  // the octal escape takes three digits, so the 7 stays part of the text. The last entry is 36 +
  // 93 = 129 bytes, one more than the 128 accepted below.
  for (const std::string& raw : {
           ""s,
           "\0\0"s,
           "7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f "s,
           " 7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f"s,
           "7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f\n"s,
           "\0007d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f"s,
           "7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6\xc3"s,
           "00000000-0000-0000-0000-000000000000"s,
           "7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f"s + std::string(93, '\0'),
       }) {
    auto got = parse_text(raw);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(got.error().message, "Invalid kernel boot identity");
  }
  // Trailing NULs up to the buffer size are fine.
  EXPECT_TRUE(parse_text("7d3c6f1e-2b4a-4c9d-be1f-0a2b3c4d5e6f"s + std::string(92, '\0')));
}

TEST(BootIdentityRead, ReturnsTheRunningKernelsIdentityStably) {
  auto first = read();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(valid(*first));
  // The kernel's text comes back in lower case, as parse returns it.
  EXPECT_EQ(first->find_first_of("ABCDEF"), std::string::npos);
  // A second lookup gives the same text, so the value can be compared within one boot.
  EXPECT_EQ(current(), *first);
}

}  // namespace
}  // namespace caldermoss::boot_identity
