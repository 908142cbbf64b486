/*
 * Checks reading, validating and writing the activity projection of an import, and the message
 * that carries it. The rule table starts from one valid projection, applies a small change and
 * separates two kinds of refusal: input that cannot be read at all, and input that reads but
 * breaks a rule. The remaining tests write what was read and compare the text, and compare reading
 * from raw text with reading from a parsed value.
 */
#include "imports/discovery/activity_types/discovery_activity_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace activity = caldermoss::imports::discovery_activity_types;
using caldermoss::json::Value;

namespace {

// Both references have version digit 4 and a variant digit, a or 8, that is accepted. The cases
// "version 0" and "variant c" alter just those digits.
constexpr const char* kImport = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kAttempt = "223e4567-e89b-42d3-8456-426614174000";

// Takes a single digit: eleven zeros and one digit fill the last group of twelve, while 10 would
// make it thirteen long.
std::string ref(int n) {
  return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n);
}

// The end time is null exactly when the call is running, as the rules demand. Otherwise it has a
// fraction and an offset: 08:15:31.5+01:00 is 07:15:31.5 UTC, earlier than the start. Cases using
// it are still expected to be valid, so the order of the two times is not a rule.
Value call(int n, const char* status, std::uint64_t start) {
  const bool running = std::string(status) == "running";
  return Value{{"callRef", ref(n)},
               {"startSequence", start},
               {"label", "Read package.json"},
               {"target", nullptr},
               {"status", status},
               {"summary", nullptr},
               {"truncated", false},
               {"errorCode", nullptr},
               {"startedAt", "2026-03-10T08:15:30Z"},
               {"endedAt", running ? Value(nullptr) : Value("2026-03-10T08:15:31.5+01:00")}};
}

// The valid starting point: a running attempt with a message and one running call. The call starts
// at 2, within the projection revision of 10, which leaves room for the cases that move it to 10
// and 11.
Value projection() {
  return Value{{"importRef", kImport},
               {"attemptRef", kAttempt},
               {"sourceRevision", 3},
               {"projectionRevision", 10},
               {"state", "running"},
               {"message", Value{{"kind", "progress"},
                                 {"text", "Looking at GET /api/users"},
                                 {"truncated", false},
                                 {"at", "2026-03-10T08:15:30Z"}}},
               {"calls", Value::array({call(1, "running", 2)})},
               {"waitingReason", nullptr},
               {"outcome", nullptr},
               {"nextAction", "none"}};
}

// Reads and checks a changed projection: nullopt when it does not read, else its validity.
std::optional<bool> judge(const std::function<void(Value&)>& change) {
  // Each case changes a fresh projection, so no change leaks into the next one.
  Value p = projection();
  change(p);
  // Reading refuses wrong types, unknown names and missing or extra members. Values of the right
  // type that break a rule get through here and are left to valid().
  auto read = activity::read_projection(p);
  if (!read)
    return std::nullopt;
  return read->valid();
}

struct Case {
  const char* name;
  std::function<void(Value&)> change;
  std::optional<bool> expected;  // nullopt: the read fails
};

