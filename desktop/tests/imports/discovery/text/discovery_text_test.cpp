#include "imports/discovery/text/discovery_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace text = caldermoss::imports::discovery_text;

namespace {

struct ContentCase {
  std::string text;
  bool accepted;
};

// The text quoted, with its control and non-ASCII bytes as escapes: it is part of the row's name.
void PrintTo(const ContentCase& c, std::ostream* out) {
  *out << '"';
  for (const char ch : c.text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7f)
      *out << "\\x"
           << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
    else
      *out << ch;
  }
  *out << (c.accepted ? "\" accepted" : "\" refused");
}

class Content : public ::testing::TestWithParam<ContentCase> {};

TEST_P(Content, JudgesFreeText) {
  EXPECT_EQ(text::content(GetParam().text, 8192, true), GetParam().accepted) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Content,
    ::testing::Values(
        ContentCase{"a\tb\r\nc", true}, ContentCase{"bell \a", false},
        ContentCase{"del \x7f", false}, ContentCase{"next line \xc2\x85", false},
        ContentCase{"broken \xff utf-8", false},
        // Comment markers and the registry address are no paths.
        ContentCase{"// first line\n// second line", true},
        ContentCase{"/* a block\n/** a doc block", true},
        ContentCase{"registry=https://registry.npmjs.org/", true},
        ContentCase{"see /tmp/out.log", false}, ContentCase{"open C:\\Users\\me", false},
        ContentCase{"a file://x link", false}, ContentCase{"share \\\\server\\share", false},
        ContentCase{"path=/srv/app", false},
        // Routes are exempt, private places behind a route refuse the text.
        ContentCase{"GET /api/users", true}, ContentCase{"GET /Users/me", false},
        ContentCase{"endpoint at /health, then /var/log", false}, ContentCase{"get /x", false},
        ContentCase{"router.get('/a\", h)", false},
        // The overlapping second span of the same path is skipped, so what follows is searched.
        ContentCase{"GET /status endpoint and /srv/x", false},
        ContentCase{"GET /status endpoint and more", true},
        // Tokens anywhere.
        ContentCase{"key sk-abcdefgh1234", false}, ContentCase{"token:ghp_abcdefgh1234", false},
        ContentCase{"github_pat_ABCDEFGH_12", false},
        ContentCase{"Authorization Bearer abc.def-123", false},
        ContentCase{"-----BEGIN OPENSSH PRIVATE KEY-----", false},
        ContentCase{"mask-sk-abcdefgh1234", false}, ContentCase{"ask-abcdefgh1234", true},
        // URL user information.
        ContentCase{"clone https://[redacted]@github.com/o/r", true},
        ContentCase{"clone https://bob@github.com/o/r", false},
        ContentCase{"clone https://@github.com/o/r", false},
        ContentCase{"clone ssh://git@github.com/o/r", false},
        // Credential assignments must hold placeholders.
        ContentCase{"password = hunter2", false}, ContentCase{"DB_PASSWORD=\"\"", true},
        ContentCase{"password: null", true}, ContentCase{"api_key=[redacted]", true},
        ContentCase{"api-key: [redacted by agent]", true}, ContentCase{"token=${API_TOKEN}", true},
        ContentCase{"secret = $SECRET", true}, ContentCase{"client_secret: <your secret>", true},
        ContentCase{"ACCESS_TOKEN=process.env.ACCESS_TOKEN", true},
        ContentCase{"token = os.environ['TOKEN']", true},
        ContentCase{"token = os.getenv(\"TOKEN\")", true},
        ContentCase{"token = Deno.env.get('TOKEN')", true}, ContentCase{"password = \"", false},
        ContentCase{"password = 'abc'", false}));

TEST(Content, CountsBytesAndHonoursTheBlankFlag) {
  EXPECT_TRUE(text::content(std::string(8192, 'a'), 8192, true));
  EXPECT_FALSE(text::content(std::string(8193, 'a'), 8192, true));
  std::string wide;
  for (int i = 0; i < 3000; ++i)
    wide += "\xe2\x82\xac";  // three bytes each
  EXPECT_FALSE(text::content(wide, 8192, true));
  EXPECT_TRUE(text::field_text(wide, 8192));

  for (const std::string blank : {"", " \t\r\n "}) {
    EXPECT_TRUE(text::content(blank, 480, false));
    EXPECT_FALSE(text::content(blank, 480, true));
    EXPECT_FALSE(text::field_text(blank, 480));
  }
}

TEST(FieldText, CountsCodePointsAndRefusesControls) {
  EXPECT_TRUE(text::field_text("a\tb\r\nc", 6));
  EXPECT_FALSE(text::field_text("a\tb\r\nc", 5));
  EXPECT_TRUE(text::field_text("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2));
  // No path or secret rules here.
  EXPECT_TRUE(text::field_text("see /tmp/out.log with sk-abcdefgh1234", 100));
  for (const char* bad : {"x\a", "x\x7f", "x\xc2\x85", "x\xff"})
    EXPECT_FALSE(text::field_text(bad, 100)) << bad;
}

TEST(Ids, LimitsCountAndForm) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  EXPECT_TRUE(text::ids({}, 16));
  EXPECT_TRUE(text::ids(std::vector<std::string>(16, id), 16));
  EXPECT_FALSE(text::ids(std::vector<std::string>(17, id), 16));
  const std::vector<std::string> special = {"00000000-0000-0000-0000-000000000000",
                                            "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"};
  EXPECT_TRUE(text::ids(special, 16));
  for (const std::string bad :
       {"{123e4567-e89b-42d3-a456-426614174000}", "123e4567e89b42d3a456426614174000"}) {
    EXPECT_FALSE(text::ids(std::vector<std::string>{id, bad}, 16)) << bad;
  }
}

TEST(Slug, LowerCaseRunsJoinedBySingleHyphens) {
  EXPECT_TRUE(text::slug("web-app-2"));
  EXPECT_TRUE(text::slug(std::string(64, 'a')));
  for (const std::string& bad :
       std::vector<std::string>{"", "Web", "a--b", "-a", "a-", std::string(65, 'a')})
    EXPECT_FALSE(text::slug(bad)) << bad;
}

TEST(Utf16Length, CountsSurrogatePairsTwice) {
  EXPECT_EQ(text::utf16_length("abc"), 3u);
  EXPECT_EQ(text::utf16_length("\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

}  // namespace

namespace {

// Texts at the limit must be judged, not refused because the matcher gave up on them.
TEST(Content, JudgesLongTextsAtTheLimit) {
  const auto fill = [](std::string unit) {
    std::string out;
    while (out.size() + unit.size() <= 8192)
      out += unit;
    return out;
  };
  for (const std::string& accepted :
       {fill("a"), fill("word "), fill("GET /api/v1 "), fill("// note\n"), fill("token=\"\" "),
        fill("\"quoted\" "), fill("x:"), fill("endpoint "), fill("a=b ")}) {
    EXPECT_TRUE(text::content(accepted, 8192, true)) << accepted.substr(0, 20);
  }
  EXPECT_FALSE(text::content(fill("a").substr(0, 8000) + " /srv/x", 8192, true));
}

}  // namespace
