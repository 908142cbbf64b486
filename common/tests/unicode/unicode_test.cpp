#include "unicode/unicode.hpp"

#include <gtest/gtest.h>

namespace unicode = caldermoss::unicode;

namespace {

TEST(Unicode, NormalFormCComposes) {
  EXPECT_EQ(unicode::nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(unicode::nfc("\u00E9"), "\u00E9");
  EXPECT_EQ(unicode::nfc("A\u030A"), "\u00C5");
  EXPECT_EQ(unicode::nfc("\xff"), "\uFFFD");
}

TEST(Unicode, FullLowerCaseMapping) {
  EXPECT_EQ(unicode::full_lower("README.MD"), "readme.md");
  EXPECT_EQ(unicode::full_lower("\u00C4\u00D6"), "\u00E4\u00F6");
  // One code point can become two: dotted capital I keeps its dot as a combining mark.
  EXPECT_EQ(unicode::full_lower("\u0130"), "i\u0307");
  EXPECT_EQ(unicode::full_lower("\u212A"), "k");
  EXPECT_EQ(unicode::full_lower("a\xff"), "a\uFFFD");
}

}  // namespace
