// Desktop notifications through the real application: the page's calls over the window bridge,
// the development agent service answering from a script and writing the notification line, and
// a private session bus whose notification service records what the desktop would show.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "notification_bus/notification_bus.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

const char* kCandidate =
    R"({"type":"notification.event","notificationId":"n1","projectId":"p1","revision":4,"desktopCandidate":true})";

class NotificationsOverTheBridge : public ::testing::Test {
 protected:
  void start(const json& routes, bool with_bus = true, std::string bus_address = {}) {
    // Both files are in place before the child starts, because its environment names them. The
    // events file begins empty and agent_line() appends to it.
    app_harness::write_file_atomically(routes_file(), routes.dump());
    test_support::write_file(events_file(), "");
    // The bus address has three cases: empty when with_bus is false, the fixture's own bus by
    // default, and bus_address when a test brings another bus.
    child.emplace(
        std::vector<std::string>{},
        box.env(true, {"DEV_SIDECAR_ROUTES=" + routes_file().string(),
                       "DEV_SIDECAR_EVENTS=" + events_file().string(),
                       "DBUS_SESSION_BUS_ADDRESS=" + (!with_bus             ? std::string()
                                                      : bus_address.empty() ? bus.address()
                                                                            : bus_address)}));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Returning only after the agent service is healthy lets a test call the bridge or write a
    // line straight away.
    app_harness::wait_healthy(*bridge);
  }
  // Runs before the fixture's members are destroyed, so the sandbox and the fixture's bus still
  // exist while the application closes. The check covers a test that ended before start() made a
  // child.
  void TearDown() override {
    if (child)
      app_harness::stop_cleanly(*child);
  }

  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  void agent_line(const std::string& line) {
    // The stream is a temporary, so the line is flushed and the file closed by the end of the
    // statement. Appending keeps earlier lines in place.
    std::ofstream(events_file(), std::ios::app) << line << "\n";
  }
  // Matches by prefix, so "/notifications?" finds list requests with any query but not
  // "/notifications/n1/claim-desktop". Log entries without a path are skipped.
  std::vector<json> requests_to(std::string_view prefix) {
    std::vector<json> out;
    for (auto& request : box.requests()) {
      if (request.contains("path") && request["path"].get<std::string>().starts_with(prefix))
        out.push_back(request);
    }
    return out;
  }
  static nlohmann::json route(std::string method, std::string path, int status,
                              nlohmann::json body) {
    return test_support::scripted_route(std::move(method), std::move(path), status,
                                        std::move(body));
  }
  static json list_route(std::string path) {
    json entry = route("GET", std::move(path), 200, nullptr);
    // The reply is given as raw text instead of a body, because this json type sorts its members
    // by name and could not hold a chosen order.
    entry.erase("body");
    // Members in another order than the record declares them.
    entry["raw"] = R"({"health":{"message":null,"status":"ready"},"readCutoff":"cut",)"
                   R"("nextCursor":null,"unreadCount":150,"notifications":[]})";
    return entry;
  }

  // The declaration order matters: the bus lives in the sandbox's directory and the service needs
  // the bus's address. Destruction runs the other way, so the bridge and the child go before the
  // bus they may be using.
  Sandbox box;
  test_support::PrivateBus bus{box.root()};
  test_support::FakeNotificationService service{bus.address(), true};
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(NotificationsOverTheBridge,
       ListsAreEncodedAndAnsweredInOrderAndACandidateInFrontIsOnlyClaimed) {
  // The path spells out the expected encoding: the cursor's space becomes %20, its plus %2B, its
  // slash %2F, and the two bytes of é %C3%A9. The call below gives no limit, so limit=30 is the
  // default being filled in.
  start(json::array({list_route("/notifications?filter=unread&limit=30&cursor=a%20b%2B%2F%C3%A9"),
                     route("POST", "/notifications/n1/claim-desktop", 200,
                           {{"notificationId", "n1"},
                            {"revision", 4},
                            {"title", "Build finished"},
                            {"body", "3 tasks <done> & merged"}})}));

  // The answer is kept as text because parsing it into json would sort the members, and the order
  // checks below would then prove nothing.
  const std::string line = bridge->call_line("list_forvale_notifications",
                                             {{"filter", "unread"}, {"cursor", "a b+/\xc3\xa9"}});
  const auto answer = json::parse(line);
  ASSERT_EQ(answer["ok"], true) << line;
  EXPECT_EQ(app_harness::member_order(line, "/result"),
            (std::vector<std::string>{"notifications", "unreadCount", "nextCursor", "readCutoff",
                                      "health"}));
  EXPECT_EQ(app_harness::member_order(line, "/result/health"),
            (std::vector<std::string>{"status", "message"}));
  EXPECT_EQ(requests_to("/notifications?").size(), 1u);

  // A limit of 0 is turned down by the application itself, so the count of list requests stays at
  // one.
  const auto refused =
      bridge->call("list_forvale_notifications", {{"filter", "all"}, {"limit", 0}});
  EXPECT_EQ(refused["error"], "Invalid notification list request.");
  EXPECT_EQ(requests_to("/notifications?").size(), 1u) << "nothing was sent";

  // The headless main window is in front, so the claim says so and nothing is shown.
  agent_line(kCandidate);
  ASSERT_TRUE(bridge->wait_event("caldermoss://notification-event", [](const json& payload) {
    return payload["notificationId"] == "n1";
  }));
  // The event reaching the page does not mean the claim has been logged yet, so the claim gets a
  // wait of its own.
  ASSERT_TRUE(test_support::eventually(
      [&] { return !requests_to("/notifications/n1/claim-desktop").empty(); }));
  EXPECT_EQ(requests_to("/notifications/n1/claim-desktop")[0]["body"],
            R"({"revision":4,"suppressed":true})");

  // The test notification goes to the desktop's notification service on the session bus.
  const auto sent = bridge->call("send_test_notification");
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["result"], (json{{"requested", true}}));
  // Read without a wait: the notification service must already have the call by the time the page
  // gets its answer.
  const auto shown = service.received();
  ASSERT_EQ(shown.size(), 1u) << "the suppressed claim showed nothing";
  EXPECT_EQ(shown[0].app_name, "Caldermoss");
  EXPECT_EQ(shown[0].summary, "Caldermoss");
  EXPECT_EQ(shown[0].body,
            "You\u2019re all set. We\u2019ll notify you when work finishes or needs your "
            "attention.");
}

