/*
 * Takes a sample manifest, changes it as a JSON value or as raw text, and checks what the reader
 * accepts. Both routes end in read_text, which parses the document and then reads the typed record
 * from it, so an error of either stage reaches the test in the same form. The cases cover strict
 * member names, types and integer ranges, and the few places where absence, null, emptiness or
 * repetition is allowed.
 */
#include "runtime/contracts/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"

namespace caldermoss::runtime::contracts {
namespace {

namespace fixture = caldermoss::runtime_manifest_fixture;

// A parse failure is returned as it is, and the record reader sees only a document that parsed.
std::expected<RuntimeBundleManifest, json::ReadError> read_text(const std::string& text) {
  auto document = parse_manifest_document(text);
  if (!document)
    return std::unexpected(document.error());
  return read_manifest_record(*document);
}

// Writes the value out and reads it back as text, so changed values go through the parser too.
std::expected<RuntimeBundleManifest, json::ReadError> read_value(const json::Value& v) {
  return read_text(v.dump());
}

TEST(RuntimeManifestRecord, ReadsEveryMemberOfTheSample) {
  auto m = read_value(fixture::sample_manifest());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->kind, "caldermoss_runtime_bundle_manifest");
  EXPECT_EQ(m->schema_version, 1u);
  EXPECT_EQ(m->app_compatibility, (RuntimeAppCompatibility{"1.4.0", "2.0.0"}));
  EXPECT_EQ(m->target, (RuntimeTarget{"linux", "x64"}));
  EXPECT_EQ(m->build.source_date_epoch, 1767225600u);
  EXPECT_EQ(m->archive.installed_bytes, 4000u);
  ASSERT_EQ(m->components.size(), 8u);
  const auto& python = m->components[0];
  EXPECT_EQ(python.id, "artifact-python");
  ASSERT_EQ(python.files.size(), 2u);
  // The first file leaves out its link target and reads as no value, while the second carries one.
  EXPECT_EQ(python.files[0].target, std::nullopt);
  EXPECT_TRUE(python.files[0].executable);
  EXPECT_EQ(python.files[1].target, std::optional<std::string>("artifact-python"));
  ASSERT_EQ(python.functional_checks.size(), 1u);
  EXPECT_EQ(python.functional_checks[0].args, std::vector<std::string>{"--version"});
  EXPECT_EQ(m->environment.font_config_path, "components/native-artifact-media/fonts.conf");
  EXPECT_EQ(m->signature.key_id, "caldermoss-runtime-dev-v1");
}

// One way of spoiling the sample: the name is printed when a case fails, and the function edits
// the document in place.
struct Change {
  const char* name;
  std::function<void(json::Value&)> apply;
};

// Each case breaks one rule at one depth of the document, as unknown and missing members are
// refused in nested objects too.
TEST(RuntimeManifestRecord, RefusesMembersOfTheWrongNameTypeOrPresence) {
  const Change cases[] = {
      {"extra top-level member", [](auto& m) { m["comment"] = "x"; }},
      {"extra member in build", [](auto& m) { m["build"]["host"] = "ci"; }},
      {"extra member in archive", [](auto& m) { m["archive"]["url"] = "x"; }},
      {"extra member in a file entry",
       [](auto& m) { m["components"][0]["files"][0]["mode"] = 493; }},
      {"member name in other case",
       [](auto& m) {
         // The value is moved to a name that differs only in case, which shows that names are
         // matched exactly.
         m["SchemaVersion"] = m["schemaVersion"];
         m.erase("schemaVersion");
       }},
      {"missing top-level member", [](auto& m) { m.erase("licenses"); }},
      {"missing nested member", [](auto& m) { m["signature"].erase("keyId"); }},
      {"missing functional check member",
       [](auto& m) { m["components"][0]["functionalChecks"][0].erase("expectedOutput"); }},
      {"schemaVersion as a string", [](auto& m) { m["schemaVersion"] = "1"; }},
      {"schemaVersion above 32 bits", [](auto& m) { m["schemaVersion"] = 4294967296u; }},
      {"negative bytes", [](auto& m) { m["components"][0]["files"][0]["bytes"] = -1; }},
      {"executable as a string",
       [](auto& m) { m["components"][0]["files"][0]["executable"] = "true"; }},
      {"null where none is allowed", [](auto& m) { m["bundleVersion"] = nullptr; }},
      {"target of the wrong type", [](auto& m) { m["components"][0]["files"][1]["target"] = 1; }},
      {"a list element of the wrong type",
       [](auto& m) {
         // The first element is valid, so the refusal shows that the check goes beyond the start
         // of the list.
         m["components"][0]["licenseIds"] = json::Value::array({"MIT", 7});
       }},
      {"components not a list", [](auto& m) { m["components"] = json::Value::object(); }},
      {"top level not an object", [](auto& m) { m = json::Value::array({1}); }},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case keeps one change from hiding the effect of the next.
    auto m = fixture::sample_manifest();
    c.apply(m);
    EXPECT_FALSE(read_value(m)) << c.name;
  }
}

TEST(RuntimeManifestRecord, NumbersMustBeIntegersWithoutFractionOrExponent) {
  // The numbers are edited as text because a dumped value would not keep a spelling such as 1e3.
  auto text = fixture::sample_manifest().dump();
  auto replace = [&](std::string from, std::string to) {
    auto copy = text;
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  EXPECT_FALSE(read_text(replace("\"schemaVersion\":1", "\"schemaVersion\":1.0")));
  EXPECT_FALSE(read_text(replace("\"bytes\":12", "\"bytes\":1e3")));
  // This is 2^64 - 1, the largest value that 64 unsigned bits hold. The next line adds one and
  // must be refused rather than wrapped or rounded.
  EXPECT_TRUE(read_text(replace("\"bytes\":12", "\"bytes\":18446744073709551615")));
  EXPECT_FALSE(read_text(replace("\"bytes\":12", "\"bytes\":18446744073709551616")));
}

TEST(RuntimeManifestRecord, LinkTargetMayBeAbsentNullOrEmpty) {
  auto m = fixture::sample_manifest();
  // A reference into the document, so both assignments below change the text that the following
  // read sees.
  auto& file = m["components"][0]["files"][0];
  file["target"] = nullptr;
  auto read = read_value(m);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->components[0].files[0].target, std::nullopt);

  // An empty target stays a present, empty string and is not folded into no value, so the two
  // remain distinguishable after reading.
  file["target"] = "";
  read = read_value(m);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->components[0].files[0].target, std::optional<std::string>(""));
}

