// The notification records and the event line: what reads, what passes its checks, and what is
// written back, member for member.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "product/notifications/events/events.hpp"
#include "product/notifications/types/types.hpp"

namespace caldermoss::notifications {
namespace {

using nlohmann::ordered_json;

// A record that passes every check, used as the starting point for single changes. It is ordered,
// so its dump can be compared with what the code writes. The body holds a line feed, and the two
// times show both a Z and a numeric offset with a fraction.
ordered_json record_json() {
  return ordered_json::parse(R"({
    "id":"n-1","projectId":"p_1","projectName":"Garden","kind":"project_completed",
    "title":"Done","body":"All tasks finished.\nSee the results.",
    "target":{"kind":"task","projectId":"p_1","taskId":"t-9"},"revision":3,
    "occurredAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05.250+02:00",
    "readAt":null,"resolvedAt":null})");
}

// Drops the reader's error and keeps just whether a record came out, which is all these tests
// need.
std::optional<NotificationRecord> read(const ordered_json& v) {
  auto r = read_record(v);
  if (!r)
    return std::nullopt;
  return *r;
}

// Repeats a whole string, since std::string's fill constructor repeats a single byte and é takes
// two.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}

TEST(NotificationIds, OnlyShortAsciiWordCharacters) {
  // 200 characters is the longest id accepted; 201 is refused below, as are the empty id and any
  // letter outside ASCII.
  EXPECT_TRUE(valid_id(std::string(200, 'a')));
  EXPECT_TRUE(valid_id("A-z_09"));
  for (const std::string& bad :
       {std::string(201, 'a'), std::string(), std::string("a.b"), std::string("a b"),
        std::string("a/b"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(valid_id(bad)) << bad;
}

TEST(NotificationCopy, LengthsCountCharactersAndTheTitleIsOneLine) {
  const std::string e_acute = "\xc3\xa9";
  // 160 of these characters take 320 bytes and 400 take 800, so a check that counted bytes would
  // refuse this pair.
  EXPECT_TRUE(valid_copy(repeat(e_acute, 160), repeat(e_acute, 400)));
  EXPECT_FALSE(valid_copy(repeat(e_acute, 161), ""));
  EXPECT_FALSE(valid_copy("t", repeat("b", 401)));
  // An empty title is refused, while an empty body passes at the end of this test.
  EXPECT_FALSE(valid_copy("", "body"));
  EXPECT_FALSE(valid_copy("two\nlines", ""));
  EXPECT_FALSE(valid_copy("return\r", ""));
  // Both line-break characters are allowed in the body, though either one spoils a title.
  EXPECT_TRUE(valid_copy("Title", "first\r\nsecond"));
  EXPECT_TRUE(valid_copy("Title", ""));
}

TEST(NotificationRecords, ARecordReadsAndIsWrittenBackInDeclaredOrder) {
  const auto record = read(record_json());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->valid());
  // Comparing the whole text covers member order, the nulls and the exact spelling of the times
  // together.
  EXPECT_EQ(to_json(*record).dump(), record_json().dump());
}

TEST(NotificationRecords, ValidityRules) {
  struct Case {
    const char* what;
    // Alters one thing in a fresh valid record, so the expected verdict can be put down to that
    // change.
    std::function<void(ordered_json&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"empty project name", [](auto& j) { j["projectName"] = ""; }, true},
      {"161-character project name", [](auto& j) { j["projectName"] = std::string(161, 'x'); },
       false},
      {"revision 0 reads but is refused", [](auto& j) { j["revision"] = 0u; }, false},
      {"target in another project",
       [](auto& j) {
         // The new target is well formed in itself. It fails because p_2 differs from the record's
         // projectId, p_1.
         j["target"] = {{"kind", "project"}, {"projectId", "p_2"}};
       },
       false},
      {"bad task id in target", [](auto& j) { j["target"]["taskId"] = "t 9"; }, false},
      {"201-character id", [](auto& j) { j["id"] = std::string(201, 'n'); }, false},
      {"date without time", [](auto& j) { j["occurredAt"] = "2026-01-02"; }, false},
      {"time without offset", [](auto& j) { j["updatedAt"] = "2026-01-02T03:04:05"; }, false},
      {"empty readAt", [](auto& j) { j["readAt"] = ""; }, false},
      {"read with a time", [](auto& j) { j["readAt"] = "2026-01-03T00:00:00-05:00"; }, true},
      {"title with a line feed", [](auto& j) { j["title"] = "a\nb"; }, false},
  };
  for (const auto& c : cases) {
    auto j = record_json();
    c.change(j);
    const auto record = read(j);
    // Every case must still read. Shape is settled by read_record() and limits by valid(), so
    // revision 0 gets through the first and fails the second.
    ASSERT_TRUE(record) << c.what;
    EXPECT_EQ(record->valid(), c.valid) << c.what;
  }
}

TEST(NotificationRecords, ReadingIsStrictAboutShape) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
  };
  const Case cases[] = {
      {"missing nullable readAt", [](auto& j) { j.erase("readAt"); }},
      {"extra member", [](auto& j) { j["extra"] = 1; }},
      {"extra member in target", [](auto& j) { j["target"]["extra"] = 1; }},
      {"unknown kind", [](auto& j) { j["kind"] = "project_started"; }},
      {"task target without taskId", [](auto& j) { j["target"].erase("taskId"); }},
      {"project target with taskId", [](auto& j) { j["target"]["kind"] = "project"; }},
      {"negative revision", [](auto& j) { j["revision"] = -1; }},
      {"fractional revision", [](auto& j) { j["revision"] = 1.5; }},
      {"number as title", [](auto& j) { j["title"] = 5; }},
  };
  for (const auto& c : cases) {
    auto j = record_json();
    c.change(j);
    // Here the reader itself refuses, so no record exists to ask about validity. Changing the
    // target's kind to project, for example, leaves its taskId behind as a member that kind does
    // not allow.
    EXPECT_FALSE(read_record(j).has_value()) << c.what;
  }
  // A target's kind may come after its other members.
  auto target = read_target(ordered_json::parse(R"({"projectId":"p","kind":"preview"})"));
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(std::holds_alternative<PreviewTarget>(target->where));
  // The kind is written first even though it was read last.
  EXPECT_EQ(to_json(*target).dump(), R"({"kind":"preview","projectId":"p"})");
}

TEST(NotificationEnvelopes, ListRepliesFailWholeAndNullablesMustBePresent) {
  auto list = ordered_json::parse(R"({"notifications":[],"unreadCount":0,"nextCursor":null,
      "readCutoff":"c","health":{"status":"error","message":null}})");
  // The unchanged list must read; otherwise the refusals below could have some other cause than
  // the member removed.
  EXPECT_TRUE(read_list_result(list).has_value());
  auto without_cursor = list;
  without_cursor.erase("nextCursor");
  EXPECT_FALSE(read_list_result(without_cursor).has_value());
  auto bad_record = list;
  auto record = record_json();
  record["surprise"] = true;
  // One good record stands beside one with an extra member. The whole list fails; the good record
  // is not kept on its own.
  bad_record["notifications"] = ordered_json::array({record_json(), record});
  EXPECT_FALSE(read_list_result(bad_record).has_value());
  auto health_without_message = list;
  health_without_message["health"].erase("message");
  EXPECT_FALSE(read_list_result(health_without_message).has_value());

