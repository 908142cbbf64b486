/*
 * Feeds lines to a router with a ChangeDelivery registered and checks both results: the events the
 * page's sink receives and the stop actions asked of the application. Routed records those actions
 * as text in one log, in call order, so a test can compare the whole sequence. A good line ends as
 * an event; a bad one, or a refused emit, ends as a message and an exit request.
 */
#include "product/personalization/delivery/delivery.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_line_fakes.hpp"

namespace caldermoss::personalization::delivery {
namespace {

using sidecar::live_event_delivery::StdoutEventOutcome;

const std::string kLearned =
    R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"learned","memoryId":"m1"})";
const std::string kStderr =
    "stderr Personalization updates could not be delivered. Restart Caldermoss to continue.";

// The router with personalization registered, and what the stop path asked of the application.
struct Routed {
  explicit Routed(bool exit_posts = true) {
    // The actions are given by position: write to stderr, ask for an exit, end at once. They
    // capture this, so a Routed must stay where it was built.
    Actions actions{
        [this](std::string_view line) { log.push_back("stderr " + std::string(line)); },
        [this, exit_posts] {
          log.push_back("exit 1");
          return exit_posts;
        },
        [this] { log.push_back("end now"); },
    };
    EXPECT_TRUE(
        register_lines(lines.router.lines(), std::make_shared<ChangeDelivery>(std::move(actions))));
  }
  StdoutEventOutcome route(std::string_view line) { return lines.route(line); }

  sidecar::live_event_delivery::testing::RoutedLines lines;
  std::vector<std::string> log;
};

TEST(PersonalizationDelivery, LinesOfOtherKindsAreLeftAlone) {
  Routed routed;
  // The last two are near misses: a trailing space inside the type, and text after the closing
  // brace that makes the line invalid JSON.
  for (const char* line :
       {"not json", "[1,2]", R"({"type":7})", R"({"type":""})",
        R"({"type":"personalization.changed "})", R"({"type":"personalization.changed"} x)"}) {
    EXPECT_EQ(routed.route(line), StdoutEventOutcome::ignored) << line;
  }
  EXPECT_TRUE(routed.lines.sink.events.empty());
  EXPECT_TRUE(routed.log.empty());
}

TEST(PersonalizationDelivery, AGoodChangeReachesThePageAndABadOneStopsTheApplicationOnce) {
  Routed routed;
  EXPECT_EQ(routed.route(kLearned + "\n"), StdoutEventOutcome::delivered);
  EXPECT_EQ(routed.route(R"({"type":"personalization.changed","kind":"saved"})"),
            StdoutEventOutcome::personalization_undelivered);
  // A second bad line while stopping must not ask again.
  EXPECT_EQ(routed.route(R"({"type":"personalization.changed","content":1})"),
            StdoutEventOutcome::personalization_undelivered);
  ASSERT_EQ(routed.lines.sink.events.size(), 1u);
  EXPECT_EQ(routed.lines.sink.events[0].first, "caldermoss://personalization-changed");
  // The page gets the line without its newline.
  EXPECT_EQ(routed.lines.sink.events[0].second, kLearned);
  EXPECT_EQ(routed.log, (std::vector<std::string>{kStderr, "exit 1"}));
}

TEST(PersonalizationDelivery, AFailedEmitStopsTooAndAnUnpostableExitEndsAtOnce) {
  Routed routed(false);
  // With the sink refusing this event name, even a valid line counts as undelivered; the exit
  // action returns false, so "end now" follows "exit 1".
  routed.lines.sink.refuse = {"caldermoss://personalization-changed"};
  EXPECT_EQ(routed.route(kLearned), StdoutEventOutcome::personalization_undelivered);
  EXPECT_EQ(routed.log, (std::vector<std::string>{kStderr, "exit 1", "end now"}));
}

}  // namespace
}  // namespace caldermoss::personalization::delivery
