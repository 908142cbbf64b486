/*
 * Checks the UTF-8, trimming, control character and number helpers against tables of raw bytes.
 * Most inputs are written as hex escapes, so that the exact bytes, including malformed ones, are
 * fixed whatever the encoding of the source. The tests are independent of each other; where
 * several functions answer the same question, they run over one table and must agree.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::text {
namespace {

TEST(Utf8, ValidityAndFirstFault) {
  struct Case {
    std::string name;
    std::string bytes;
    // Offset of the first byte of the faulty sequence, not of the byte where decoding fails:
    // `ab\xE2\x82` gives 2 although the text breaks off at 4. Nothing means that the text is well
    // formed.
    std::optional<std::size_t> first_invalid;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"ascii", "plain text", std::nullopt},
      {"two bytes", "caf\xC3\xA9", std::nullopt},
      {"three bytes", "\xE2\x82\xAC", std::nullopt},
      {"four bytes", "\xF0\x9F\x98\x80", std::nullopt},
      {"highest", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"just below surrogates", "\xED\x9F\xBF", std::nullopt},
      {"just above surrogates", "\xEE\x80\x80", std::nullopt},
      {"NUL is well formed", std::string("a\0b", 3), std::nullopt},
      {"stray continuation", "ab\x80", 2},
      {"overlong two-byte C0", "\xC0\xAF", 0},
      {"overlong two-byte C1", "x\xC1\xBF", 1},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0},
      {"high surrogate", "ok\xED\xA0\x80", 2},
      {"low surrogate", "\xED\xBF\xBF", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead F5", "\xF5\x80\x80\x80", 0},
      {"byte FF", "a\xFF", 1},
      {"truncated at end", "ab\xE2\x82", 2},
      {"truncated before ascii", "\xE2\x82z", 0},
      {"fault after valid", "\xC3\xA9\xC3", 2},
  };
  for (const auto& c : cases) {
    // The three functions must agree on every row, so a change to one that accepts other bytes
    // than the rest shows up here.
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.first_invalid.has_value()) << c.name;
    EXPECT_EQ(code_point_count(c.bytes).has_value(), !c.first_invalid.has_value()) << c.name;
  }
}

TEST(Utf8, DecodesAndCountsCodePoints) {
  EXPECT_EQ(decode_first("\xF0\x9F\x98\x80!")->code_point, U'\U0001F600');
  EXPECT_EQ(decode_first("\xF0\x9F\x98\x80!")->length, 4u);
  // The lead byte gives 2 and the next one 5, so the code point is 2 * 64 + 5 = 0x85.
  EXPECT_EQ(decode_first("\xC2\x85")->code_point, U'\u0085');
  EXPECT_FALSE(decode_first("").has_value());
  EXPECT_EQ(code_point_count(""), 0u);
  // Sequences of 1, 2, 3 and 4 bytes: ten bytes, but four code points.
  EXPECT_EQ(code_point_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheRightEnds) {
  struct Case {
    std::string input;
    std::string both, start, end;
  };
  const std::string nbsp = "\xC2\xA0", nel = "\xC2\x85", ideo = "\xE3\x80\x80", em = "\xE2\x80\x83",
                    ls = "\xE2\x80\xA8", nnbsp = "\xE2\x80\xAF";
  // Zero width space (U+200B) and BOM (U+FEFF) are not White_Space.
  const std::string zwsp = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";
  // Malformed bytes are kept and stop the trimming: a lone `\xA0` is not a no-break space without
  // its `\xC2`, so the blank behind it stays as well.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {nbsp + "x" + nel, "x", "x" + nel, nbsp + "x"},
      {ideo + em + "\xE2\x80\x8A" + "x" + ls + nnbsp + "\xE2\x81\x9F" + "\xE2\x80\xA9", "x",
       "x" + ls + nnbsp + "\xE2\x81\x9F" + "\xE2\x80\xA9", ideo + em + "\xE2\x80\x8A" + "x"},
      {"\xE1\x9A\x80y\xE2\x80\x80", "y", "y\xE2\x80\x80", "\xE1\x9A\x80y"},
      {zwsp + "x" + bom, zwsp + "x" + bom, zwsp + "x" + bom, zwsp + "x" + bom},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {" \xC2", "\xC2", "\xC2", " \xC2"},
      {"\xA0 x", "\xA0 x", "\xA0 x", "\xA0 x"},
      {"caf\xC3\xA9 ", "caf\xC3\xA9", "caf\xC3\xA9 ", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the input, since blanks and broken bytes would be unreadable in a
    // failure message.
    EXPECT_EQ(trim(c.input), c.both) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_start(c.input), c.start) << testing::PrintToString(c.input);
    EXPECT_EQ(trim_end(c.input), c.end) << testing::PrintToString(c.input);
  }
}

TEST(Controls, FindsC0DelAndC1AsCodePoints) {
  struct Case {
    std::string input;
    bool all, except_whitespace;
  };
  // C1 controls count only in their two-byte form: `\xC2\x85` is found, a bare `\x85` is not. The
  // exception covers the carriage return as well as tab and line feed. The length 4 keeps the NUL
  // at the end of its row.
  const std::vector<Case> cases = {
      {"plain", false, false},
      {"tab\there", true, false},
      {"line\r\n", true, false},
      {std::string("nul\0", 4), true, true},
      {"esc\x1B[0m", true, true},
      {"del\x7F", true, true},
      {"nel\xC2\x85", true, true},
      {"csi\xC2\x9B", true, true},
      {"nbsp\xC2\xA0 is not one", false, false},
      {"\xE2\x80\xA8 line separator is not one", false, false},
      {"invalid \x85 byte alone", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_control(c.input), c.all) << testing::PrintToString(c.input);
    EXPECT_EQ(contains_control(c.input, Controls::except_tab_newline), c.except_whitespace)
        << testing::PrintToString(c.input);
  }
}

TEST(DecimalU64, DigitsOnlyWithin64Bits) {
  const struct {
    std::string_view text;
    // Leading zeros are accepted, so `007` is 7. One above the largest value yields nothing
    // instead of wrapping round to 0, and signs and blanks are refused rather than skipped.
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"１", std::nullopt},  // a full-width digit is not an ASCII one
  };
  for (const auto& c : cases)
    EXPECT_EQ(decimal_u64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace caldermoss::text