  // A null and a missing member differ: both members may be null, but leaving out message is
  // refused.
  EXPECT_TRUE(read_target_result(ordered_json::parse(R"({"target":null,"message":null})")));
  EXPECT_FALSE(read_target_result(ordered_json::parse(R"({"target":null})")));
}

TEST(NotificationEnvelopes, DesktopClaimsAreExactlyFourMembersOrNull) {
  const auto claim = ordered_json::parse(R"({"notificationId":"n","revision":2,"title":"T",
      "body":"B"})");
  ASSERT_TRUE(read_claim_reply(claim).has_value());
  // There are two layers: the outer one says whether the reply could be read, the inner one
  // whether it holds a claim.
  EXPECT_TRUE(read_claim_reply(claim)->has_value());
  // A null reply reads successfully and yields no claim, which lets a caller tell it from a
  // malformed one.
  auto none = read_claim_reply(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto extra = claim;
  extra["more"] = 1;
  EXPECT_FALSE(read_claim_reply(extra).has_value());
  auto missing = claim;
  missing.erase("body");
  EXPECT_FALSE(read_claim_reply(missing).has_value());
}

TEST(NotificationArguments, ReadInputIsOneFormOrTheOtherNeverBoth) {
  const char* kRefused = "data did not match any variant of untagged enum NotificationReadInput";
  // An empty list of ids is still the ids form, so it is accepted.
  auto ids = NotificationReadInput::from_json_arg(ordered_json::parse(R"({"ids":[]})"));
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(std::holds_alternative<ReadIds>(ids->form));
  auto cutoff = NotificationReadInput::from_json_arg(ordered_json::parse(R"({"cutoff":"c"})"));
  ASSERT_TRUE(cutoff.has_value());
  EXPECT_EQ(to_json(*cutoff).dump(), R"({"cutoff":"c"})");
  // In turn: both forms at once, an unknown member beside ids, an id that is a number, and
  // something that is not an object. All give the same text, so the caller does not learn which
  // rule failed.
  for (const char* bad :
       {R"({"ids":["a"],"cutoff":"c"})", R"({"ids":["a"],"x":1})", R"({"ids":[1]})", R"([])"}) {
    auto refused = NotificationReadInput::from_json_arg(ordered_json::parse(bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), kRefused);
  }
}

