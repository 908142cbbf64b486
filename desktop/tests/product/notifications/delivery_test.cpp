// The agent service's notification line: what reaches the page, the claim it leads to, what the
// desktop shows, and the failure each way of going wrong leaves for the next list.

#include <gtest/gtest.h>

#include "notifications_fixture.hpp"

namespace caldermoss::notifications::testing {
namespace {

using live = sidecar::live_event_delivery::StdoutEventOutcome;

// The first test compares the page's payload with this text byte for byte through an ordered dump,
// so member order and spacing matter here.
const std::string kCandidate =
    R"({"type":"notification.event","notificationId":"n1","projectId":"p1","revision":4,"desktopCandidate":true})";

// The default revision of 4 is the one kCandidate names. A test that passes 5 gets a claim that
// reads well but belongs to another revision. The default body carries markup characters so that a
// test can see them arrive unescaped.
json claim(std::string title = "Build finished", std::string body = "All <b>3</b> tasks & more",
           std::uint64_t revision = 4) {
  return {{"notificationId", "n1"},
          {"revision", revision},
          {"title", std::move(title)},
          {"body", std::move(body)}};
}

class NotificationDelivery : public NotificationsFixture {
 protected:
  json claim_route(json reply, int status = 200) {
    return route("POST", "/notifications/n1/claim-desktop", status, std::move(reply));
  }
  std::vector<json> claims() {
    std::vector<json> out;
    for (auto& r : received()) {
      if (r["path"] == "/notifications/n1/claim-desktop")
        out.push_back(r);
    }
    return out;
  }
  // Delivery has ended when its permit is back: a fresh one can be taken.
  bool delivery_done() {
    // Free permits alone would also describe a coordinator that has not begun, so one claim must
    // have been logged too. The count is exact: a log still holding an earlier claim keeps this
    // false until the wait gives up.
    return test_support::eventually([&] { return claims().size() == 1 && permits_free(); });
  }
  // Takes eight permits and holds them together, then lets them go on return. This fits a
  // coordinator limited to eight: with two permits the third attempt fails and the answer is false
  // even when nothing is running.
  bool permits_free() {
    std::vector<std::unique_ptr<NotificationCoordinator::Permit>> held;
    for (int i = 0; i < 8; ++i) {
      auto permit = coordinator->try_acquire();
      if (!permit)
        return false;
      held.push_back(std::move(permit));
    }
    return true;
  }
};

TEST_F(NotificationDelivery, ACandidateIsClaimedAndShownThroughTheDesktop) {
  routes(json::array({claim_route(claim())}));
  start();
  coordinator->fail(kBusyText);  // a new delivery starts clean
  EXPECT_EQ(line(kCandidate), live::delivered);
  ASSERT_TRUE(delivery_done());
  EXPECT_EQ(claims()[0]["body"], R"({"revision":4,"suppressed":false})");
  const auto shown = notifier->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Build finished");
  EXPECT_EQ(shown[0].body, "All <b>3</b> tasks & more") << "escaping is the bus notifier's";
  // The busy text planted before the line has to be gone by now. Without that seed, an empty
  // failure would say nothing about clearing.
  EXPECT_FALSE(coordinator->failure().has_value());
  const auto page = page_events();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].first, "caldermoss://notification-event");
  EXPECT_EQ(page[0].second.dump(), kCandidate);
}

TEST_F(NotificationDelivery, WithTheWindowInFrontTheClaimIsSuppressedYetStillChecked) {
  // Revision 5 answers an event that named 4, so the invalid-content text can come only from
  // checking a claim that was never going to be shown.
  routes(json::array({claim_route(claim("Build finished", "ok", 5))}));
  start();
  bring_to_front();
  line(kCandidate);
  ASSERT_TRUE(delivery_done());
  EXPECT_EQ(claims()[0]["body"], R"({"revision":4,"suppressed":true})");
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_EQ(coordinator->failure(), std::string(kInvalidContentText));
}

