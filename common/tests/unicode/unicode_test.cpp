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

// Results longer than their input, an empty text and a NUL inside the text, each of which a
// conversion sized by the input's length must get right.
TEST(Unicode, ResultsOfAnyLengthAreWhole) {
  using namespace std::string_literals;
  EXPECT_EQ(unicode::nfc(""), "");
  EXPECT_EQ(unicode::full_lower(""), "");
  EXPECT_EQ(unicode::nfc("a\0e\u0301"s), "a\0\u00E9"s);
  EXPECT_EQ(unicode::full_lower("A\0B"s), "a\0b"s);
  // An excluded composition: one code point normalises to two.
  EXPECT_EQ(unicode::nfc("\u0958\u0958"), "\u0915\u093C\u0915\u093C");
  std::string dotted;
  std::string lowered;
  for (int i = 0; i < 40; ++i) {
    dotted += "\u0130";
    lowered += "i\u0307";
  }
  EXPECT_EQ(unicode::full_lower(dotted), lowered);
  EXPECT_EQ(unicode::nfc("x\xe2\x82"), "x\uFFFD");
}

}  // namespace
