/*
 * Tests the runtime requirement built into the application: the form of its text, its match with
 * the application's version and commit, and its match with a runtime manifest. One valid document
 * serves as the base, and most rows change a single value in it, so the expected error code can be
 * traced to that value. The codes also fix the order of the checks, since a malformed document is
 * reported as invalid before any value is compared.
 */
#include "runtime/requirements/requirements.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"

namespace caldermoss::runtime::requirements {
namespace {

namespace codes = error::codes;

// Forty lower-case hexadecimal digits; the same digits with capitals are refused further down.
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

// The requirement that the sample manifest satisfies.
json::Value requirement_document() {
  return {
      {"kind", "caldermoss_required_runtime"},
      {"schemaVersion", 1},
      {"appVersion", "1.5.0"},
      {"sourceCommit", kCommit},
      {"appTarget", "linux-x86_64"},
      {"runtime",
       {{"target", "linux-x64"},
        {"version", "1.4.2"},
        {"buildId", "build-20260101"},
        {"manifestSha256", std::string(64, 'e')},
        {"archiveSha256", std::string(64, 'b')},
        {"compressedBytes", 1000},
        {"installedBytes", 96}}},
  };
}

// Plays the part of an application with version 1.5.0 and this commit; a document naming others is
// a mismatch, not invalid.
std::expected<AppRuntimeRequirement, RuntimeSetupError> packaged(std::string_view text) {
  return read_packaged_requirement(text, "1.5.0", kCommit);
}

TEST(StableVersion, AcceptsOnlyThreePlainNumbers) {
  struct Case {
    std::string text;
    bool stable;
  };
  // The largest number accepted is 9007199254740991, which is 2^53 - 1 and the last up to which a
  // double holds every whole number exactly; one more is refused. The row with twenty nines does
  // not even fit in 64 bits and must be refused instead of wrapping around.
  const Case cases[] = {
      {"0.9.0", true},
      {"10.20.30", true},
      {"9007199254740991.0.0", true},
      {"9007199254740992.0.0", false},
      {"99999999999999999999.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.02.3", false},
      {"1..3", false},
      {"v1.2.3", false},
      {"+1.2.3", false},
      {"1.2.3-beta", false},
      {"", false},
      {"1.2." + std::string(62, '1'), false},  // 66 bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(stable_version(c.text), c.stable) << c.text;
}

TEST(PackagedRequirement, ReadsAndChecksTheBuiltInText) {
  // Builds a fresh document for each call, so no change carries over into another row.
  const auto with = [](std::function<void(json::Value&)> change) {
    json::Value v = requirement_document();
    change(v);
    return v.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    // Empty means that the text must be accepted.
    std::optional<RuntimeSetupError> code;
  };
  const std::string good = requirement_document().dump() + "\n";
  // JSON null means that no requirement was packaged and has its own code, while empty text and an
  // empty object count as damaged. For the repeated member, the last two characters of the valid
  // text, the closing brace and the newline, are cut off before a second kind is added; a parser
  // that kept just one of the two would hide the repetition.
  const Case cases[] = {
      {"valid", good, std::nullopt},
      {"null", "null\n", codes::requirement_missing},
      {"empty", "", codes::requirement_invalid},
      {"empty object", "{}", codes::requirement_invalid},
      {"extra member", with([](json::Value& v) { v["channel"] = "stable"; }),
       codes::requirement_invalid},
      {"extra runtime member", with([](json::Value& v) { v["runtime"]["os"] = "linux"; }),
       codes::requirement_invalid},
      {"schema 1.0", with([](json::Value& v) { v["schemaVersion"] = 1.0; }),
       codes::requirement_invalid},
      {"schema text", with([](json::Value& v) { v["schemaVersion"] = "1"; }),
       codes::requirement_invalid},
      {"schema 256", with([](json::Value& v) { v["schemaVersion"] = 256; }),
       codes::requirement_invalid},
      {"schema 2", with([](json::Value& v) { v["schemaVersion"] = 2; }),
       codes::requirement_invalid},
      {"repeated member", good.substr(0, good.size() - 2) + ",\"kind\":\"x\"}",
       codes::requirement_invalid},
      {"trailing text", good + "x", codes::requirement_invalid},
      {"wrong kind", with([](json::Value& v) { v["kind"] = "caldermoss_runtime"; }),
       codes::requirement_invalid},
      {"upper-case commit",
       with([](json::Value& v) { v["sourceCommit"] = "0123456789ABCDEF0123456789abcdef01234567"; }),
       codes::requirement_invalid},
      {"short digest", with([](json::Value& v) { v["runtime"]["archiveSha256"] = "ab"; }),
       codes::requirement_invalid},
      {"build id with a slash", with([](json::Value& v) { v["runtime"]["buildId"] = "a/b"; }),
       codes::requirement_invalid},
      {"build id of 129 bytes",
       with([](json::Value& v) { v["runtime"]["buildId"] = std::string(129, 'b'); }),
       codes::requirement_invalid},
      {"zero bytes", with([](json::Value& v) { v["runtime"]["compressedBytes"] = 0; }),
       codes::requirement_invalid},
      {"2^53 bytes",
       with([](json::Value& v) { v["runtime"]["installedBytes"] = 9007199254740992ull; }),
       codes::requirement_invalid},
      {"prerelease runtime", with([](json::Value& v) { v["runtime"]["version"] = "1.4.2-rc"; }),
       codes::requirement_invalid},
      {"macOS application", with([](json::Value& v) { v["appTarget"] = "darwin-aarch64"; }),
       codes::target_mismatch},
      {"other runtime target", with([](json::Value& v) { v["runtime"]["target"] = "linux-arm64"; }),
       codes::target_mismatch},
      {"invalid before target", with([](json::Value& v) {
         // Two things are wrong at once, a foreign target and a size of zero. The expected code
         // shows that the form of the whole document is checked before the target is compared.
         v["appTarget"] = "windows-x86_64";
         v["runtime"]["compressedBytes"] = 0;
       }),
       codes::requirement_invalid},
      {"other application version", with([](json::Value& v) { v["appVersion"] = "1.5.1"; }),
       codes::requirement_mismatch},
      {"other commit", with([](json::Value& v) { v["sourceCommit"] = std::string(40, 'f'); }),
       codes::requirement_mismatch},
  };
  for (const auto& c : cases) {
    auto read = packaged(c.text);
    if (!c.code) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().code();
      // Writing the requirement out again must give the same document, which shows that no member
      // was lost or altered in reading.
      EXPECT_EQ(to_json(*read), requirement_document()) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), *c.code) << c.name;
  }
}

TEST(PackagedRequirement, ThisBuildWithoutAnEmbeddedBundleHasNone) {
  // The default build setting packages JSON null.
  if (build::packaged_text() != "null\n")
    GTEST_SKIP() << "this build packages a requirement";
  EXPECT_EQ(packaged_requirement().error(), codes::requirement_missing);
}

TEST(MatchesManifest, EveryRuntimeValueMustAgree) {
  const auto requirement = *packaged(requirement_document().dump());
  json::Value sample = runtime_manifest_fixture::sample_manifest();
  sample["archive"]["installedBytes"] = 96;  // eight files of 12 bytes and a link
  // The unchanged sample has to match first; otherwise the rows below could fail for a reason
  // other than their own change.
  ASSERT_TRUE(requirement.matches_manifest(runtime_tree_fixture::read_manifest(sample)));

  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  // The installed size is compared twice, as the number the manifest states and as the sum of its
  // file sizes. With one file at 13 bytes the sum is 97 while the stated size is still 96, and
  // that alone is a mismatch.
  const Case cases[] = {
      {"bundle version", [](json::Value& m) { m["bundleVersion"] = "1.4.3"; }},
      {"build id", [](json::Value& m) { m["build"]["id"] = "build-20260102"; }},
      {"architecture", [](json::Value& m) { m["target"]["arch"] = "arm64"; }},
      {"archive digest", [](json::Value& m) { m["archive"]["sha256"] = std::string(64, 'c'); }},
      {"compressed size", [](json::Value& m) { m["archive"]["compressedBytes"] = 1001; }},
      {"installed size", [](json::Value& m) { m["archive"]["installedBytes"] = 97; }},
      {"file sizes", [](json::Value& m) { m["components"][0]["files"][0]["bytes"] = 13; }},
      // Wraps around to exactly the installed size.
      {"file sizes that overflow",
       [](json::Value& m) {
         // Six untouched files give 72 bytes. Adding 2^64 - 1 and 25 makes 2^64 + 96, which 64
         // unsigned bits reduce to 96, so a plain sum would seem to agree.
         m["components"][0]["files"][0]["bytes"] = 18446744073709551615ull;
         m["components"][1]["files"][0]["bytes"] = 25;
       }},
  };
  for (const auto& c : cases) {
    json::Value m = sample;
    c.change(m);
    auto result = requirement.matches_manifest(runtime_tree_fixture::read_manifest(m));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), codes::requirement_mismatch) << c.name;
  }
  auto invalid = requirement;
  // The requirement's own form is checked before the comparison: 1.4 also differs from the
  // manifest's version, yet the code is requirement_invalid and not requirement_mismatch.
  invalid.runtime.version = "1.4";
  EXPECT_EQ(invalid.matches_manifest(runtime_tree_fixture::read_manifest(sample)).error(),
            codes::requirement_invalid);
}

}  // namespace
}  // namespace caldermoss::runtime::requirements
