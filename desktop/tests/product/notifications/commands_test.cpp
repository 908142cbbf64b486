// The notification commands as the page calls them, against the development agent service.

#include <gtest/gtest.h>

#include "notifications_fixture.hpp"

namespace caldermoss::notifications::testing {
namespace {

// Covers replies that arrive with status 200 but break a check. Requests refused before sending
// have their own texts.
constexpr const char* kInvalidData = "Caldermoss received invalid notification data.";

class NotificationCommands : public NotificationsFixture {};

// The cursor "a b+/é" must reach the query as a%20b%2B%2F%C3%A9, with the last letter encoded as
// its two UTF-8 bytes. No limit is given, so 30 is sent.
TEST_F(NotificationCommands, ListEncodesTheCursorAndAnswersInDeclaredOrder) {
  // The reply's members come in another order than the record declares.
  routes(json::array({{{"method", "GET"},
                       {"path", "/notifications?filter=unread&limit=30&cursor=a%20b%2B%2F%C3%A9"},
                       {"status", 200},
                       {"raw", R"({"health":{"message":null,"status":"ready"},"readCutoff":"c",
                          "nextCursor":"next","unreadCount":150,"notifications":[]})"}}}));
  start();
  auto reply =
      call("list_forvale_notifications", {{"filter", "unread"}, {"cursor", "a b+/\xc3\xa9"}});
  ASSERT_TRUE(reply.has_value()) << error_text(reply);
  // Comparing the dumped text makes member order part of the check, which a comparison of JSON
  // values might not.
  EXPECT_EQ(reply->dump(), R"({"notifications":[],"unreadCount":150,"nextCursor":"next",)"
                           R"("readCutoff":"c","health":{"status":"ready","message":null}})");
  // A successful list also updates the badge; 150 unread shows as "99+".
  EXPECT_EQ(badge->labels(), (std::vector<std::optional<std::string>>{"99+"}));
}

TEST_F(NotificationCommands, ListBoundsItsRequestAndSendsNothingWhenRefused) {
  start();
  struct Case {
    ordered_json args;
    bool accepted;
  };
  // The limits 0 and 101 lie just outside the accepted range, and the cursor is one character over
  // the 2000 allowed.
  const Case cases[] = {
      {{{"filter", "all"}, {"limit", 0}}, false},
      {{{"filter", "all"}, {"limit", 101}}, false},
      {{{"filter", "all"}, {"cursor", std::string(2001, 'c')}}, false},
  };
  for (const auto& c : cases) {
    auto reply = call("list_forvale_notifications", c.args);
    EXPECT_EQ(error_text(reply), "Invalid notification list request.") << c.args.dump();
  }
  EXPECT_TRUE(received().empty());

  // A filter outside its two values never reaches the command.
  auto read_filter = call("list_forvale_notifications", {{"filter", "read"}});
  // This fails while the arguments are read, so the text differs from the command's own refusal.
  ASSERT_FALSE(read_filter.has_value());
  EXPECT_NE(error_text(read_filter), "Invalid notification list request.");
  EXPECT_TRUE(received().empty());
}

// The scripted paths spell out the expected queries. An empty cursor is still sent as "cursor=",
// while an absent one is left out, and both ends of the limit range, 1 and 100, pass.
TEST_F(NotificationCommands, ListAcceptsTheLimitsEdgesAndAnEmptyCursor) {
  routes(json::array(
      {route("GET", "/notifications?filter=all&limit=1", 200, list_reply(0)),
       route("GET", "/notifications?filter=all&limit=100&cursor=", 200, list_reply(0)),
       route("GET", "/notifications?filter=all&limit=30&cursor=" + std::string(2000, 'c'), 200,
             list_reply(0))}));
  start();
  EXPECT_TRUE(call("list_forvale_notifications", {{"filter", "all"}, {"limit", 1}}));
  EXPECT_TRUE(
      call("list_forvale_notifications", {{"filter", "all"}, {"limit", 100}, {"cursor", ""}}));
  EXPECT_TRUE(
      call("list_forvale_notifications", {{"filter", "all"}, {"cursor", std::string(2000, 'c')}}));
}

// Each reply breaks one bound by one: 31 records for a limit of 30, an id of 201 characters, a
// cursor of 2001 and a health message of 401.
TEST_F(NotificationCommands, ListRefusesARepliesThatBreakTheirChecks) {
  json too_many = json::array();
  for (int i = 0; i < 31; ++i)
    too_many.push_back(record("n" + std::to_string(i)));
  json long_id = json::array({record(std::string(201, 'n'))});
  json long_cursor = list_reply(1);
  long_cursor["nextCursor"] = std::string(2001, 'c');
  json long_health = list_reply(1);
  long_health["health"]["message"] = std::string(401, 'm');
  const json replies[] = {list_reply(31, too_many), list_reply(1, long_id), long_cursor,
                          long_health};
  json script = json::array();
  for (const auto& r : replies) {
    auto entry = route("GET", "/notifications?filter=all&limit=30", 200, r);
    // Each answer may be used once, so repeated calls to the same path walk through the script in
    // order.
    entry["times"] = 1;
    script.push_back(entry);
  }
  routes(script);
  start();
  for (std::size_t i = 0; i < std::size(replies); ++i)
    EXPECT_EQ(error_text(call("list_forvale_notifications", {{"filter", "all"}})), kInvalidData)
        << i;
  EXPECT_TRUE(badge->labels().empty()) << "a refused reply leaves the badge alone";
}

TEST_F(NotificationCommands, ARecordedFailureShowsInTheNextListAndSettings) {
  json prefs = {{"preferences",
                 {{"desktopEnabled", true},
                  {"attention", true},
                  {"finishedWork", false},
                  {"preview", false},
                  {"showNames", true}}},
                {"health", health()},
                {"desktopPromptDue", false}};
  // The service reports itself ready in both replies, so an error seen in the answers can come
  // only from the failure recorded in the coordinator.
  routes(json::array({route("GET", "/notifications?filter=all&limit=30", 200, list_reply(0)),
                      route("GET", "/notifications/preferences", 200, prefs)}));
  start();
  // Recorded directly, without a command, and then laid over the health the service sent. It stays
  // through both reads.
  coordinator->fail(kTimedOutText);
  auto list = call("list_forvale_notifications", {{"filter", "all"}});
  ASSERT_TRUE(list.has_value()) << error_text(list);
  EXPECT_EQ((*list)["health"].dump(),
            R"({"status":"error","message":"Desktop notification preparation timed out."})");
  auto settings = call("get_notification_preferences");
  ASSERT_TRUE(settings.has_value()) << error_text(settings);
  EXPECT_EQ((*settings)["health"]["message"], "Desktop notification preparation timed out.");
  // Once cleared, the service's own health shows through again, with no new route needed.
  coordinator->clear();
  settings = call("get_notification_preferences");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["health"].dump(), R"({"status":"ready","message":null})");
}

TEST_F(NotificationCommands, TheBadgeFollowsOnlyTheLatestSnapshotAndNeverRepeatsALabel) {
  json script = json::array();
  // Five answers for five lists: the first three are read in the loop, the first 7 meets a
  // refusing badge and the second 7 is applied.
  for (std::uint64_t unread : {0u, 150u, 120u, 7u, 7u}) {
    auto entry = route("GET", "/notifications?filter=all&limit=30", 200, list_reply(unread));
    entry["times"] = 1;
    script.push_back(entry);
  }
  routes(script);
  start();
  // Three lists give two labels: 0 clears the badge, 150 sets "99+", and 120 gives the same text
  // and is skipped.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(call("list_forvale_notifications", {{"filter", "all"}}).has_value());
  // The first list clears a badge left from before, and 120 shows as the 150 did.
  EXPECT_EQ(badge->labels(), (std::vector<std::optional<std::string>>{std::nullopt, "99+"}));

  // With the badge refusing, the list still answers and the failure is recorded; the label was
  // not taken as applied.
  badge->set_refusing(true);
  // A badge that cannot be changed does not fail the list; the problem is reported only through
  // its health.
  auto refused = call("list_forvale_notifications", {{"filter", "all"}});
  ASSERT_TRUE(refused.has_value()) << error_text(refused);
  EXPECT_EQ((*refused)["health"]["message"], "Caldermoss could not update its notification badge.");
  badge->set_refusing(false);
  // The count is 7 again. Had the refused label been remembered as applied, this list would skip
  // it as a repeat and "7" would never appear.
  ASSERT_TRUE(call("list_forvale_notifications", {{"filter", "all"}}).has_value());
  EXPECT_EQ(badge->labels(), (std::vector<std::optional<std::string>>{std::nullopt, "99+", "7"}));
}

TEST_F(NotificationCommands, AStaleListLeavesTheBadgeAlone) {
  routes(json::array({route("GET", "/notifications?filter=all&limit=30", 500, json::object())}));
  start();
  // A list that fails still began its snapshot: an older reply arriving later is stale.
  auto before_failed = coordinator->badge().begin_snapshot();
  // The list takes its own snapshot before the 500 arrives, which makes `before_failed` outdated
  // although no count came from the failure.
  ASSERT_FALSE(call("list_forvale_notifications", {{"filter", "all"}}).has_value());
  ASSERT_TRUE(before_failed.has_value());
  EXPECT_EQ(coordinator->badge().apply(*before_failed, 3, *app), false);
  DockBadge& dock = coordinator->badge();
  auto older = dock.begin_snapshot();
  auto newer = dock.begin_snapshot();
  ASSERT_TRUE(older && newer);
  // `apply` answers false for a snapshot that is no longer the latest and leaves the badge as it
  // is; the newer one with the same count is applied.
  EXPECT_EQ(dock.apply(*older, 5, *app), false);
  EXPECT_EQ(dock.apply(*newer, 5, *app), true);
  // A mark-read after a list began makes that list's count stale.
  auto list = dock.begin_snapshot();
  (void)dock.begin_snapshot();
  // The second snapshot here plays the part of the mark-read, so the count 9 must not replace the
  // 5.
  EXPECT_EQ(dock.apply(*list, 9, *app), false);
  EXPECT_EQ(badge->labels(), (std::vector<std::optional<std::string>>{"5"}));
  // 99 is the last count shown exactly, and every larger one tried here shares a label. Zero has
  // no label at all, which removes the badge.
  for (auto [count, label] :
       {std::pair<std::uint64_t, const char*>{1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"}})
    EXPECT_EQ(badge_label(count), label);
  EXPECT_EQ(badge_label(0), std::nullopt);
}

TEST_F(NotificationCommands, MarkReadChecksItsInputAndTheReply) {
  json script = json::array();
  auto refused = route("POST", "/notifications/read", 200, {{"updated", false}});
  // The first answer is used up by the first accepted request, leaving the second for the next.
  refused["times"] = 1;
  script.push_back(refused);
  script.push_back(route("POST", "/notifications/read", 200, {{"updated", true}}));
  routes(script);
  start();
  json too_many = json::array();
  for (int i = 0; i < 101; ++i)
    too_many.push_back("n" + std::to_string(i));
  // No ids, 101 ids, an id with a dot and an empty cutoff are all refused before anything is sent.
  for (const ordered_json& input :
       {ordered_json{{"ids", json::array()}}, ordered_json{{"ids", too_many}},
        ordered_json{{"ids", {"n.1"}}}, ordered_json{{"cutoff", ""}}}) {
    EXPECT_EQ(error_text(call("mark_forvale_notifications_read", {{"input", input}})),
              "Invalid notification read request.")
        << input.dump();
  }
  EXPECT_TRUE(received().empty());

  // A reply of "updated": false is treated as invalid data even with status 200; only true counts
  // as done.
  EXPECT_EQ(error_text(call("mark_forvale_notifications_read", {{"input", {{"ids", {"n1"}}}}})),
            kInvalidData);
  auto done = call("mark_forvale_notifications_read", {{"input", {{"cutoff", "cut-1"}}}});
  ASSERT_TRUE(done.has_value()) << error_text(done);
  EXPECT_EQ(done->dump(), R"({"updated":true})");
  // Just the two accepted inputs reached the service, and each body is the input itself without
  // the "input" wrapper.
  const auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], R"({"ids":["n1"]})");
  EXPECT_EQ(sent[1]["body"], R"({"cutoff":"cut-1"})");
}

TEST_F(NotificationCommands, TargetChecksTheIdentifierAndTheReply) {
  json script = json::array();
  // The space in the project id makes this target invalid, although the reply is otherwise well
  // formed.
  auto bad = route("GET", "/notifications/n1/target", 200,
                   {{"target", {{"kind", "project"}, {"projectId", "p 1"}}}, {"message", nullptr}});
  bad["times"] = 1;
  script.push_back(bad);
  script.push_back(
      route("GET", "/notifications/n1/target", 200, {{"target", nullptr}, {"message", nullptr}}));
  routes(script);
  start();
  // An empty identifier and one of 201 characters are refused with the request's own text, not the
  // one for a bad reply.
  for (const std::string& id : {std::string(), std::string(201, 'n')})
    EXPECT_EQ(error_text(call("get_notification_target", {{"notificationId", id}})),
              "Invalid notification identifier.");
  EXPECT_EQ(error_text(call("get_notification_target", {{"notificationId", "n1"}})), kInvalidData);
  // A target of null is a valid answer and is passed on as it is, unlike the malformed one before
  // it.
  auto none = call("get_notification_target", {{"notificationId", "n1"}});
  ASSERT_TRUE(none.has_value()) << error_text(none);
  EXPECT_EQ(none->dump(), R"({"target":null,"message":null})");
}

TEST_F(NotificationCommands, SavingSendsTheUpdateAndChecksTheHealthText) {
  json prefs = {{"desktopEnabled", false},
                {"attention", true},
                {"finishedWork", true},
                {"preview", false},
                {"showNames", false}};
  json script = json::array();
  // The health message may have 400 characters. The first reply is exactly at that limit and
  // passes; the second is one over and is refused.
  auto at_limit = route("PUT", "/notifications/preferences", 200,
                        {{"preferences", prefs},
                         {"health", health(std::string(400, 'm'))},
                         {"desktopPromptDue", true}});
  at_limit["times"] = 1;
  script.push_back(at_limit);
  script.push_back(route("PUT", "/notifications/preferences", 200,
                         {{"preferences", prefs},
                          {"health", health(std::string(401, 'm'))},
                          {"desktopPromptDue", true}}));
  routes(script);
  start();
  auto saved = call("save_notification_preferences",
                    {{"preferences", prefs}, {"resolveDesktopPrompt", true}});
  ASSERT_TRUE(saved.has_value()) << error_text(saved);
  EXPECT_EQ((*saved)["desktopPromptDue"], true);
  // The reply is refused only after the request was sent, so this save still appears among the
  // received requests below.
  EXPECT_EQ(error_text(call("save_notification_preferences", {{"preferences", prefs}})),
            kInvalidData);
  const auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  // The preferences are sent at the top level with `resolveDesktopPrompt` after them. When the
  // caller does not give that flag, it is left out of the body and not sent as false.
  EXPECT_EQ(sent[0]["body"],
            R"({"desktopEnabled":false,"attention":true,"finishedWork":true,"preview":false,)"
            R"("showNames":false,"resolveDesktopPrompt":true})");
  EXPECT_EQ(sent[1]["body"],
            R"({"desktopEnabled":false,"attention":true,"finishedWork":true,"preview":false,)"
            R"("showNames":false})");
}

TEST_F(NotificationCommands, AFailedReplyGivesTheAgentServicesMessage) {
  // The message of a failed reply is shown to the page as the service wrote it, in place of a text
  // of the command's own.
  routes(json::array({route("GET", "/notifications/preferences", 503,
                            {{"error", "busy"}, {"message", "Notifications are starting."}})}));
  start();
  // Recorded beforehand to show that a failed command neither clears an earlier failure nor
  // replaces it with its own.
  coordinator->fail(kBusyText);
  EXPECT_EQ(error_text(call("get_notification_preferences")), "Notifications are starting.");
  EXPECT_EQ(coordinator->failure(), std::string(kBusyText)) << "a failed command changes nothing";
}

TEST_F(NotificationCommands,
       WithoutANativeCentrePermissionIsUnsupportedAndTheTestGoesToTheDesktop) {
  start();
  // A failure is recorded first so that the test can see which answers clear it: "unsupported"
  // leaves it in place, while a test notification that goes through removes it.
  coordinator->fail(
      "Allow Caldermoss notifications in macOS System Settings to see desktop updates.");
  for (const char* command :
       {"get_forvale_notification_permission", "request_forvale_notification_permission"}) {
    auto answer = call(command);
    ASSERT_TRUE(answer.has_value()) << error_text(answer);
    // The answer is a JSON string, so its dump includes the quotation marks.
    EXPECT_EQ(answer->dump(), R"("unsupported")");
  }
  EXPECT_TRUE(coordinator->failure().has_value()) << "only an allowed answer clears it";

  auto sent = call("send_test_notification");
  ASSERT_TRUE(sent.has_value()) << error_text(sent);
  EXPECT_EQ(sent->dump(), R"({"requested":true})");
  EXPECT_FALSE(coordinator->failure().has_value());
  // With no native centre the notification goes through the desktop notifier, and exactly one must
  // arrive.
  const auto shown = notifier->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Caldermoss");
  EXPECT_EQ(shown[0].body,
            "You\u2019re all set. We\u2019ll notify you when work finishes or needs your "
            "attention.");

  // When the desktop notifier refuses, the same sentence is both returned to the page and
  // recorded, so later lists and settings can show it.
  notifier->set_refusing(true);
  const char* kFallbackFailed =
      "Caldermoss could not request a desktop notification. Check operating system notification "
      "settings.";
  EXPECT_EQ(error_text(call("send_test_notification")), kFallbackFailed);
  EXPECT_EQ(coordinator->failure(), std::string(kFallbackFailed));
}

}  // namespace
}  // namespace caldermoss::notifications::testing
