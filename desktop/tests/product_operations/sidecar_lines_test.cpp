/*
 * Pins which lines accepted_sidecar_diagnostic takes, and the exact text context_line writes when
 * it is given no value. The first test runs a table of lines through the function and compares its
 * yes or no. The second compares the whole string, so member order and the closing newline count
 * too.
 */
#include "product_operations/sidecar_lines/sidecar_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::product_operations::sidecar_lines {
namespace {

// Which output lines crash reporting takes off the agent service's output: all of its own kind,
// readable or not, and nothing else.
TEST(CrashReportLines, EveryLineOfTheFamilyIsTakenOffAndNoOther) {
  const std::string report =
      R"({"type":"product_diagnostics.report","schemaVersion":1,"report":{}})";
  // A line that is not valid JSON is still taken when it begins with the family's type, as the
  // cut-short case shows, but a space after the brace is enough to lose that match. The long case
  // has 65,537 characters of padding alone, one more than 64 KiB.
  const struct {
    const char* name;
    std::string line;
    bool taken;
  } cases[] = {
      {"a report", report, true},
      {"a report of another schema", R"({"type":"product_diagnostics.report","schemaVersion":2})",
       true},
      {"the notice with an extra member",
       R"({"type":"product_diagnostics.unavailable","schemaVersion":1,"x":1})", true},
      {"a kind of the family not known", R"({"type":"product_diagnostics.other"})", true},
      {"its opening, then text after the object", report + " trailing", true},
      {"its opening, cut short", R"({"type":"product_diagnostics.rep)", true},
      {"longer than a report may be",
       R"({"type":"product_diagnostics.report","pad":")" + std::string(65'537, 'x') + "\"}", true},
      {"another line naming the family in a string",
       R"({"type":"pm.chat.event","content":"product_diagnostics.report"})", false},
      {"unreadable, with white space before the type", R"({ "type":"product_diagnostics.report")",
       false},
      {"the usage line", R"({"type":"product_activity.first_useful_task"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted_sidecar_diagnostic(std::nullopt, c.line, [] { return true; }), c.taken)
        << c.name;
}

TEST(CrashReportLines, TheContextLineHoldsItsThreeMembersInOrder) {
  // Without a value, grant and sdkDsn are written as null and assets as an empty list, not left
  // out.
  EXPECT_EQ(context_line(std::nullopt),
            R"({"context":{"grant":null,"sdkDsn":null,"assets":[]},"schemaVersion":1,)"
            R"("type":"product_diagnostics.context"})"
            "\n");
}

}  // namespace
}  // namespace caldermoss::product_operations::sidecar_lines