TEST(NotificationArguments, PreferencesAreExactlyFiveFlagsAndTheUpdateLeavesOutAnUnsetPrompt) {
  const auto all_false = ordered_json::parse(R"({"desktopEnabled":false,"attention":false,
      "finishedWork":false,"preview":false,"showNames":false})");
  auto prefs = NotificationPreferences::from_json_arg(all_false);
  ASSERT_TRUE(prefs.has_value());
  auto missing = all_false;
  missing.erase("showNames");
  EXPECT_FALSE(NotificationPreferences::from_json_arg(missing).has_value());
  // An unknown sixth flag is refused rather than ignored.
  auto sixth = all_false;
  sixth["sound"] = true;
  EXPECT_FALSE(NotificationPreferences::from_json_arg(sixth).has_value());

  // An unset prompt leaves its member out altogether, giving five. A prompt set to false is still
  // written, giving six, so false and unset stay distinct.
  EXPECT_EQ(to_json(NotificationPreferencesUpdate{*prefs, std::nullopt}).size(), 5u);
  const auto with_prompt = to_json(NotificationPreferencesUpdate{*prefs, false});
  ASSERT_EQ(with_prompt.size(), 6u);
  EXPECT_EQ(with_prompt.back(), false);
  // The prompt's member follows the five flags; the ordered type keeps members as they were
  // inserted, so the last one is it.
  EXPECT_EQ(std::prev(with_prompt.end()).key(), "resolveDesktopPrompt");
}

TEST(NotificationEvents, TheTwoShapesParseAndEverythingElseIsRefused) {
  // The form that names no notification: the id, project and revision are all null together.
  const std::string bare =
      R"({"type":"notification.event","notificationId":null,"projectId":null,"revision":null,"desktopCandidate":false})";
  const auto parsed = parse_notification_event(bare);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_json(*parsed).dump(), bare);

  // Both ids sit at the 200-character limit, so the event parser must accept the longest id that
  // valid_id() does.
  const std::string long_id(200, 'n');
  const std::string identified = R"({"type":"notification.event","notificationId":")" + long_id +
                                 R"(","projectId":")" + long_id +
                                 R"(","revision":1,"desktopCandidate":true})";
  EXPECT_TRUE(parse_notification_event(identified));

  // Apart from the notes inside, the list covers a revision of 0, an id with a space, an id
  // without its project, another type, and text after the closing brace. Each line otherwise keeps
  // close to an accepted shape.
  for (
      const char* bad : {
          // A bare event cannot be a desktop candidate.
          R"({"type":"notification.event","notificationId":null,"projectId":null,"revision":null,"desktopCandidate":true})",
          // Four members, or six.
          R"({"type":"notification.event","notificationId":null,"revision":null,"desktopCandidate":false})",
          R"({"type":"notification.event","notificationId":null,"projectId":null,"revision":null,"desktopCandidate":false,"extra":1})",
          R"({"type":"notification.event","notificationId":"n","projectId":"p","revision":0,"desktopCandidate":false})",
          R"({"type":"notification.event","notificationId":"n 1","projectId":"p","revision":1,"desktopCandidate":false})",
          R"({"type":"notification.event","notificationId":"n","projectId":null,"revision":1,"desktopCandidate":false})",
          R"({"type":"notification.other","notificationId":null,"projectId":null,"revision":null,"desktopCandidate":false})",
          R"({"type":"notification.event","notificationId":null,"projectId":null,"revision":null,"desktopCandidate":false} x)",
      })
    EXPECT_FALSE(parse_notification_event(bad)) << bad;
}

}  // namespace
}  // namespace caldermoss::notifications