TEST_F(NotificationsOverTheBridge, WithoutASessionBusTheTestNotificationFailsWithItsText) {
  start(json::array(), /*with_bus=*/false);
  const auto sent = bridge->call("send_test_notification");
  // A service that stays silent yields the same text, so the page cannot tell a missing bus from
  // an unanswered call by the error.
  EXPECT_EQ(sent["error"],
            "Caldermoss could not request a desktop notification. Check operating system "
            "notification settings.");
}

// A notification service that takes the call and never answers holds the test notification for
// its time limits; every other call is answered meanwhile.
TEST_F(NotificationsOverTheBridge, AServiceThatNeverAnswersHoldsOnlyTheTestNotification) {
  // The fixture's bus already uses the sandbox's root, so the second one gets a directory of its
  // own, made beforehand.
  std::filesystem::create_directories(box.root() / "quiet");
  test_support::PrivateBus quiet{box.root() / "quiet"};
  // This service and its bus are locals, gone when the test body ends. TearDown then stops an
  // application whose session bus has already disappeared.
  test_support::FakeNotificationService silent{quiet.address(), true, /*silent=*/true};
  start(json::array(), true, quiet.address());
  // The health calls use a second connection, so the first one has just the pending notification
  // to answer.
  auto other = Bridge::connect(box.socket(), *child);
  ASSERT_TRUE(other.has_value());

  // Sends without waiting for the answer, which leaves the notification pending while the loop
  // below runs.
  bridge->send_call("send_test_notification", json::object());
  for (int i = 0; i < 3; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const auto health = other->call("get_sidecar_health");
    EXPECT_EQ(health["ok"], true) << health.dump();
    // Each health call must return within a second. If the silent service blocked the shared work,
    // the first of them would already be late.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000)) << i;
  }
  const auto answers = bridge->wait_answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.rbegin()->second["error"],
            "Caldermoss could not request a desktop notification. Check operating system "
            "notification settings.");
}

TEST_F(NotificationsOverTheBridge, AClaimThatOutlastsItsFiveSecondsShowsAsTimedOutInTheNextList) {
  auto slow = route("POST", "/notifications/n1/claim-desktop", 200, nullptr);
  // Answered a minute past the five seconds, so no slow runner sees the answer first.
  slow["delayMs"] = 60000;
  start(json::array({slow, list_route("/notifications?filter=all&limit=30")}));
  agent_line(kCandidate);
  ASSERT_TRUE(test_support::eventually(
      [&] { return !requests_to("/notifications/n1/claim-desktop").empty(); }));
  json health;
  // Each try asks for a fresh list, since the failure appears only once the limit has passed. The
  // scripted list says ready, so an error status comes from the application. Fifteen seconds
  // leaves room for the five-second limit and still ends long before the slow reply.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto list = bridge->call("list_forvale_notifications", {{"filter", "all"}});
        health = list["result"]["health"];
        return health["status"] == "error";
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(health["message"], "Desktop notification preparation timed out.");
  EXPECT_TRUE(service.received().empty());
}

}  // namespace
}  // namespace caldermoss
