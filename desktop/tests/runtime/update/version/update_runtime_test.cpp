/*
 * Pins the JSON form of two update records, the runtime candidate and the runtime activation. Each
 * sample is written with to_json, dumped to text and parsed again before the reader gets it, so
 * the tests cover the text form and not just the value in memory. The refusal tests start from
 * that good document, make one small change per case and expect the reader to fail. The activation
 * sample borrows its requirement from the candidate sample, so an edit to sample() reaches both
 * halves.
 */
#include "runtime/update/version/update_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace caldermoss::runtime::update_runtime {
namespace {

RuntimeCandidate sample() {
  RuntimeCandidate c;
  c.kind = RuntimeCandidateKind::staged;
  // Joins the version and build given in the runtime below with a hyphen. The tests repeat this
  // key as literal text, so they change together.
  c.key = "1.4.2-build-20260101";
  c.requirement.kind = "caldermoss_required_runtime";
  c.requirement.schema_version = 1;
  c.requirement.app_version = "1.5.0";
  c.requirement.source_commit = std::string(40, 'a');
  c.requirement.app_target = "linux-x86_64";
  c.requirement.runtime = {
      "linux-x64", "1.4.2", "build-20260101", std::string(64, 'e'), std::string(64, 'b'), 1000, 96};
  return c;
}

TEST(RuntimeCandidateJson, RoundTripsInDeclarationOrder) {
  const json::Value written = to_json(sample());
  // Comparing just the opening is enough to fix the member order: a writer that sorted its names
  // would begin with "key".
  const std::string prefix = R"({"schemaVersion":1,"kind":"staged","key":"1.4.2-build-20260101",)"
                             R"("requirement":{"kind":)";
  EXPECT_EQ(written.dump().substr(0, prefix.size()), prefix);
  auto read = read_candidate(json::Value::parse(written.dump()));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, sample());
}

TEST(RuntimeCandidateJson, RefusesUnknownMembersAndKinds) {
  const json::Value good = json::Value::parse(to_json(sample()).dump());
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    // Start of the error path to expect, or empty where the case asks for a refusal alone.
    std::string path;
  };
  // Kind names are case sensitive, so "Staged" fails where "staged" passes. A schemaVersion of 1.0
  // fails although it equals 1, because the reader wants an integer.
  const Case cases[] = {
      {"unknown top-level member", [](json::Value& v) { v["extra"] = true; }, ""},
      {"unknown requirement member", [](json::Value& v) { v["requirement"]["x"] = 1; },
       "requirement"},
      {"unknown kind", [](json::Value& v) { v["kind"] = "Staged"; }, "kind"},
      {"missing key", [](json::Value& v) { v.erase("key"); }, ""},
      {"float schema version", [](json::Value& v) { v["schemaVersion"] = 1.0; }, ""},
  };
  for (const auto& c : cases) {
    json::Value doc = good;
    c.change(doc);
    auto read = read_candidate(json::Value::parse(doc.dump()));
    EXPECT_FALSE(read) << c.name;
    if (!read && !c.path.empty()) {
      // A prefix match, so an error that points deeper, at x inside requirement, passes as well.
      EXPECT_EQ(read.error().path.substr(0, c.path.size()), c.path) << c.name;
    }
  }
}

RuntimeActivation sample_activation() {
  return {1, sample().requirement, "1.4.2-build-20260101", "1.4.1-build-20251201", std::nullopt};
}

TEST(RuntimeActivationJson, RoundTripsInDeclarationOrderWithNullKeys) {
  const json::Value written = to_json(sample_activation());
  const std::string text = written.dump();
  // 33 is the length of the literal it is compared with.
  EXPECT_EQ(text.substr(0, 33), R"({"schemaVersion":1,"requirement":)");
  // An empty replacement key is written as null, not left out.
  const std::string tail = R"(,"activeKey":"1.4.2-build-20260101",)"
                           R"("previousKey":"1.4.1-build-20251201","replacementKey":null})";
  // Keeps the subtraction below from wrapping if the text is shorter than the tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto read = read_activation(json::Value::parse(text));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, sample_activation());

  // Swaps which optional key is empty, so each of the two is read once as null and once as text.
  auto both = sample_activation();
  both.previous_key.reset();
  both.replacement_key = "recorded-repair";
  read = read_activation(json::Value::parse(to_json(both).dump()));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, both);
}

TEST(RuntimeActivationJson, RefusesWhatTheRecordDoesNotHold) {
  const json::Value good = json::Value::parse(to_json(sample_activation()).dump());
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    json::ReadErrorKind kind;
  };
  // A key that may be null must still be present: erasing previousKey or replacementKey is
  // missing_member, not an empty value.
  const Case cases[] = {
      {"unknown member", [](json::Value& v) { v["note"] = "x"; },
       json::ReadErrorKind::unknown_member},
      {"absent previous key", [](json::Value& v) { v.erase("previousKey"); },
       json::ReadErrorKind::missing_member},
      {"absent replacement key", [](json::Value& v) { v.erase("replacementKey"); },
       json::ReadErrorKind::missing_member},
      {"numeric active key", [](json::Value& v) { v["activeKey"] = 7; },
       json::ReadErrorKind::wrong_type},
      {"unknown requirement member", [](json::Value& v) { v["requirement"]["x"] = 1; },
       json::ReadErrorKind::unknown_member},
  };
  for (const auto& c : cases) {
    json::Value doc = good;
    c.change(doc);
    auto read = read_activation(json::Value::parse(doc.dump()));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace caldermoss::runtime::update_runtime
