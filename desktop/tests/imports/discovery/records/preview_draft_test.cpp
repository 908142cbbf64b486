/*
 * Exercises preview drafts: reading from JSON, checking with valid() and writing back. Cases
 * change a fresh copy of a valid draft, and judge() reports empty for a refused shape, false for a
 * broken rule and true for a valid draft. Drafts with a docker description follow stricter rules
 * and also need a checker function, which valid() takes as an argument; docker_check stands in
 * that place here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "imports/discovery/support_types/discovery_support_types.hpp"

namespace support = caldermoss::imports::discovery_support_types;
using caldermoss::json::Value;

namespace {

Value draft() {
  return Value{{"draftId", "web-app"},
               {"displayName", "Web app"},
               {"kind", "web"},
               {"port", 5173},
               {"workingDirectory", "apps/web"},
               {"setupCommands", Value::array({"npm ci"})},
               {"startCommand", "npm run dev"},
               {"healthCheckPath", "/health"},
               {"basePath", nullptr},
               {"dependsOn", Value::array({"api"})},
               {"requiredKeyNames", Value::array({"API_TOKEN"})}};
}

// Turns the plain draft into a docker one. Adding the docker member is not enough: the directory
// must be exactly ".", the setup list empty and the start command null, or valid() refuses the
// draft.
Value docker_draft() {
  Value d = draft();
  d["docker"] =
      Value{{"services", Value::array()}, {"endpoint", {{"service", "web"}, {"port", 80}}}};
  d["workingDirectory"] = ".";
  d["setupCommands"] = Value::array();
  d["startCommand"] = nullptr;
  return d;
}

// Accepts descriptions that name only the declared keys: here, one that mentions "SECRET" needs it.
bool docker_check(std::string_view docker, std::span<const std::string> keys) {
  // A plain text search, so the word counts wherever it appears in the description. The key list,
  // in contrast, needs an element equal to "SECRET"; a longer name that contains it does not
  // count.
  if (docker.find("SECRET") == std::string_view::npos)
    return true;
  return std::find(keys.begin(), keys.end(), "SECRET") != keys.end();
}

// Takes its own copy of the draft. The checker is passed for drafts without a docker member too,
// so one helper serves both tables.
std::optional<bool> judge(Value d) {
  auto read = support::read_preview_draft(d);
  if (!read)
    return std::nullopt;
  return read->valid(&docker_check);
}

struct Case {
  const char* name;
  std::function<void(Value&)> change;
  // Empty when the reader must refuse, as for port 65536; false when the draft reads but breaks a
  // rule, as for port 1023.
  std::optional<bool> expected;
};

TEST(PreviewDraft, ChecksEveryRule) {
  // Each character takes four bytes in UTF-8 but two units in UTF-16, so 32 of them are 128 bytes
  // and 64 units. This string passes as a dependency and one more character, 66 units, fails,
  // which shows that the limit counts UTF-16 units and not bytes or characters.
  std::string astral32;
  for (int i = 0; i < 32; ++i)
    astral32 += "\xf0\x9f\x98\x80";
  // Makes n different, well-formed names, KEY_0 up to KEY_99 for n = 100, so that only the count
  // decides between the 100 and 101 key cases.
  const auto ids = [](std::size_t n) {
    Value a = Value::array();
    for (std::size_t i = 0; i < n; ++i)
      a.push_back("KEY_" + std::to_string(i));
    return a;
  };
  // Blank values are not treated alike: an empty health path or dependency is accepted, while a
  // blank start command or setup command is refused. Some cases capture astral32 and ids by
  // reference, so the table must not outlive this test body.
  const Case cases[] = {
      {"as sent", [](Value&) {}, true},
      {"upper-case id", [](Value& d) { d["draftId"] = "Web"; }, false},
      {"doubled hyphen", [](Value& d) { d["draftId"] = "web--app"; }, false},
      {"leading hyphen", [](Value& d) { d["draftId"] = "-web"; }, false},
      {"empty id", [](Value& d) { d["draftId"] = ""; }, false},
      {"id of 65", [](Value& d) { d["draftId"] = std::string(65, 'a'); }, false},
      {"name of 81", [](Value& d) { d["displayName"] = std::string(81, 'n'); }, false},
      {"port 1023", [](Value& d) { d["port"] = 1023; }, false},
      {"port 1024", [](Value& d) { d["port"] = 1024; }, true},
      {"port null", [](Value& d) { d["port"] = nullptr; }, true},
      {"port 65536", [](Value& d) { d["port"] = 65536; }, std::nullopt},
      {"plain address", [](Value& d) { d["externalUrl"] = "https://docs.example.test/guide"; },
       true},
      {"address null", [](Value& d) { d["externalUrl"] = nullptr; }, true},
      {"ftp address", [](Value& d) { d["externalUrl"] = "ftp://docs.example.test/"; }, false},
      {"address with a user", [](Value& d) { d["externalUrl"] = "https://me@docs.example.test/"; },
       false},
      {"address with a password",
       [](Value& d) { d["externalUrl"] = "https://:pw@docs.example.test/"; }, false},
      {"address with an empty query",
       [](Value& d) { d["externalUrl"] = "https://docs.example.test/?"; }, false},
      {"address with a fragment",
       [](Value& d) { d["externalUrl"] = "https://docs.example.test/#a"; }, false},
      {"relative address", [](Value& d) { d["externalUrl"] = "/guide"; }, false},
      {"blank start", [](Value& d) { d["startCommand"] = " "; }, false},
      {"root directory", [](Value& d) { d["workingDirectory"] = "."; }, true},
      {"escaping directory", [](Value& d) { d["workingDirectory"] = "../x"; }, false},
      {"absolute directory", [](Value& d) { d["workingDirectory"] = "/srv"; }, false},
      {"ten setup commands",
       [](Value& d) { d["setupCommands"] = Value(std::vector<std::string>(10, "make")); }, true},
      {"eleven setup commands",
       [](Value& d) { d["setupCommands"] = Value(std::vector<std::string>(11, "make")); }, false},
      {"blank setup command", [](Value& d) { d["setupCommands"] = Value::array({""}); }, false},
      {"health path with a tab", [](Value& d) { d["healthCheckPath"] = "/a\tb"; }, false},
      {"empty health path", [](Value& d) { d["healthCheckPath"] = ""; }, true},
      {"base path of 501", [](Value& d) { d["basePath"] = std::string(501, 'b'); }, false},
      {"21 dependencies",
       [](Value& d) { d["dependsOn"] = Value(std::vector<std::string>(21, "api")); }, false},
      {"dependency of 64 units", [&](Value& d) { d["dependsOn"] = Value::array({astral32}); },
       true},
      {"dependency of 66 units",
       [&](Value& d) { d["dependsOn"] = Value::array({astral32 + "\xf0\x9f\x98\x80"}); }, false},
      {"empty dependency", [](Value& d) { d["dependsOn"] = Value::array({""}); }, true},
      {"key starting with a digit",
       [](Value& d) { d["requiredKeyNames"] = Value::array({"1KEY"}); }, false},
      {"100 keys", [&](Value& d) { d["requiredKeyNames"] = ids(100); }, true},
      {"101 keys", [&](Value& d) { d["requiredKeyNames"] = ids(101); }, false},
      {"unknown kind", [](Value& d) { d["kind"] = "mobile"; }, std::nullopt},
      {"extra member", [](Value& d) { d["extra"] = true; }, std::nullopt},
      {"base path left out", [](Value& d) { d.erase("basePath"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh draft per case keeps an earlier change from causing a later refusal.
    Value d = draft();
    c.change(d);
    EXPECT_EQ(judge(d), c.expected) << c.name;
  }
}

TEST(PreviewDraft, DockerDraftsCarryTheirWholeLaunch) {
  // Proves the unchanged docker draft valid first, so that each refusal below can be put down to
  // the one change made.
  EXPECT_EQ(judge(docker_draft()), true);

  const Case cases[] = {
      {"dot slash directory", [](Value& d) { d["workingDirectory"] = "./"; }, false},
      {"with a start command", [](Value& d) { d["startCommand"] = "npm start"; }, false},
      {"with setup", [](Value& d) { d["setupCommands"] = Value::array({"npm ci"}); }, false},
      {"with an address", [](Value& d) { d["externalUrl"] = "https://x.example.test/"; }, false},
      {"secret declared",
       [](Value& d) {
         // The word in the services makes docker_check look for the key, and the required names
         // supply it.
         d["docker"]["services"] = Value::array({"SECRET"});
         d["requiredKeyNames"] = Value::array({"SECRET"});
       },
       true},
      {"secret not declared",
       [](Value& d) {
         d["docker"]["services"] = Value::array({"SECRET"});
         // Same description with no names declared: docker_check returns false and the draft is
         // refused.
         d["requiredKeyNames"] = Value::array();
       },
       false},
      {"not an object", [](Value& d) { d["docker"] = "compose.yaml"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    Value d = docker_draft();
    c.change(d);
    EXPECT_EQ(judge(d), c.expected) << c.name;
  }

  // Nothing can judge the description without a checker: refused.
  EXPECT_FALSE(support::read_preview_draft(docker_draft())->valid());
}

TEST(PreviewDraft, WritesBackWhatItRead) {
  Value sent = draft();
  // A null port must come back as null, not vanish, while the address that was never sent must not
  // appear in the output.
  sent["port"] = nullptr;
  auto read = support::read_preview_draft(sent);
  // The read result is dereferenced below, so a failed read has to end the test here.
  ASSERT_TRUE(read);
  Value written;
  support::write_preview_draft(*read, written);
  EXPECT_EQ(written.dump(), sent.dump());
  EXPECT_FALSE(written.contains("externalUrl"));

  Value with_docker = docker_draft();
  auto docker = support::read_preview_draft(with_docker);
  ASSERT_TRUE(docker);
  support::write_preview_draft(*docker, written);
  // Only the docker member is compared, since written held the plain draft before this second
  // write.
  EXPECT_EQ(written["docker"], with_docker["docker"]);
}

}  // namespace
