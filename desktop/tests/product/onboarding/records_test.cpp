/*
 * Tests the onboarding records without any service: JSON is turned into a record or refused, and
 * accepted records are written back and compared as text. Readers drop unknown members but refuse
 * missing required ones, wrong types and values outside the known sets. The wizard update is
 * stricter and refuses unknown members as well, since it comes from a command argument. Writers
 * use a fixed member order, which is why the tests build on `ordered_json` and compare dumps. The
 * last test covers the list of allowed documentation pages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "product/onboarding/preferences/preferences.hpp"
#include "product/onboarding/system_check/system_check.hpp"

namespace caldermoss::onboarding {
namespace {

using nlohmann::ordered_json;
using preferences::read_preferences;
using preferences::WizardUpdate;

// Everything around the wizard is valid, so a refusal comes from the wizard passed in. The
// repeated `git` shows that duplicates are kept, and `extra` that unknown members are dropped.
ordered_json preferences_with(ordered_json wizard) {
  return {{"status", "ready"},
          {"skippedItemIds", {"git", "git"}},
          {"updatedAt", "2026-01-02"},
          {"extra", true},
          {"wizard", std::move(wizard)}};
}

// A dumped record starts with a brace, so the word `unreadable` cannot be mistaken for one.
std::string written(const ordered_json& reply) {
  auto read = read_preferences(reply);
  return read ? preferences::to_json(*read).dump() : "unreadable";
}

TEST(OnboardingPreferences, ReadsStrictlyAndWritesBackOnlyItsOwnKeys) {
  // A bare wizard: only the deferred steps are required, the mobile choice is left out.
  EXPECT_EQ(written(preferences_with({{"deferredStepIds", ordered_json::array()}})),
            R"({"status":"ready","lastError":null,"skippedItemIds":["git","git"],)"
            R"("degradedModeEnteredAt":null,"updatedAt":"2026-01-02","wizard":)"
            R"({"completedVersion":null,"completedAt":null,"completionSource":null,)"
            R"("deferredStepIds":[],"codingAgentChoice":null}})");
  // An empty choice stays an empty choice; a chosen platform is written.
  const ordered_json full = {{"completedVersion", 4294967295u},
                             {"completedAt", "t"},
                             {"completionSource", "migrated"},
                             {"deferredStepIds", {"optional_capabilities"}},
                             {"codingAgentChoice", ordered_json::array()},
                             {"mobilePlatformChoice", "both"},
                             {"unknown", 1}};
  EXPECT_EQ(preferences::to_json(*read_preferences(preferences_with(full)))["wizard"].dump(),
            R"({"completedVersion":4294967295,"completedAt":"t","completionSource":"migrated",)"
            R"("deferredStepIds":["optional_capabilities"],"codingAgentChoice":[],)"
            R"("mobilePlatformChoice":"both"})");

  // Each entry breaks one rule. For `completedVersion` these are 4294967296, one above the limit,
  // 1.0, refused as a floating-point number despite its whole value, and -1. An empty wizard fails
  // because `deferredStepIds` is required.
  const std::vector<ordered_json> unreadable = {
      preferences_with(ordered_json::object()),
      preferences_with(
          {{"deferredStepIds", ordered_json::array()}, {"completedVersion", 4294967296u}}),
      preferences_with({{"deferredStepIds", ordered_json::array()}, {"completedVersion", 1.0}}),
      preferences_with({{"deferredStepIds", ordered_json::array()}, {"completedVersion", -1}}),
      preferences_with({{"deferredStepIds", ordered_json::array()}, {"completionSource", "user"}}),
      preferences_with({{"deferredStepIds", {"later"}}}),
      preferences_with(
          {{"deferredStepIds", ordered_json::array()}, {"codingAgentChoice", {"gpt"}}}),
      [] {
        // Starts from a reply that reads well, so the upper-case status alone is the cause of the
        // refusal.
        auto reply = preferences_with({{"deferredStepIds", ordered_json::array()}});
        reply["status"] = "READY";
        return reply;
      }(),
      [] {
        auto reply = preferences_with({{"deferredStepIds", ordered_json::array()}});
        reply.erase("wizard");
        return reply;
      }(),
  };
  for (const auto& reply : unreadable)
    EXPECT_FALSE(read_preferences(reply).has_value()) << reply.dump();
}

TEST(OnboardingPreferences, TheUnavailableRecordIsFixed) {
  EXPECT_EQ(preferences::to_json(preferences::unavailable_preferences()).dump(),
            R"({"status":"unavailable","lastError":"Setup progress is unavailable right now. )"
            R"(Restart Caldermoss, then try again.","skippedItemIds":[],)"
            R"("degradedModeEnteredAt":null,"updatedAt":null,"wizard":{"completedVersion":null,)"
            R"("completedAt":null,"completionSource":null,"deferredStepIds":[],)"
            R"("codingAgentChoice":null}})");
}

TEST(OnboardingWizardUpdate, TakesOnlyItsFourMembersAndWritesOnlyTheGivenOnes) {
  // The error here is the bare reason; the command puts the argument and command names in front of
  // it.
  auto unknown = WizardUpdate::from_json_arg({{"completed", true}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "unknown field `completed`, expected one of `complete`, `deferredStepIds`, "
            "`codingAgentChoice`, `mobilePlatformChoice`");

  // Null is accepted and treated as not given, so nothing is written for it.
  EXPECT_EQ(preferences::to_json(*WizardUpdate::from_json_arg({{"complete", nullptr}})).dump(),
            "{}");
  // `complete` is written although it is false, because a given false differs from no value. The
  // output follows the record's order, not the order of the argument.
  EXPECT_EQ(preferences::to_json(*WizardUpdate::from_json_arg(
                                     {{"mobilePlatformChoice", "ios"},
                                      {"complete", false},
                                      {"codingAgentChoice", {"claude_code_cli", "codex_cli"}}}))
                .dump(),
            R"({"complete":false,"codingAgentChoice":["claude_code_cli","codex_cli"],)"
            R"("mobilePlatformChoice":"ios"})");
  // The first three are not objects at all; the other two have a known member with a wrong type or
  // an unknown value.
  for (const ordered_json& bad : std::vector<ordered_json>{
           "complete", 1, true, {{"complete", "yes"}}, {{"mobilePlatformChoice", "web"}}}) {
    EXPECT_FALSE(WizardUpdate::from_json_arg(bad)) << bad.dump();
  }
}

TEST(OnboardingSaveRequest, WritesOnlyWhatWasGiven) {
  // A fresh request has nothing set, and each step below adds one member. False, an empty list and
  // an empty wizard all count as given and are written, so presence and not content decides.
  preferences::SavePreferencesRequest request;
  EXPECT_EQ(preferences::to_json(request).dump(), "{}");
  request.degraded_mode = false;
  EXPECT_EQ(preferences::to_json(request).dump(), R"({"degradedMode":false})");
  request.skipped_item_ids = std::vector<std::string>{};
  request.wizard = WizardUpdate{};
  EXPECT_EQ(preferences::to_json(request).dump(),
            R"({"skippedItemIds":[],"degradedMode":false,"wizard":{}})");
}

// The inner braces around the item make a JSON array with one element, the shape `items` needs.
ordered_json check_with(ordered_json item) {
  return {{"status", "degraded"}, {"items", {std::move(item)}}, {"checkedAt", "t0"}};
}

// Has the members an item needs and leaves out the optional ones, whose defaults the first
// expectation shows: null for single values, an empty list for `docsLinks`. `shade` is an unknown
// extra.
const ordered_json kItem = {{"id", "git"},       {"label", "Git"},    {"state", "ready"},
                            {"installed", true}, {"detail", "found"}, {"checkedAt", "t1"},
                            {"shade", "blue"}};

TEST(OnboardingSystemCheck, ItemsAreWrittenWithTheirDefaultsAndWithoutUnknownKeys) {
  auto read = system_check::read_system_check(check_with(kItem));
  ASSERT_TRUE(read);
  EXPECT_EQ(system_check::to_json(*read).dump(),
            R"({"status":"degraded","items":[{"id":"git","label":"Git","state":"ready",)"
            R"("installed":true,"version":null,"detail":"found","repairAction":null,)"
            R"("docsUrl":null,"docsLinks":[],"readinessReason":null,"checkedAt":"t1"}],)"
            R"("checkedAt":"t0","lastError":null})");

  auto mobile = kItem;
  // `freeDiskGb` is left out on purpose and comes back as null, while the component's null version
  // stays null.
  mobile["mobileSetup"] = {
      {"hostSupported", false},
      {"hostArchitecture", "x64"},
      {"components", {{{"id", "java"}, {"status", "missing"}, {"version", nullptr}}}}};
  // The unknown member `x` shows that extras are dropped inside nested records too.
  mobile["docsLinks"] = {{{"label", "Get"}, {"url", "u"}, {"recommended", true}, {"x", 1}}};
  mobile["readinessReason"] = "unsupported_platform";
  auto with_mobile = system_check::read_system_check(check_with(mobile));
  ASSERT_TRUE(with_mobile);
  const auto item = system_check::to_json(*with_mobile)["items"][0];
  EXPECT_EQ(item["docsLinks"].dump(), R"([{"label":"Get","url":"u","recommended":true}])");
  EXPECT_EQ(item["readinessReason"], "unsupported_platform");
  EXPECT_EQ(item["mobileSetup"].dump(),
            R"({"hostSupported":false,"hostArchitecture":"x64","components":)"
            R"([{"id":"java","status":"missing","version":null}],"freeDiskGb":null})");
  // In an `ordered_json` object `back()` is the member written last, so this holds just if
  // `mobileSetup` goes in before `checkedAt`. Without mobile data no `mobileSetup` member is
  // written at all.
  EXPECT_EQ(item.back(), "t1") << "checkedAt stays last";

  std::vector<ordered_json> unreadable;
  // A null `docsLinks` is refused even though a missing one reads as an empty list. The last case
  // has a valid shape but an unknown architecture.
  for (auto [key, value] : std::vector<std::pair<std::string, ordered_json>>{
           {"docsLinks", nullptr},
           {"state", "fine"},
           {"installed", "yes"},
           {"readinessReason", "later"},
           {"mobileSetup",
            {{"hostSupported", true},
             {"hostArchitecture", "riscv"},
             {"components", ordered_json::array()}}},
       }) {
    auto item_with = kItem;
    item_with[key] = value;
    unreadable.push_back(check_with(item_with));
  }
  // `detail` has no default, so an item without it makes the whole reply unreadable, not just that
  // item.
  auto without_detail = kItem;
  without_detail.erase("detail");
  unreadable.push_back(check_with(without_detail));
  for (const auto& reply : unreadable)
    EXPECT_FALSE(system_check::read_system_check(reply)) << reply.dump();
}

TEST(OnboardingDocsLinks, OnlyTheExactPagesOfTheirOwnItemPass) {
  struct Case {
    const char* id;
    const char* url;
    bool allowed;
  };
  // Matching is exact for both the item and the address: upper-case `GIT`, an added `#`, `http`
  // for `https`, a trailing slash and a leading space are each enough for a refusal. The Chrome
  // page passes for `browser_qa` but not for `mobile_qa`, so the item matters as much as the
  // address.
  const Case cases[] = {
      {"git", "https://git-scm.com/book/en/v2/Getting-Started-Installing-Git", true},
      {"GIT", "https://git-scm.com/book/en/v2/Getting-Started-Installing-Git", false},
      {"git", "https://git-scm.com/book/en/v2/Getting-Started-Installing-Git#", false},
      {"git", "http://git-scm.com/book/en/v2/Getting-Started-Installing-Git", false},
      {"git", "https://git-scm.com/download/linux/", false},
      {"git", " https://git-scm.com/download/linux", false},
      {"git", "https://git-scm.com/download/win", true},
      {"browser_qa", "https://www.google.com/chrome/", true},
      {"mobile_qa", "https://www.google.com/chrome/", false},
      {"mobile_qa", "https://docs.expo.dev/build/internal-distribution/", true},
      {"node", "https://git-scm.com/download/win", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto checked = system_check::validate_system_dependency_docs_url(c.id, c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.id << " " << c.url;
    // The error may be read just when there is no value. An unknown item, a wrong page and empty
    // input share one text.
    if (!checked) {
      EXPECT_EQ(checked.error(), "Unsupported system dependency documentation link.");
    }
  }
}

}  // namespace
}  // namespace caldermoss::onboarding
