/*
 * Pins which texts safe_text accepts and which identifiers uuid accepts, by tables of rows with
 * the expected answer. The text rows share one fixture and one test body and are grouped by the
 * rule they probe: blankness and length, control characters, secret tokens, absolute paths. Many
 * rejected rows have a near twin that passes, and the pair marks where the rule ends. The last
 * test calls safe_text from several threads at once and expects the same answer from each.
 */
#include "safe_text/safe_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace caldermoss::safe_text {
namespace {

// Takes a string as its unit because one character may be several bytes: 500 times U+00E9 is 1000
// bytes but 500 code points.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}

// The answer is a bare yes or no, so a rejected row should break one rule only; otherwise it could
// pass for the wrong reason. That is why the later tables give a max well above the length of
// their texts.
struct TextCase {
  std::string text;
  std::size_t max;
  bool safe;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.max << ": " << c.text; }
};

class SafeTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(SafeTextTable, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(safe_text(c.text, c.max), c.safe) << "text: " << c.text << " max: " << c.max;
}

INSTANTIATE_TEST_SUITE_P(
    BlankAndLength, SafeTextTable,
    ::testing::Values(TextCase{"", 10, false}, TextCase{"   ", 10, false},
                      // Unicode white space only (no-break space, ideographic space).
                      TextCase{"\u00A0\u3000", 10, false},
                      // The surrounding spaces count toward the length.
                      TextCase{" abc ", 5, true}, TextCase{" abc ", 4, false},
                      // Counted in code points, not bytes.
                      TextCase{repeat("\u00E9", 500), 500, true},
                      TextCase{repeat("\u00E9", 501), 500, false},
                      TextCase{repeat("\U0001F600", 3), 3, true},
                      // Malformed UTF-8 (a lone continuation byte, an overlong slash).
                      TextCase{"ab\x80", 10, false}, TextCase{"a\xC0\xAF", 10, false}));

// U+009F is the last C1 control and U+00A0, accepted in the last row, comes right after it. In
// UTF-8 these take two bytes, so the check has to work on code points. The row with a null byte
// passes its length of 5, since a plain literal would end at the null and test just "nul".
INSTANTIATE_TEST_SUITE_P(
    ControlCharacters, SafeTextTable,
    ::testing::Values(TextCase{"line\nfeed", 50, false}, TextCase{"tab\there", 50, false},
                      TextCase{"cr\rhere", 50, false},
                      TextCase{std::string("nul\0x", 5), 50, false}, TextCase{"del\x7F", 50, false},
                      TextCase{"c1\u0085x", 50, false}, TextCase{"c1\u009Fx", 50, false},
                      // Format characters pass this rule.
                      TextCase{"zero\u200Bwidth", 50, true}, TextCase{"\u00A0x", 50, true}));

// A key prefix or Bearer needs eight token characters after it: "abc.de~" has seven and passes,
// "a+b/c=d-e" has nine and is refused. Case is ignored, and a letter or underscore directly before
// the prefix or name prevents a match, unlike redact_secret_text, which replaces an sk- key in the
// middle of a word. A name such as api_key counts only with a value behind its separator, so
// "api_key=" and "api_key=;x" pass.
INSTANTIATE_TEST_SUITE_P(
    SecretTokens, SafeTextTable,
    ::testing::Values(
        TextCase{"key sk-abcdefgh", 100, false}, TextCase{"sk-abcdefg", 100, true},
        TextCase{"SK-ABCDEFGH", 100, false}, TextCase{"xsk-abcdefgh", 100, true},
        TextCase{"_sk-abcdefgh", 100, true}, TextCase{"(sk-abc_-defgh)", 100, false},
        TextCase{"ghp_abcdefgh", 100, false}, TextCase{"gho_abcdefgh", 100, false},
        TextCase{"ghu_abcdefgh", 100, false}, TextCase{"ghs_abcdefgh", 100, false},
        TextCase{"ghr_abcdefgh", 100, false}, TextCase{"ghx_abcdefgh", 100, true},
        TextCase{"ghp_abcdefg", 100, true}, TextCase{"token github_pat_11AAAAAAAA", 100, false},
        TextCase{"Bearer abcdefgh", 100, false}, TextCase{"Bearer abcdefg", 100, true},
        TextCase{"bearer abc.de~", 100, true}, TextCase{"BEARER a+b/c=d-e", 100, false},
        TextCase{"use Bearer\u00A0abcdefgh", 100, false}, TextCase{"xBearer abcdefgh", 100, true},
        TextCase{"api_key=1", 100, false}, TextCase{"API-KEY: v", 100, false},
        TextCase{"apikey = v", 100, false}, TextCase{"Client_Secret:v", 100, false},
        TextCase{"clientsecret=v", 100, false}, TextCase{"authorization: Basic", 100, false},
        TextCase{"set api_key=", 100, true}, TextCase{"api_key:  ", 100, true},
        TextCase{"api_key=;x", 100, true}, TextCase{"my_api_key=1", 100, true},
        TextCase{"api key=1", 100, true}));

