// The guard's first line carries the launch's values as JSON text: every heap block freed while the
// parent writes it, and while the line and what the child read from it go, is looked at for the
// values, whole and in part.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../source/guard/guard_fixture.hpp"
#include "freed_blocks/freed_blocks.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"

namespace caldermoss::imports::guard_stream_entry {
namespace {

GuardInit init_with(const std::string& value) {
  StreamLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "true"};
  launch.intent.launchRef = "7a1c2d3e-4b5a-4c6d-8e7f-000000000008";
  launch.intent.commandDigest = guard_stream_types::command_digest(launch.program, launch.args);
  launch.intent.target.root = "/tmp";
  launch.environment.emplace("PATH", secret::SecretString::copy_of("/usr/bin:/bin"));
  launch.environment.emplace("TOKEN", secret::SecretString::copy_of(value));
  launch.projectEnvironment.emplace("API_KEY", secret::SecretString::copy_of(value));
  return GuardInit{"/tmp/guard", guard_fixture::binding(), std::move(launch)};
}

// Every run of 8 bytes of the value, as it stands and as JSON escapes it.
std::vector<std::string> pieces(const std::string& value) {
  const std::string escaped = nlohmann::json(value).dump();
  std::vector<std::string> out;
  for (const std::string& form : {value, escaped.substr(1, escaped.size() - 2)}) {
    for (std::size_t at = 0; at + 8 <= form.size(); ++at)
      out.push_back(form.substr(at, 8));
  }
  return out;
}

// Freed blocks that held a piece of the value while the line was written and dropped. (Reading it
// back is left out: the JSON library's lexer keeps the raw characters of each token in a buffer of
// its own, which only the program's zeroing operator delete reaches.)
int freed_holding(const std::string& value) {
  const auto all = pieces(value);
  int found = 0;
  // The watch takes eight at a time: the same line is written once per eight.
  for (std::size_t first = 0; first < all.size(); first += 8) {
    const auto piece = [&](std::size_t i) -> std::string_view {
      return all[std::min(first + i, all.size() - 1)];
    };
    auto init = init_with(value);
    freed_blocks::watch(
        {piece(0), piece(1), piece(2), piece(3), piece(4), piece(5), piece(6), piece(7)});
    {
      auto line = init.line();
      init = GuardInit{};
      EXPECT_TRUE(line);
      found += freed_blocks::stop();
      if (line) {
        // The line is what the child reads.
        std::string_view text = line->reveal();
        text.remove_suffix(1);
        auto read = GuardInit::read(text);
        EXPECT_TRUE(read && read->stream);
        if (read && read->stream) {
          EXPECT_EQ(read->stream->projectEnvironment.at("API_KEY").reveal(), value);
          EXPECT_EQ(read->stream->environment.at("TOKEN").reveal(), value);
        }
      }
      // And while what was read and the line itself go.
      freed_blocks::watch(
          {piece(0), piece(1), piece(2), piece(3), piece(4), piece(5), piece(6), piece(7)});
    }
    found += freed_blocks::stop();
  }
  return found;
}

TEST(GuardInitLine, LeavesNoPieceOfAValueInAFreedBlock) {
  // The hook sees a plain copy freed as it stands.
  freed_blocks::watch({"48392057"});
  { std::optional<std::string> plain{std::string("x483920571836x617254093728")}; }
  ASSERT_EQ(freed_blocks::stop(), 1);

  for (const std::string& value :
       {std::string("483920571836\n617254093728"), std::string("483920571836\\n617254093728"),
        std::string("483920571836x617254093728"), std::string("4839205718\"36\t617254093728")}) {
    EXPECT_EQ(freed_holding(value), 0) << nlohmann::json(value).dump();
  }
}

}  // namespace
}  // namespace caldermoss::imports::guard_stream_entry