TEST(RuntimeManifestRecord, TheLaterOfARepeatedMemberIsRead) {
  auto text = fixture::sample_manifest().dump();
  // Position 1 is just after the opening brace, so 0.0.1 comes before the sample's own 1.4.2, and
  // the latter wins.
  text.insert(1, "\"bundleVersion\":\"0.0.1\",");
  auto m = read_text(text);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->bundle_version, "1.4.2");
}

// The reader sets no minimum number of components; an empty list is a valid record at this level.
TEST(RuntimeManifestRecord, EmptyListsReadAsFarAsTheFormatGoes) {
  auto m = fixture::sample_manifest();
  m["components"] = json::Value::array();
  auto read = read_value(m);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->components.empty());
}

TEST(RuntimeManifestRecord, TargetAndCompatibilityWriteInTableOrderAndReadBack) {
  const RuntimeTarget target{"linux", "x64"};
  const RuntimeAppCompatibility range{"1.4.0", "2.0.0"};
  EXPECT_EQ(to_json(target).dump(), R"({"os":"linux","arch":"x64"})");
  EXPECT_EQ(to_json(range).dump(), R"({"minimum":"1.4.0","maximumExclusive":"2.0.0"})");
  EXPECT_EQ(read_target(to_json(target)), target);
  EXPECT_EQ(read_app_compatibility(to_json(range)), range);
  // The extra member is refused here as well, so reading a target alone is as strict as reading it
  // inside a manifest.
  EXPECT_FALSE(read_target(json::Value{{"os", "linux"}, {"arch", "x64"}, {"libc", "gnu"}}));
}

}  // namespace
}  // namespace caldermoss::runtime::contracts