INSTANTIATE_TEST_SUITE_P(
    AbsolutePaths, SafeTextTable,
    ::testing::Values(TextCase{"/etc/passwd", 100, false}, TextCase{"see /Users/a", 100, false},
                      TextCase{"path=/tmp", 100, false}, TextCase{"\"/x\"", 100, false},
                      TextCase{"'/x'", 100, false}, TextCase{"(/x)", 100, false},
                      TextCase{"C:\\Users", 100, false}, TextCase{"at d:/work", 100, false},
                      TextCase{"tab\u3000/x", 100, false}, TextCase{"src/main.rs", 100, true},
                      TextCase{"https://example.com/a", 100, true}, TextCase{"a / b", 100, true},
                      TextCase{"/", 100, true}, TextCase{"x:/y", 100, false},
                      TextCase{"Ratio 1:2", 100, true}));

struct UuidCase {
  std::string text;
  bool accepted;
  friend void PrintTo(const UuidCase& c, std::ostream* os) { *os << c.text; }
};

class UuidTable : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidTable, Decides) {
  EXPECT_EQ(uuid(GetParam().text), GetParam().accepted) << GetParam().text;
}

// The first digit of the third group must be 1 to 8 and that of the fourth 8, 9, a or b, in either
// case of letter. The all-zero and all-f identifiers break both rules and are accepted as whole
// values, so changing one digit, as in the row ending in 1, gets a refusal.
INSTANTIATE_TEST_SUITE_P(Identifiers, UuidTable,
                         ::testing::Values(UuidCase{"3f2c8a9e-1b4d-4c6e-8f0a-2b3c4d5e6f70", true},
                                           UuidCase{"3F2C8A9E-1B4D-4C6E-8F0A-2B3C4D5E6F70", true},
                                           UuidCase{"3f2c8a9e-1b4d-1c6e-bf0a-2b3c4d5e6f70", true},
                                           UuidCase{"3f2c8a9e-1b4d-8c6e-af0a-2b3c4d5e6f70", true},
                                           UuidCase{"3f2c8a9e-1b4d-0c6e-8f0a-2b3c4d5e6f70", false},
                                           UuidCase{"3f2c8a9e-1b4d-9c6e-8f0a-2b3c4d5e6f70", false},
                                           UuidCase{"3f2c8a9e-1b4d-4c6e-cf0a-2b3c4d5e6f70", false},
                                           UuidCase{"3f2c8a9e-1b4d-4c6e-7f0a-2b3c4d5e6f70", false},
                                           UuidCase{"00000000-0000-0000-0000-000000000000", true},
                                           UuidCase{"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
                                           UuidCase{"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
                                           UuidCase{"00000000-0000-0000-0000-000000000001", false},
                                           UuidCase{"3f2c8a9e1b4d4c6e8f0a2b3c4d5e6f70", false},
                                           UuidCase{"{3f2c8a9e-1b4d-4c6e-8f0a-2b3c4d5e6f70}",
                                                    false},
                                           UuidCase{"3f2c8a9e-1b4d-4c6e-8f0a-2b3c4d5e6f7g", false},
                                           UuidCase{"3f2c8a9e_1b4d-4c6e-8f0a-2b3c4d5e6f70", false},
                                           UuidCase{"", false}));

TEST(SafeText, FirstUseFromManyThreadsSharesOnePattern) {
  std::vector<std::thread> threads;
  // Holds int and not bool, because vector<bool> packs its elements into shared words and threads
  // writing neighbours would race. The -1 is neither answer, so a slot left unwritten fails the
  // check below.
  std::vector<int> results(8, -1);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, as the loop goes on changing i while the thread runs.
    threads.emplace_back([&results, i] { results[i] = safe_text("Bearer abcdefgh", 100) ? 1 : 0; });
  }
  // Joining makes each thread's write visible to the reads below; a thread destroyed while still
  // joinable would end the program.
  for (auto& t : threads)
    t.join();
  for (int r : results)
    EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace caldermoss::safe_text
