/*
 * Feeds whole texts to the environment-file parser and compares both result lists, the accepted
 * entries and the issues. The table tests flatten a result into strings through run() and compare
 * it with an expected Outcome, so a missing, extra or reordered item fails the case. Line numbers
 * are part of those strings, which also shows how many lines a quoted or skipped value used up.
 * The other tests build long inputs in loops and pin the limits on keys, issues, input size and
 * value size.
 */
#include "vault/project_secrets/import_parser/import_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace caldermoss::project_secrets::import_parser {
namespace {

// Entries as "KEY=value@line", issues as "KEY@line:code" ("-" for no key).
struct Outcome {
  // The tables fill this struct by position, as {entries, issues}. Swapping the two members would
  // still compile but would turn the expectations round.
  std::vector<std::string> entries;
  std::vector<std::string> issues;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view content) {
  auto parsed = parse(content);
  Outcome out;
  // The value must be revealed to become part of the string, and a failing case prints it, so the
  // inputs have to stay made-up values.
  for (const auto& e : parsed.entries)
    out.entries.push_back(e.key + "=" + std::string(e.value.reveal()) + "@" +
                          std::to_string(e.line));
  for (const auto& i : parsed.issues)
    out.issues.push_back(i.key.value_or("-") + "@" + std::to_string(i.line) + ":" +
                         std::string(wire_name(i.code)));
  return out;
}

// GoogleTest finds this operator through the namespace of Outcome. Without it a failed comparison
// would print raw bytes instead of the two lists.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "entries[";
  for (const auto& e : o.entries)
    os << e << ";";
  os << "] issues[";
  for (const auto& i : o.issues)
    os << i << ";";
  return os << "]";
}

struct Case {
  std::string name;
  std::string content;
  Outcome expected;
};