// Limits are tested on both sides. A call may start at the projection revision but not after it,
// so 10 passes and 11 fails. Revisions run from 1 to 9007199254740991, which is 2^53 - 1, the
// largest integer a double holds without ambiguity; 0 reads but is invalid, while -1 and 1.5 do
// not read. A target may have 255 units and a waiting reason 500.
TEST(ActivityProjection, ChecksEveryRule) {
  const std::string label160(160, 'l');
  std::string astral80;
  // These four bytes are the UTF-8 form of one character outside the basic plane, which takes two
  // UTF-16 units. Eighty of them make 160 units, the label limit, though they are 320 bytes; one
  // more makes 162 and fails.
  for (int i = 0; i < 80; ++i)
    astral80 += "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"as sent", [](Value&) {}, true},
      // Only active attempts hold calls or a message.
      {"waiting with a call", [](Value& p) { p["state"] = "waiting"; }, false},
      {"succeeded with a message",
       [](Value& p) {
         p["state"] = "succeeded";
         // The calls are emptied so that the remaining message is the only thing at odds with the
         // state.
         p["calls"] = Value::array();
       },
       false},
      {"failed and empty",
       [](Value& p) {
         p["state"] = "failed";
         p["calls"] = Value::array();
         p["message"] = nullptr;
       },
       true},
      // Call counts and order.
      {"four running and a later ended",
       [](Value& p) {
         // Four running calls are the most allowed. An ended call may stand beside them as long as
         // it started later, here at 5 after 1 to 4.
         p["calls"] =
             Value::array({call(1, "running", 1), call(2, "running", 2), call(3, "running", 3),
                           call(4, "running", 4), call(5, "succeeded", 5)});
       },
       true},
      {"running started with the ended",
       [](Value& p) {
         // Both calls start at 5, and the tie is refused: the ended call must have started
         // strictly later.
         p["calls"] = Value::array({call(1, "running", 5), call(5, "succeeded", 5)});
       },
       false},
      {"five running",
       [](Value& p) {
         p["calls"] =
             Value::array({call(1, "running", 1), call(2, "running", 2), call(3, "running", 3),
                           call(4, "running", 4), call(5, "running", 5)});
       },
       false},
      {"two ended",
       [](Value& p) {
         // References and starts are distinct and in order, so what is refused is the second ended
         // call.
         p["calls"] = Value::array({call(1, "failed", 1), call(2, "succeeded", 2)});
       },
       false},
      {"same reference twice",
       [](Value& p) {
         // The starts differ, which leaves the repeated reference as the only broken rule.
         p["calls"] = Value::array({call(1, "running", 1), call(1, "running", 2)});
       },
       false},
      {"references differing in case",
       [](Value& p) {
         Value a = call(1, "running", 1);
         Value b = call(1, "running", 2);
         // The two references differ only in letter case and count as different calls, so
         // uniqueness compares the text as it stands.
         a["callRef"] = "abcdef00-0000-4000-8000-000000000001";
         b["callRef"] = "ABCDEF00-0000-4000-8000-000000000001";
         p["calls"] = Value::array({a, b});
       },
       true},
      {"call after the snapshot", [](Value& p) { p["calls"][0]["startSequence"] = 11; }, false},
      {"call at the snapshot", [](Value& p) { p["calls"][0]["startSequence"] = 10; }, true},
      // Numbers.
      {"zero revision", [](Value& p) { p["sourceRevision"] = 0u; }, false},
      {"largest safe revision", [](Value& p) { p["projectionRevision"] = 9007199254740991ULL; },
       true},
      {"revision past safe", [](Value& p) { p["projectionRevision"] = 9007199254740992ULL; },
       false},
      {"zero start", [](Value& p) { p["calls"][0]["startSequence"] = 0u; }, false},
      {"negative revision", [](Value& p) { p["sourceRevision"] = -1; }, std::nullopt},
      {"fractional revision", [](Value& p) { p["sourceRevision"] = 1.5; }, std::nullopt},
      // References.
      {"nil import", [](Value& p) { p["importRef"] = "00000000-0000-0000-0000-000000000000"; },
       true},
      {"max import upper",
       [](Value& p) { p["importRef"] = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"; }, true},
      {"version 0", [](Value& p) { p["importRef"] = "123e4567-e89b-02d3-a456-426614174000"; },
       false},
      {"variant c", [](Value& p) { p["attemptRef"] = "123e4567-e89b-42d3-c456-426614174000"; },
       false},
      // Bounded texts count UTF-16 units.
      {"label of 160", [&](Value& p) { p["calls"][0]["label"] = label160; }, true},
      {"label of 161", [&](Value& p) { p["calls"][0]["label"] = label160 + "l"; }, false},
      {"label of 80 astral", [&](Value& p) { p["calls"][0]["label"] = astral80; }, true},
      {"label of 81 astral",
       [&](Value& p) { p["calls"][0]["label"] = astral80 + "\xf0\x9f\x98\x80"; }, false},
      {"label with a tab", [](Value& p) { p["calls"][0]["label"] = "a\tb"; }, false},
      {"target of 255", [](Value& p) { p["calls"][0]["target"] = std::string(255, 't'); }, true},
      {"target of 256", [](Value& p) { p["calls"][0]["target"] = std::string(256, 't'); }, false},
      {"private target", [](Value& p) { p["calls"][0]["target"] = "/home/me/app"; }, false},
      {"waiting reason of 500", [](Value& p) { p["waitingReason"] = std::string(500, 'w'); }, true},
      {"waiting reason of 501", [](Value& p) { p["waitingReason"] = std::string(501, 'w'); },
       false},
      {"blank outcome", [](Value& p) { p["outcome"] = "   "; }, false},
      {"outcome with a line break", [](Value& p) { p["outcome"] = "done\nok"; }, false},
      {"blank message", [](Value& p) { p["message"]["text"] = " \n"; }, false},
      {"message with a private path", [](Value& p) { p["message"]["text"] = "see /tmp/x"; }, false},
      {"blank summary", [](Value& p) { p["calls"][0]["summary"] = ""; }, false},
      // How a call ended.
      {"running with an end", [](Value& p) { p["calls"][0]["endedAt"] = "2026-03-10T08:15:31Z"; },
       false},
      {"ended without an end", [](Value& p) { p["calls"][0]["status"] = "failed"; }, false},
      {"succeeded with a code",
       [](Value& p) {
         // An ended call replaces the running one first, so that the code is the only thing wrong.
         // A code belongs to failed calls alone, where it may also be left out.
         p["calls"][0] = call(1, "succeeded", 2);
         p["calls"][0]["errorCode"] = "invalid_input";
       },
       false},
      {"failed with a code",
       [](Value& p) {
         p["calls"][0] = call(1, "failed", 2);
         p["calls"][0]["errorCode"] = "invalid_input";
       },
       true},
      {"failed without a code", [](Value& p) { p["calls"][0] = call(1, "failed", 2); }, true},
      {"running with a code", [](Value& p) { p["calls"][0]["errorCode"] = "invalid_input"; },
       false},
      {"unknown code", [](Value& p) { p["calls"][0]["errorCode"] = "nope"; }, std::nullopt},
      // Times.
      {"start not a time", [](Value& p) { p["calls"][0]["startedAt"] = "yesterday"; }, false},
      {"message time without offset", [](Value& p) { p["message"]["at"] = "2026-03-10T08:15:30"; },
       false},
      {"end without offset",
       [](Value& p) {
         // The replacement call already has a valid end, so the missing offset is what makes the
         // case fail.
         p["calls"][0] = call(1, "failed", 2);
         p["calls"][0]["endedAt"] = "2026-03-10T08:15:30";
       },
       false},
      // Shape.
      {"target left out", [](Value& p) { p["calls"][0].erase("target"); }, std::nullopt},
      {"truncated left out", [](Value& p) { p["calls"][0].erase("truncated"); }, true},
      {"next action left out", [](Value& p) { p.erase("nextAction"); }, std::nullopt},
      {"next action null", [](Value& p) { p["nextAction"] = nullptr; }, std::nullopt},
      {"extra member", [](Value& p) { p["extra"] = 1; }, std::nullopt},
      {"extra call member", [](Value& p) { p["calls"][0]["extra"] = 1; }, std::nullopt},
      {"state in upper case", [](Value& p) { p["state"] = "Running"; }, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge(c.change), c.expected) << c.name;
}

TEST(ActivityProjection, WritesEveryMemberBackInOrder) {
  Value sent = projection();
  // Both truncated flags may be absent on input, unlike target or nextAction, whose absence makes
  // the read fail.
  sent["message"].erase("truncated");
  sent["calls"][0].erase("truncated");
  auto read = activity::read_projection(sent);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->message->truncated);

  Value written;
  activity::write_projection(*read, written);
  // Compared with the full projection and not with what was sent, so the two flags left out above
  // must come back as false.
  EXPECT_EQ(written.dump(), projection().dump());
}

TEST(ActivityProjection, TheTwoRoadsTreatRepeatedMembers) {
  // Dropping the opening brace and putting a new start in front gives an object with importRef
  // twice, first "x" and then the real one.
  const std::string repeated = R"({"importRef":"x",)" + projection().dump().substr(1);
  auto text_road = activity::read_projection_text(repeated);
  ASSERT_FALSE(text_road);
  // The kind of error matters: "x" is no valid reference either, but the repeated member must be
  // what is reported.
  EXPECT_EQ(text_road.error().kind, caldermoss::json::ReadErrorKind::duplicate_member);

  const Value line{{"type", "project.import.activity"}, {"projection", projection()}};
  auto changed = activity::read_activity_changed(line);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(activity::projection_valid(line["projection"]));
  Value waiting = line["projection"];
  // The call and the message stay in place, which a waiting attempt may not have. The projection
  // still reads, so this is refused by the rules and not by its shape.
  waiting["state"] = "waiting";
  EXPECT_FALSE(activity::projection_valid(waiting));
  // Reading and writing the whole message gives the same text back, envelope included.
  EXPECT_EQ(activity::write_activity_changed(*changed).dump(), line.dump());

  Value other = line;
  // The projection inside is still valid; the type alone makes the reader refuse the message.
  other["type"] = "project.preview.event";
  EXPECT_FALSE(activity::read_activity_changed(other));
  Value extra = line;
  // The envelope is as strict as the projection about members it does not know.
  extra["at"] = "now";
  EXPECT_FALSE(activity::read_activity_changed(extra));
}

}  // namespace
