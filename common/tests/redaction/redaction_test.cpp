/*
 * Compares the entire output of redact_secret_text with the expected string, so a row pins the
 * marker put in and also the text around it. The parameterized fixture feeds the rows one by one
 * to a single test body. Rows that must come back unchanged stand among the others, which catches
 * a pattern grown too wide as well as one grown too narrow.
 */
#include "redaction/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::redaction {
namespace {

struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters gtest allows there.
  const char* name;
  std::string input;
  std::string expected;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the row's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Redaction : public ::testing::TestWithParam<Case> {};

TEST_P(Redaction, ReplacesSecretLookingPieces) {
  EXPECT_EQ(redact_secret_text(GetParam().input), GetParam().expected);
}

// Example keys are assembled so that no literal key shape sits in the source.
const std::string kSk = std::string("sk") + "-";

// The authorization rows depend on the order of replacement: a name rule run first would take the
// word bearer as the value and leave abcdefgh in the text. With the token replaced first, the name
// rule takes just the word in front of the marker. Limits are tested from both sides: seven
// characters after the prefix stay, eight go.
INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        Case{"SevenAfterPrefixStays", kSk + "abcdefg", kSk + "abcdefg"},
        Case{"EightAfterPrefix", "key " + kSk + "abcdefgh-_9 end", "key [redacted openai key] end"},
        Case{"NoBoundaryNeeded", "my-task" + kSk + "12345678", "my-task[redacted openai key]"},
        Case{"LowerBearer", "bearer abcdefgh", "Bearer [redacted bearer token]"},
        Case{"ShortBearerStays", "Bearer abcdefg", "Bearer abcdefg"},
        Case{"ApiKeyForms", "api_key=abc;apikey: x, api-key = y z API_KEY:w",
             "api_key[redacted secret];apikey[redacted secret], api-key[redacted secret] z "
             "API_KEY[redacted secret]"},
        Case{"NameInsideAWordStays", "myapi_key=abc _api_key=abc 1api_key=abc",
             "myapi_key=abc _api_key=abc 1api_key=abc"},
        Case{"AuthorizationWithOpenAiKey", "Authorization: Bearer " + kSk + "abcdefghij",
             "Authorization[redacted secret] [redacted openai key]"},
        Case{"AuthorizationWithToken", "authorization: bearer abcdefgh",
             "authorization[redacted secret] [redacted bearer token]"},
        Case{"ClientSecret", "Client-Secret=s3cr3t", "Client-Secret[redacted secret]"},
        Case{"QuotedJsonName", R"({"api_key": "v\"al ue", "other": 1})",
             R"({"api_key":"[redacted secret]", "other": 1})"},
        Case{"GeminiShape", std::string("key AIza") + "SyA1234567890abcdefghij_-KLMNOP!",
             "key [redacted gemini key]!"},
        Case{"TogetherShapes",
             std::string("tgp_v1_") + "abcdefghij and " + std::string(64, 'a') + ".",
             "[redacted together key] and [redacted together key]."},
        Case{"HiggsfieldShape",
             std::string("id 0123abcd-0123-4567-89ab-0123456789ab") + ":secretsecret",
             "id [redacted higgsfield key]"},
        Case{"ExpoShape", std::string("token expo_") + "ABCDEFGH12 ok",
             "token [redacted expo token] ok"},
        Case{"NothingToHide", "Ünïcode text, 1234 and sk- alone; tab\tend",
             "Ünïcode text, 1234 and sk- alone; tab\tend"},
        Case{"InvalidUtf8Survives", std::string("bad \xff byte ") + kSk + "abcdefgh",
             "bad \xff byte [redacted openai key]"}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::redaction
