/*
 * Checks how lines exchanged with the agent service are handled: which output lines crash
 * reporting takes, how the context line is written when there is nothing to put in it, and when
 * the useful-task line is acted on. The first two tests call their functions directly. The last
 * one registers the real handler, finds it by the line's type and calls it with a silent page and
 * a gate, so a line passes the generation check before the app is looked up.
 */
#include "product/operations/sidecar_lines/sidecar_lines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::product_operations::sidecar_lines {
namespace {

// Which output lines crash reporting takes off the agent service's output: all of its own kind,
// readable or not, and nothing else.
TEST(CrashReportLines, EveryLineOfTheFamilyIsTakenOffAndNoOther) {
  const std::string report =
      R"({"type":"product_diagnostics.report","schemaVersion":1,"report":{}})";
  // An unreadable line is still taken if it opens with the family's exact text, even when cut off
  // in the middle of the type. The same kind of broken line with a space after the brace is left
  // alone, and so is a readable line that only mentions the family in another member.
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
  // The context is empty and the callback gives the same answer for each row, so only the line's
  // text can change the result.
  for (const auto& c : cases)
    EXPECT_EQ(accepted_sidecar_diagnostic(std::nullopt, c.line, [] { return true; }), c.taken)
        << c.name;
}

TEST(CrashReportLines, TheContextLineHoldsItsThreeMembersInOrder) {
  // Absent values are written as null and the asset list as an empty array, not left out. The
  // closing newline is part of the returned text.
  EXPECT_EQ(context_line(std::nullopt),
            R"({"context":{"grant":null,"sdkDsn":null,"assets":[]},"schemaVersion":1,)"
            R"("type":"product_diagnostics.context"})"
            "\n");
}

namespace live = sidecar::live_event_delivery;

// Accepts and drops whatever is emitted and knows no window, so nothing in the test depends on a
// page.
struct NoPage final : live::EventSink {
  std::expected<void, std::string> emit(std::string_view, const json::Value&) override {
    return {};
  }
  bool window_exists(std::string_view) const override { return false; }
};
// Treats exactly one generation as current. Both questions get the same answer, so it doesn't
// matter which of them a handler asks.
struct Gate final : live::ConnectionGate {
  std::uint64_t current = 0;
  bool connection_is_current(std::uint64_t generation) const override {
    return generation == current;
  }
  bool import_cleanup_connection_is_current(std::uint64_t generation) const override {
    return generation == current;
  }
};

TEST(FirstUsefulTask, OnlyTheRunningAgentServicesLineIsLookedAt) {
  live::LineRegistry registry;
  int lookups = 0;
  // Counting the lookups shows how far the handler got; returning no app keeps it from recording
  // anything.
  ASSERT_TRUE(register_lines(registry, [&]() -> std::optional<platform::App> {
    ++lookups;
    return std::nullopt;
  }));
  const auto* deliver = registry.find("product_activity.first_useful_task");
  ASSERT_NE(deliver, nullptr);
  NoPage page;
  Gate gate;
  gate.current = 2;
  const std::string text = R"({"type":"product_activity.first_useful_task"})";
  // Generation 1 is stale while 2 is current. The outcome is "delivered" in both calls, so only
  // the lookup count tells an ignored line from one that was acted on.
  EXPECT_EQ((*deliver)(live::EventLine{text, 1, page, gate}), live::StdoutEventOutcome::delivered);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ((*deliver)(live::EventLine{text, 2, page, gate}), live::StdoutEventOutcome::delivered);
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace caldermoss::product_operations::sidecar_lines