TEST(EnvironmentFileParser, Cases) {
  // The validation tests accept a key of 1024 characters, so this one, made of legal letters, can
  // be refused for its length alone.
  const std::string long_key(1025, 'K');
  const std::vector<Case> cases = {
      {"no final newline", "A=1", {{"A=1@1"}, {}}},
      {"crlf lines", "A=1\r\nB=2\r\n", {{"A=1@1", "B=2@2"}, {}}},
      {"lone cr swallows the next line", "A=1\rB=2\n", {{}, {"A@1:invalid_literal"}}},
      {"lone cr on a blank line", "\rA=1\nB=2\n", {{"B=2@2"}, {"-@1:invalid_literal"}}},
      {"export forms",
       "export A=1\n\texport B=2\nexport  C = 3\n",
       {{"A=1@1", "B=2@2", "C=3@3"}, {}}},
      {"exportA is a key", "exportA=1", {{"exportA=1@1"}, {}}},
      {"EXPORT and bare export",
       "EXPORT A=1\nexport\n",
       {{}, {"-@1:invalid_key", "-@2:invalid_key"}}},
      {"spaces around equals", "A =1\nB= 1\nC = 1 \t\n", {{"A=1@1", "B=1@2", "C=1@3"}, {}}},
      {"empty values", "A=\nB=  \nC=#x\n", {{"A=@1", "B=@2", "C=@3"}, {}}},
      {"comment and inner text",
       "A=abc#def\nB=a b c\nC=x=y\nD=a\tb\n",
       {{"A=abc@1", "B=a b c@2", "C=x=y@3", "D=a\tb@4"}, {}}},
      {"expansions refused unquoted",
       "A=$HOME\nB=x${Y}\nC=$(id)\nD=$_x\nE=`id`\n",
       {{},
        {"A@1:invalid_literal", "B@2:invalid_literal", "C@3:invalid_literal", "D@4:invalid_literal",
         "E@5:invalid_literal"}}},
      {"harmless dollars",
       "A=$1\nB=cost$\nC=$$\nD=$-x\n",
       {{"A=$1@1", "B=cost$@2", "C=$$@3", "D=$-x@4"}, {}}},
      {"expansions kept in quotes",
       "A='$HOME'\nB=\"${X}`y`\"\n",
       {{"A=$HOME@1", "B=${X}`y`@2"}, {}}},
      {"double quote escapes", "A=\"l\\nt\\tr\\rb\\\\q\\\"\"\n", {{"A=l\nt\tr\rb\\q\"@1"}, {}}},
      {"bad escapes",
       "A=\"\\u0041\"\nB=\"\\$\"\nC=\"\\'\"\n",
       {{}, {"A@1:invalid_literal", "B@2:invalid_literal", "C@3:invalid_literal"}}},
      {"a bad escape takes the line feed after it into the value",
       "A=\"foo\\\nB=evil\"\nC=1\n",
       {{"C=1@3"}, {"A@1:invalid_literal"}}},
      {"single quotes are literal", "A='a\\nb'\n", {{"A=a\\nb@1"}, {}}},
      {"multi-line quoted value", "A=\"one\ntwo\"\nB=3\n", {{"A=one\ntwo@1", "B=3@3"}, {}}},
      {"unterminated quote swallows the rest",
       "A=\"open\nB=2\nC=3\n",
       {{}, {"A@1:invalid_literal"}}},
      {"text after a closing quote",
       "A=\"x\" y\nB='x''y'\nC=\"x\" # note\n",
       {{"C=x@3"}, {"A@1:invalid_literal", "B@2:invalid_literal"}}},
      {"redefinitions", "A=1\nA=2\nA=3\n", {{"A=3@3"}, {"A@2:duplicate"}}},
      {"same value again", "A=1\nA=1\n", {{"A=1@2"}, {}}},
      {"case makes another key", "A=1\na=2\n", {{"A=1@1", "a=2@2"}, {}}},
      {"reserved keys",
       "PATH=/x\npath=/x\nEXPO_TOKEN=x\nGITHUB_TOKEN=x\nGITHUB_CLIENT_ID=abc\n",
       {{"GITHUB_CLIENT_ID=abc@5"},
        {"PATH@1:reserved", "path@2:reserved", "EXPO_TOKEN@3:reserved",
         "GITHUB_TOKEN@4:reserved"}}},
      {"reserved with a bad quote",
       "HOME=\"\\q\"\n",
       {{}, {"HOME@1:reserved", "HOME@1:invalid_literal"}}},
      {"invalid keys",
       long_key + "=1\n1A=1\nA-B=1\nA.B=1\nA\n",
       {{},
        {"-@1:invalid_key", "-@2:invalid_key", "-@3:invalid_key", "-@4:invalid_key",
         "-@5:invalid_key"}}},
      {"byte order mark only at the start",
       "\xEF\xBB\xBF"
       "A=1\n\xEF\xBB\xBF"
       "B=2\n",
       {{"A=1@1"}, {"-@2:invalid_key"}}},
      {"invalid utf-8 anywhere", "A=1\nB=\xC3\x28\n", {{}, {"-@1:invalid_encoding"}}},
      {"nul anywhere", std::string("A=1\nB=x\0y\n", 10), {{}, {"-@1:invalid_encoding"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.content), c.expected) << c.name;
}

TEST(EnvironmentFileParser, KeyLimit) {
  std::string content;
  for (int i = 0; i < 502; ++i)
    content += "K" + std::to_string(i) + "=v\n";
  auto parsed = parse(content);
  EXPECT_EQ(parsed.entries.size(), 500u);
  ASSERT_EQ(parsed.issues.size(), 2u);
  EXPECT_EQ(parsed.issues[0], (ParseIssue{"K500", 501, ParseCode::limit_exceeded}));
  EXPECT_EQ(parsed.issues[1], (ParseIssue{"K501", 502, ParseCode::limit_exceeded}));
}

TEST(EnvironmentFileParser, IssueLimitStopsParsing) {
  std::string content;
  for (int i = 0; i < 600; ++i)
    content += "bad line\n";
  content += "A=1\n";
  auto parsed = parse(content);
  EXPECT_TRUE(parsed.entries.empty());
  ASSERT_EQ(parsed.issues.size(), 500u);
  EXPECT_EQ(parsed.issues[498], (ParseIssue{std::nullopt, 499, ParseCode::invalid_key}));
  EXPECT_EQ(parsed.issues[499], (ParseIssue{std::nullopt, 500, ParseCode::limit_exceeded}));

  // The limit is met only by a line that is there to be read.
  std::string exactly;
  for (int i = 0; i < 499; ++i)
    exactly += "bad line\n";
  for (const auto& text : {exactly, exactly.substr(0, exactly.size() - 1)}) {
    auto at_limit = parse(text);
    ASSERT_EQ(at_limit.issues.size(), 499u);
    EXPECT_EQ(at_limit.issues.back(), (ParseIssue{std::nullopt, 499, ParseCode::invalid_key}));
  }
}

TEST(EnvironmentFileParser, SizeLimits) {
  // The input is one long comment, so nothing but its size can be refused.
  EXPECT_EQ(run(std::string(kMaxInputBytes + 1, '#')).issues,
            (std::vector<std::string>{"-@1:limit_exceeded"}));
  EXPECT_EQ(parse("A=" + std::string(kMaxValueBytes, 'v')).entries.size(), 1u);
  EXPECT_EQ(run("A=" + std::string(kMaxValueBytes + 1, 'v') + "\nB=1").issues,
            (std::vector<std::string>{"A@1:limit_exceeded"}));
  EXPECT_EQ(run("A=\"" + std::string(kMaxValueBytes + 1, 'v') + "\"\nB=1").entries,
            (std::vector<std::string>{"B=1@2"}));
}

// A quoted value refused for its size is still skipped to its closing quote: the lines inside it
// must never turn into entries of their own.
TEST(EnvironmentFileParser, OversizedQuotedValueIsSkippedWhole) {
  const std::string filler(kMaxValueBytes, 'v');
  const std::vector<Case> cases = {
      {"double quotes",
       "A=\"line1\nINJECTED=1\n" + filler + "\"\nB=1\n",
       {{"B=1@4"}, {"A@1:limit_exceeded"}}},
      {"single quotes",
       "A='line1\nINJECTED=1\n" + filler + "'\nB=1\n",
       {{"B=1@4"}, {"A@1:limit_exceeded"}}},
      {"limit reached by an escape",
       "A=\"" + filler + "\\n\nINJECTED=1\n\\\"\"\nB=1\n",
       {{"B=1@4"}, {"A@1:limit_exceeded"}}},
      {"reserved key",
       "HOME=\"line1\nINJECTED=1\n" + filler + "\"\nB=1\n",
       {{"B=1@4"}, {"HOME@1:reserved", "HOME@1:invalid_literal"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.content), c.expected) << c.name;
}

}  // namespace
}  // namespace caldermoss::project_secrets::import_parser
