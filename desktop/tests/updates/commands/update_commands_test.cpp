// What the update commands accept from the page before any manager is asked.

#include "updates/commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace caldermoss::updates::update_commands {
namespace {

// The text is neither trimmed nor lower-cased before the check, so a leading space or a single A
// is refused even when the length is 64.
TEST(UpdateCommandInput, IdentifiersAreExactlySixtyFourLowerCaseHexDigits) {
  const std::string good(64, 'a');
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {good, true},
      {std::string(32, '0') + std::string(32, 'f'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {" " + std::string(63, 'a'), false},
  };
  for (const auto& c : cases) {
    const auto checked = require_id(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (!checked) {
      // The error is the text code itself, so changing its wording breaks this check.
      EXPECT_EQ(checked.error(), "UPDATE_PREPARATION_INVALID");
    }
  }
}

// A record comes as an object with exactly its named members or as an array holding the values by
// position. Unknown and missing members are both refused.
TEST(UpdateCommandInput, RecordsTakeTheirMembersOrTheirArrayForm) {
  const std::string id(64, 'b');
  EXPECT_EQ(ReleaseInput::from_json_arg(json::Value{{"releaseId", id}})->release_id, id);
  EXPECT_EQ(ReleaseInput::from_json_arg(json::Value::array({id}))->release_id, id);
  EXPECT_FALSE(ReleaseInput::from_json_arg(json::Value{{"releaseId", id}, {"more", 1}}));
  EXPECT_EQ(ReadyInput::from_json_arg(json::Value{{"operationId", id}})->operation_id, id);
  EXPECT_FALSE(ReadyInput::from_json_arg(json::Value::object()));

  const auto saved = SavePreferencesInput::from_json_arg(
      json::Value{{"autoDownload", true}, {"expectedRevision", 7}});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->auto_download);
  EXPECT_EQ(saved->expected_revision, 7u);
  // By position, autoDownload comes first and expectedRevision second. Calling array explicitly
  // keeps the braces from being read as an object.
  EXPECT_TRUE(SavePreferencesInput::from_json_arg(json::Value::array({false, 3})));
  // A revision has to be a whole number of zero or more, and the rule is the same in both forms:
  // -1 fails by name and by position.
  for (const auto& refused :
       {json::Value{{"autoDownload", true}, {"expectedRevision", -1}},
        json::Value{{"autoDownload", true}, {"expectedRevision", 2.5}},
        json::Value{{"autoDownload", true}}, json::Value::array({true, -1})}) {
    EXPECT_FALSE(SavePreferencesInput::from_json_arg(refused)) << refused.dump();
  }
}

TEST(UpdateCommandInput, AnInstallationThatDidNotStartSaysOnlyThat) {
  // Comparing the whole dump means that any member added to this answer fails the test.
  EXPECT_EQ(to_json(InstallNotStarted{}).dump(), R"({"install":"not_started"})");
}

}  // namespace
}  // namespace caldermoss::updates::update_commands