TEST_F(NotificationDelivery, EachUnfitClaimRecordsItsText) {
  struct Case {
    const char* what;
    json route;
    // Empty means the delivery must leave no failure at all: a null claim is an ordinary answer,
    // not an error.
    std::optional<std::string_view> recorded;
  };
  const Case cases[] = {
      {"null claim", json(nullptr), std::nullopt},
      {"other revision", claim("t", "b", 5), kInvalidContentText},
      {"title with a line feed", claim("two\nlines", "b"), kInvalidContentText},
      {"unreadable claim", json{{"notificationId", "n1"}}, kPrepareFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The application starts once, in the first pass; later cases replace the script under the
    // running agent service.
    routes(json::array({claim_route(c.route)}));
    if (!app)
      start();
    // claims() counts what the log holds. If the earlier case's claim stayed, the second case
    // would count two and delivery_done() would never see its one.
    std::filesystem::remove(dir.path() / "log.jsonl");
    line(kCandidate);
    ASSERT_TRUE(delivery_done());
    EXPECT_EQ(coordinator->failure(),
              c.recorded ? std::optional<std::string>(std::string(*c.recorded)) : std::nullopt);
    EXPECT_TRUE(notifier->shown().empty());
  }
}

TEST_F(NotificationDelivery, ARefusedClaimRecordsOurTextNotTheAgentServices) {
  // The 500 reply carries a message of its own, which must not turn up in the recorded failure.
  routes(json::array({claim_route({{"message", "Claim store is locked."}}, 500)}));
  start();
  line(kCandidate);
  ASSERT_TRUE(delivery_done());
  EXPECT_EQ(coordinator->failure(), std::string(kPrepareFailedText));
}

TEST_F(NotificationDelivery, AClaimPastTheLimitTimesOutAndShowsInTheNextList) {
  auto slow = claim_route(claim());
  slow["delayMs"] = 3000;
  routes(
      json::array({slow, route("GET", "/notifications?filter=all&limit=30", 200, list_reply(0))}));
  // The reply takes 3000 ms against a limit of 300 ms, so the limit passes first by a wide margin.
  start({.permits = 8, .prepare_limit = std::chrono::milliseconds(300)});
  line(kCandidate);
  ASSERT_TRUE(test_support::eventually(
      [&] { return coordinator->failure() == std::string(kTimedOutText); }));
  EXPECT_TRUE(notifier->shown().empty());
  auto list = call("list_forvale_notifications", {{"filter", "all"}});
  ASSERT_TRUE(list.has_value()) << error_text(list);
  // The scripted list reply reports its health as ready with a null message, so this error was put
  // in by the application from the recorded failure.
  EXPECT_EQ((*list)["health"].dump(),
            R"({"status":"error","message":"Desktop notification preparation timed out."})");
}

// Both permits are held by deliveries whose claims are on their way (each began by clearing the
// failure), so the third is refused, and nothing clears that until a delivery ends.
TEST_F(NotificationDelivery, CandidatesBeyondThePermitsAreRefusedAtOnce) {
  auto slow = claim_route(claim());
  slow["delayMs"] = 10000;
  routes(json::array({slow}));
  // Replies come after 10 seconds and the limit is 20, so neither an answer nor a timeout gives a
  // permit back while the third line is tried.
  start({.permits = 2, .prepare_limit = std::chrono::seconds(20)});
  line(kCandidate);
  line(kCandidate);
  ASSERT_TRUE(test_support::eventually([&] { return claims().size() == 2; }));
  line(kCandidate);
  EXPECT_EQ(coordinator->failure(), std::string(kBusyText));
  EXPECT_EQ(page_events().size(), 3u) << "the page gets every event all the same";
}

TEST_F(NotificationDelivery, OnlyCandidatesGoFurtherAndBadLinesAreRecorded) {
  start();
  EXPECT_EQ(
      line(
          R"({"type":"notification.event","notificationId":"n1","projectId":"p1","revision":4,"desktopCandidate":false})"),
      live::delivered);
  EXPECT_EQ(page_events().size(), 1u);
  EXPECT_FALSE(coordinator->failure().has_value());

  // This line lacks three members. It is refused before the page hears of it, so the page's count
  // stays at the one event from the line above.
  EXPECT_EQ(line(R"({"type":"notification.event","notificationId":"n1"})"),
            live::native_event_rejected);
  EXPECT_EQ(coordinator->failure(), std::string(kInvalidUpdateText));
  EXPECT_EQ(page_events().size(), 1u);
  EXPECT_TRUE(received().empty());
}

TEST_F(NotificationDelivery, WithoutAMainWindowTheFocusTextWinsOverTheClaim) {
  routes(json::array({claim_route(claim())}));
  start({}, /*with_main=*/false);
  line(kCandidate);
  ASSERT_TRUE(delivery_done());
  EXPECT_EQ(claims()[0]["body"], R"({"revision":4,"suppressed":true})");
  // The claim itself succeeds with matching content, yet the failure stays: a good claim does not
  // wipe the focus failure recorded in the same delivery.
  EXPECT_EQ(coordinator->failure(), std::string(kFocusFailedText));
}

}  // namespace
}  // namespace caldermoss::notifications::testing
