/*
 * Checks how the reporting configuration is parsed. One test reads the installed configuration;
 * the other takes a valid document, applies one edit per case and parses the result. A refused
 * text must give a value equal to a default-constructed CaptureTransport, with one fixed line on
 * stderr, so the caller gets a transport with nothing set rather than an error. Each case edits a
 * fresh sample, so edits do not add up.
 */
#include "product/operations/configuration/configuration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::product_operations {
namespace {

// Used both in the sample and as the origin argument of from_text, so the two match unless a case
// edits the document.
constexpr std::string_view kOrigin = "https://eu.i.posthog.com";

nlohmann::ordered_json sample() {
  return {{"schemaVersion", 1},
          {"environment", "staging"},
          {"sentry", "https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/42"},
          {"posthog",
           {{"origin", std::string(kOrigin)},
            {"projectId", "604817"},
            {"projectToken", "phc_" + std::string(44, 'T')}}}};
}

TEST(ProductOperationsConfiguration, BuiltInTextIsUsableForProduction) {
  const auto transport = CaptureTransport::installed();
  EXPECT_EQ(transport.environment, "production");
  // ASSERT rather than EXPECT, because the next line dereferences service, which may be empty.
  ASSERT_TRUE(transport.service);
  EXPECT_EQ(transport.service->origin, built_in_origin());
}

TEST(ProductOperationsConfiguration, UsableOnlyWhenEveryRuleHolds) {
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool usable;
  };
  // Captures value by copy, since the Edit runs later in the loop, after this call has returned.
  auto token = [](std::string value) {
    return Edit([value](nlohmann::ordered_json& c) { c["posthog"]["projectToken"] = value; });
  };
  auto project = [](std::string value) {
    return Edit([value](nlohmann::ordered_json& c) { c["posthog"]["projectId"] = value; });
  };
  // Limits are tried from both sides. A token's length includes its 4-byte prefix, so 12 more
  // bytes reach the minimum of 16 and 252 more reach the maximum of 256.
  const Case cases[] = {
      {"as given", [](nlohmann::ordered_json&) {}, true},
      {"no analytics project", [](nlohmann::ordered_json& c) { c.erase("posthog"); }, true},
      {"a null analytics project", [](nlohmann::ordered_json& c) { c["posthog"] = nullptr; }, true},
      {"a capitalised environment",
       [](nlohmann::ordered_json& c) { c["environment"] = "Production"; }, false},
      {"another environment", [](nlohmann::ordered_json& c) { c["environment"] = "prod"; }, false},
      {"schema 2", [](nlohmann::ordered_json& c) { c["schemaVersion"] = 2; }, false},
      {"a member too many", [](nlohmann::ordered_json& c) { c["extra"] = 1; }, false},
      {"a member too many in the project",
       [](nlohmann::ordered_json& c) { c["posthog"]["host"] = "x"; }, false},
      {"an origin with a trailing slash",
       [](nlohmann::ordered_json& c) { c["posthog"]["origin"] = std::string(kOrigin) + "/"; },
       false},
      {"a 128-byte project id", project(std::string(128, 'p')), true},
      {"a 129-byte project id", project(std::string(129, 'p')), false},
      {"an empty project id", project(""), false},
      {"a project id with a space", project("60 4817"), false},
      {"a 15-byte token", token("phc_" + std::string(11, 'T')), false},
      {"a 16-byte token", token("phc_" + std::string(12, 'T')), true},
      {"a 256-byte token", token("phc_" + std::string(252, 'T')), true},
      {"a 257-byte token", token("phc_" + std::string(253, 'T')), false},
      {"a token with a dot", token("phc_" + std::string(20, 'T') + "."), false},
      {"a token without its prefix", token("abc_" + std::string(20, 'T')), false},
  };
  for (const auto& c : cases) {
    auto config = sample();
    c.edit(config);
    ::testing::internal::CaptureStderr();
    const auto transport = CaptureTransport::from_text(config.dump(), kOrigin);
    // Ends the capture before the next case starts another; gtest allows one stderr capture at a
    // time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.usable) {
      EXPECT_EQ(transport.environment, "staging") << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      // Comparing the whole value shows that nothing of a refused document gets through, such as
      // its valid environment beside a bad token.
      EXPECT_EQ(transport, CaptureTransport{}) << c.name;
      EXPECT_EQ(err, "Optional usage reporting configuration is unavailable.\n") << c.name;
    }
  }
  ::testing::internal::CaptureStderr();
  // A second JSON value after a complete one: the text has to be one document and nothing more.
  EXPECT_EQ(CaptureTransport::from_text(sample().dump() + " {}", kOrigin), CaptureTransport{});
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace caldermoss::product_operations
