/*
 * Sends stdout lines of type agent.activity.event through the router and checks what reaches the
 * page. register_lines() has to run before route(), which feeds in one line and returns its
 * outcome, while the fake sink keeps the emitted names and payloads in order. A line that can't be
 * read as a whole record is ignored and emits nothing. Lines are handled one by one, so a repeated
 * line is relayed again.
 */
#include "agents/activity/event_line/event_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_line_fakes.hpp"

namespace caldermoss::agent_activity::event_line {
namespace {

using sidecar::live_event_delivery::StdoutEventOutcome;

constexpr std::string_view kSession =
    R"({"id":"s1","sourceType":"pm_chat","sourceId":"c1","status":"running","updatedAt":"t1"})";
constexpr std::string_view kWrittenSession =
    R"({"id":"s1","projectId":null,"sourceType":"pm_chat","sourceId":"c1","parentId":null,)"
    R"("status":"running","current":null,"startedAt":null,"endedAt":null,"updatedAt":"t1"})";
constexpr std::string_view kItem =
    R"({"id":"i1","sessionId":"s1","sequence":1,"kind":"status","title":"Working",)"
    R"("status":"running","tone":"active"})";

// `members` is the inside of a JSON object without its braces. It must not be empty, as a comma
// already stands before it.
std::string line(std::string_view members) {
  return std::string(R"({"type":"agent.activity.event",)") + std::string(members) + "}";
}

class ActivityLines : public ::testing::Test,
                      protected sidecar::live_event_delivery::testing::RoutedLines {
 protected:
  // A fatal assertion here keeps the test body from running, so a line kind that failed to
  // register can't pass for one that was ignored.
  void SetUp() override { ASSERT_TRUE(register_lines(router.lines())); }
};

TEST_F(ActivityLines, AValidLineReachesThePageWithExactlySessionAndItem) {
  const std::string session = "\"session\":" + std::string(kSession);
  EXPECT_EQ(route(line(session + R"(,"extra":{"deep":[1]})")), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(line(session + R"(,"item":null)")), StdoutEventOutcome::delivered);
  // The line still ends in a space and a carriage return; both are JSON whitespace, so they don't
  // count as a second value.
  EXPECT_EQ(route(line(session + ",\"item\":" + std::string(kItem)) + " \r"),
            StdoutEventOutcome::delivered);
  const std::string no_item = R"({"session":)" + std::string(kWrittenSession) + R"(,"item":null})";
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(sink.events.size(), 3u);
  for (const auto& [name, payload] : sink.events)
    EXPECT_EQ(name, kPageEvent);
  // The unknown `extra` is gone, and an absent item is written just like a null one.
  EXPECT_EQ(sink.events[0].second, no_item);
  EXPECT_EQ(sink.events[1].second, no_item);
  EXPECT_EQ(sink.events[2].second,
            R"({"session":)" + std::string(kWrittenSession) +
                R"(,"item":{"id":"i1","sessionId":"s1","sequence":1,"kind":"status",)"
                R"("title":"Working","summary":null,"detail":null,"status":"running",)"
                R"("tone":"active","startedAt":null,"endedAt":null,"durationMs":null,)"
                R"("toolCall":null,"source":null,"createdAt":null}})");
}

TEST_F(ActivityLines, AnyFaultDropsTheWholeLineSilently) {
  const std::string session = "\"session\":" + std::string(kSession);
  // In the case with `zz`, the inner `y` repeats inside an `x` that is then replaced. Forgetting
  // that repeat must not also forget the one noted for `type`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"item without its id",
       line(session + R"(,"item":{"sessionId":"s1","sequence":1,"kind":"status",)"
                      R"("title":"t","status":"running","tone":"active"})")},
      {"session without its status",
       line(R"("session":{"id":"s1","sourceType":"pm_chat","sourceId":"c1","updatedAt":"t"})")},
      {"session cancelled with one l",
       line(R"("session":{"id":"s1","sourceType":"pm_chat","sourceId":"c1",)"
            R"("status":"canceled","updatedAt":"t"})")},
      {"type twice",
       R"({"type":"agent.activity.event","type":"agent.activity.event",)" + session + "}"},
      {"type twice, then a member replaced with a repeat inside it",
       R"({"type":"agent.activity.event","type":"agent.activity.event",)" + session +
           R"(,"zz":{"x":{"y":1,"y":2},"x":0}})"},
      {"no session", line(R"("item":null)")},
      {"a second value after it", line(session) + " {}"},
      {"a stray letter after it", line(session) + "x"},
  };
  for (const auto& [what, text] : cases)
    EXPECT_EQ(route(text), StdoutEventOutcome::ignored) << what;
  EXPECT_TRUE(sink.events.empty());
}

TEST(ActivityLineParser, OnlyTheExactTypeIsRead) {
  const std::string members = "\"session\":" + std::string(kSession);
  EXPECT_TRUE(parse_sidecar_agent_activity_line(line(members)));
  // The session stays valid in each pass, so the type alone decides; a capital letter, a trailing
  // space or a shorter name is enough to refuse.
  for (const char* type : {"Agent.activity.event", "agent.activity.event ", "agent.activity"}) {
    EXPECT_FALSE(parse_sidecar_agent_activity_line(std::string(R"({"type":")") + type + "\"," +
                                                   members + "}"))
        << type;
  }
  // The array form of the record reads too, though the router never hands one over.
  EXPECT_TRUE(parse_sidecar_agent_activity_line(R"(["agent.activity.event",)" +
                                                std::string(kSession) + ",null]"));
}

TEST_F(ActivityLines, TheSameLineTwiceIsRelayedTwice) {
  const std::string text = line("\"session\":" + std::string(kSession));
  route(text);
  route(text);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], sink.events[1]);
}

TEST_F(ActivityLines, AFailedEmitStillCountsAsDelivered) {
  // The sink turns this event down, yet the outcome stays delivered: it reports that the line was
  // recognised and not that the page got it.
  sink.refuse = {std::string(kPageEvent)};
  EXPECT_EQ(route(line("\"session\":" + std::string(kSession))), StdoutEventOutcome::delivered);
}

}  // namespace
}  // namespace caldermoss::agent_activity::event_line
