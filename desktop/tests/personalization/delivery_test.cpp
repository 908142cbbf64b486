/*
 * Feeds single event lines to ChangeDelivery and checks both the returned verdict and the actions
 * it asks for. The Recorder supplies those actions and writes them into one log, so a test can
 * compare their order as well as their content. A line of another kind leaves no trace, a good
 * change is emitted to the page, and a bad change or a failed emit leads to one message and one
 * exit request.
 */
#include "personalization/delivery/delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::personalization::delivery {
namespace {

// The keys stand in the order the payload is expected to be dumped in, because the log is compared
// as text.
const std::string kLearned =
    R"({"type":"personalization.changed","revision":4,"epoch":1,"kind":"learned","memoryId":"m1"})";

// Records what delivery asked of the application.
struct Recorder {
  std::vector<std::string> log;
  bool emit_fails = false;
  // This is what the exit action returns. False stands for an exit request that could not be
  // posted.
  bool exit_posts = true;

  Actions actions() {
    // The callbacks capture this, so the Recorder must outlive the delivery that holds them.
    return Actions{
        [this](std::string_view event,
               const json::Value& payload) -> std::expected<void, std::string> {
          if (emit_fails)
            return std::unexpected(std::string("window gone"));
          log.push_back(std::string(event) + " " + payload.dump());
          return {};
        },
        [this](std::string_view line) { log.push_back("stderr " + std::string(line)); },
        [this] {
          log.push_back("exit 1");
          return exit_posts;
        },
        [this] { log.push_back("end now"); },
    };
  }
};

TEST(PersonalizationDelivery, LinesOfOtherKindsAreLeftAlone) {
  Recorder recorder;
  ChangeDelivery delivery(recorder.actions());
  // Several of these are near misses: a trailing space inside the type, text after the closing
  // brace, and a different type that has the same kind. They must be left for others and not
  // rejected, since a rejection stops the application.
  for (const char* line :
       {"not json", "[1,2]", R"({"type":7})", R"({"type":""})",
        R"({"type":"personalization.changed "})", R"({"type":"personalization.changed"} x)",
        R"({"type":"notification.event","kind":"learned"})"}) {
    EXPECT_EQ(delivery.deliver(line), Delivery::not_mine) << line;
  }
  EXPECT_TRUE(recorder.log.empty());
}

TEST(PersonalizationDelivery, AGoodChangeReachesThePageAndABadOneStopsTheApplicationOnce) {
  Recorder recorder;
  ChangeDelivery delivery(recorder.actions());
  // The trailing newline is accepted and does not appear in the emitted payload.
  EXPECT_EQ(delivery.deliver(kLearned + "\n"), Delivery::delivered);
  EXPECT_EQ(delivery.deliver(R"({"type":"personalization.changed","kind":"saved"})"),
            Delivery::rejected);
  // A second bad line while stopping must not ask again.
  EXPECT_EQ(delivery.deliver(R"({"type":"personalization.changed","content":1})"),
            Delivery::rejected);
  EXPECT_EQ(recorder.log,
            (std::vector<std::string>{
                "caldermoss://personalization-changed " + kLearned,
                "stderr Personalization updates could not be delivered. Restart Caldermoss to "
                "continue.",
                "exit 1",
            }));
}

TEST(PersonalizationDelivery, AFailedEmitStopsTooAndAnUnpostableExitEndsAtOnce) {
  Recorder recorder;
  recorder.emit_fails = true;
  recorder.exit_posts = false;
  ChangeDelivery delivery(recorder.actions());
  EXPECT_EQ(delivery.deliver(kLearned), Delivery::rejected);
  // The line itself is good, so the failed emit alone causes the stop. The exit action then
  // returns false, which is why "end now" follows "exit 1".
  EXPECT_EQ(recorder.log,
            (std::vector<std::string>{"stderr Personalization updates could not be delivered. "
                                      "Restart Caldermoss to continue.",
                                      "exit 1", "end now"}));
}

}  // namespace
}  // namespace caldermoss::personalization::delivery
