/*
 * Checks the two ways a project's values are handed to an agent: Codex gets them written into its
 * thread requests as the input lines pass through, and Claude gets a shell script of exports in a
 * private file named by an environment variable. Each test builds its values with one helper and
 * compares the exact text that comes out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "imports/guard/claude/guard_stream_claude.hpp"
#include "imports/guard/codex/guard_stream_codex.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports {
namespace {

using Kind = source_fault::SourceFault::Kind;
using source_stream_process::ProjectEnvironment;

ProjectEnvironment values(std::initializer_list<std::pair<const char*, std::string>> entries) {
  ProjectEnvironment out;
  for (const auto& [name, value] : entries)
    out.emplace(name, secret::SecretString::copy_of(value));
  return out;
}

TEST(CodexInput, ThreadRequestsCarryTheValuesAndOtherLinesPassAsTheyAre) {
  const auto env = values({{"B_KEY", "b"}, {"A_KEY", "a"}});
  struct Case {
    std::string in;
    std::string out;  // empty: the line comes back as it was
  };
  // In the resume case the project's value wins over "old", the foreign entry X stays, and
  // include_only keeps its order with just the missing A_KEY appended.
  const Case cases[] = {
      {R"({"method":"thread/start","id":1,"params":{}})",
       R"({"id":1,"method":"thread/start","params":{"config":{"shell_environment_policy":)"
       R"({"ignore_default_excludes":true,"include_only":["A_KEY","B_KEY"],"set":{"A_KEY":"a","B_KEY":"b"}}}}})"},
      {R"({"method":"thread/resume","params":{"config":{"shell_environment_policy":)"
       R"({"set":{"A_KEY":"old","X":"x"},"include_only":["B_KEY","X"]}}}})",
       R"({"method":"thread/resume","params":{"config":{"shell_environment_policy":)"
       R"({"ignore_default_excludes":true,"include_only":["B_KEY","X","A_KEY"],"set":{"A_KEY":"a","B_KEY":"b","X":"x"}}}}})"},
      {R"({ "method" : "turn/start", "params" : {} })", ""},
      {R"([1, 2])", ""},
  };
  for (const auto& c : cases) {
    auto input = guard_stream_codex::CodexInput::create(env).value();
    auto out = input->push(c.in + "\n", false);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(out->reveal(), (c.out.empty() ? c.in : c.out) + "\n");
    // ready() turns true once a thread request has been rewritten; a turn/start or an array leaves
    // it false. Each case has its own input, so the state does not carry over.
    EXPECT_EQ(input->ready(), !c.out.empty()) << c.in;
  }
}

TEST(CodexInput, Refusals) {
  // A value named HOME is refused at creation, before any line is read.
  EXPECT_FALSE(guard_stream_codex::CodexInput::create(values({{"HOME", "/h"}})));
  struct Case {
    std::string in;
    bool final;
  };
  // The last case is valid JSON without a newline, refused because final says that no more will
  // come.
  const Case cases[] = {
      {"{\"method\":\"thread/start\"}\n", false},
      {"{\"method\":\"thread/start\",\"params\":{\"config\":[]}}\n", false},
      {"{\"method\":\"thread/start\",\"params\":{\"config\":{\"shell_environment_policy\":"
       "{\"include_only\":[1]}}}}\n",
       false},
      {"\n", false},
      {"not json\n", false},
      {"{\"method\":\"x\"}", true},
  };
  for (const auto& c : cases) {
    auto input = guard_stream_codex::CodexInput::create(values({{"K", "v"}})).value();
    auto out = input->push(c.in, c.final);
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().kind(), Kind::EvidenceIncomplete) << c.in;
  }
  auto input = guard_stream_codex::CodexInput::create({}).value();
  // Without final, an unfinished line is held back: the first push gives nothing and the second
  // gives the whole line.
  EXPECT_EQ(input->push("{\"a\":", false).value().size(), 0u);
  EXPECT_EQ(input->push("1}\n", false).value().reveal(), "{\"a\":1}\n");
}

TEST(ClaudeEnvironment, TheScriptQuotesEveryValueForTheShell) {
  auto text = guard_stream_claude::script(values({{"B", "it's"}, {"A", "two\nlines"}}));
  ASSERT_TRUE(text);
  // A single quote cannot be escaped inside single quotes, so it's closes them, adds the quote in
  // double quotes and opens them again. The newline stays literal.
  EXPECT_EQ(text->reveal(), "export A='two\nlines'\nexport B='it'\"'\"'s'\n");
  EXPECT_EQ(guard_stream_claude::script({}).value().reveal(), "");
  EXPECT_FALSE(guard_stream_claude::script(values({{"1A", "x"}})));
  // The explicit length keeps the NUL inside the value; built from the literal alone, the string
  // would be just "a".
  EXPECT_FALSE(guard_stream_claude::script(values({{"A", std::string("a\0b", 3)}})));
}

TEST(ClaudeEnvironment, PrepareWritesAPrivateFileOnceAndRemoveTakesItAway) {
  test_support::TempDir dir;
  auto payload = file_access::SourceDirectory::open_matching(
      dir.path(), [](const file_access::FileIdentity& a, const file_access::FileIdentity& b) {
        return a.device == b.device && a.inode == b.inode;
      });
  ASSERT_TRUE(payload);
  source_stream_process::Command command("/bin/true");
  ASSERT_TRUE(guard_stream_claude::prepare(*payload, values({{"K", "v"}}), command));
  const auto file = payload->path() / "command-environment/claude-env.sh";
  EXPECT_EQ(command.env_value("CLAUDE_ENV_FILE"), file.string());
  EXPECT_EQ(test_support::read_file(file), "export K='v'\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Refused even with no values to write, since the first call's file is still in place.
  auto again = guard_stream_claude::prepare(*payload, {}, command);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::UnsafePath);
  guard_stream_claude::remove(*payload);
  // Looks at the parent, so the directory has to go along with the file.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

}  // namespace
}  // namespace caldermoss::imports
