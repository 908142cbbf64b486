/*
 * Reads JSON text into the activity records, writes them back and compares the result as compact
 * text. Many tests take a small valid record, change one member using with() or without(), and
 * pass it through round_trip() together with the reader under test. The records share their main
 * rules: unknown members are dropped, a repeated or mistyped member of the record refuses the
 * whole, and the output has a fixed member order. A record may also arrive as an array of its
 * values in that order.
 */
#include "agents/activity/records/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/activity/wire/wire.hpp"

namespace caldermoss::agent_activity {
namespace {

using nlohmann::json;

// Reads `text` as the agent service's reply would be read and writes the record back, or gives
// "rejected".
template <class Read>
std::string round_trip(const std::string& text, Read read) {
  // The reader decides the record type, and with it the to_json() overload that writes the record
  // below.
  auto record = wire::read_text(text, 1 << 20, read);
  if (!record)
    return "rejected";
  return to_json(*record).dump();
}

// The five members left out are optional, which lets the tests see them written as null.
const json kSession = {{"id", "s1"},
                       {"sourceType", "task_run"},
                       {"sourceId", "run-1"},
                       {"status", "running"},
                       {"updatedAt", "t1"}};
const json kItem = {{"id", "i1"},      {"sessionId", "s1"}, {"sequence", 3},  {"kind", "tool_call"},
                    {"title", "Read"}, {"status", "info"},  {"tone", "muted"}};
const json kToolCall = {
    {"id", "c1"}, {"name", "read_file"}, {"displayName", "Read"}, {"status", "running"}};
const json kCurrent = {
    {"title", "Reading"}, {"status", "running"}, {"tone", "active"}, {"updatedAt", "t2"}};

// Takes its base by value, so the shared constants stay unchanged. An existing member is replaced
// and a new one added.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(AgentActivitySession, WrittenWithAllTenMembersInOrder) {
  EXPECT_EQ(round_trip(with(kSession, "title", "extra").dump(), read_session),
            R"({"id":"s1","projectId":null,"sourceType":"task_run","sourceId":"run-1",)"
            R"("parentId":null,"status":"running","current":null,"startedAt":null,)"
            R"("endedAt":null,"updatedAt":"t1"})");
  // The array form in field order reads the same.
  EXPECT_EQ(round_trip(R"(["s1",null,"task_run","run-1",null,"running",null,null,null,"t1"])",
                       read_session),
            round_trip(kSession.dump(), read_session));
}

TEST(AgentActivitySession, RefusesWhatIsNotItsShape) {
  // Each text has a single fault. A `projectId` given first as null and then as "p" is still a
  // repeat, so presence has to be tracked apart from the value. The array form needs exactly ten
  // values; nine or eleven are refused even when the rest is valid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"source_type in place of sourceType",
       without(with(kSession, "source_type", "task_run"), "sourceType").dump()},
      {"unknown source type", with(kSession, "sourceType", "project_import_discovery").dump()},
      {"canceled with one l", with(kSession, "status", "canceled").dump()},
      {"capital Queued", with(kSession, "status", "Queued").dump()},
      {"status object with a non-null value", with(kSession, "status", {{"running", 1}}).dump()},
      {"status null", with(kSession, "status", nullptr).dump()},
      {"source type as a number", with(kSession, "sourceType", 2).dump()},
      {"updatedAt null", with(kSession, "updatedAt", nullptr).dump()},
      {"projectId a number", with(kSession, "projectId", 5).dump()},
      {"id given twice", R"({"id":"s1","id":"s1","sourceType":"task_run","sourceId":"r",)"
                         R"("status":"running","updatedAt":"t"})"},
      {"projectId twice, the first null",
       R"({"id":"s1","projectId":null,"projectId":"p","sourceType":"task_run","sourceId":"r",)"
       R"("status":"running","updatedAt":"t"})"},
      {"current lacking its members", with(kSession, "current", json::object()).dump()},
      {"nine values", R"(["s1",null,"task_run","run-1",null,"running",null,null,null])"},
      {"eleven values", R"(["s1",null,"task_run","run-1",null,"running",null,null,null,"t1",1])"},
      {"a string", R"("s1")"},
  };
  for (const auto& [what, text] : cases)
    EXPECT_EQ(round_trip(text, read_session), "rejected") << what;
}

TEST(AgentActivitySession, AcceptsTheOtherSpellingsItAllows) {
  // An enum value may also be written as an object with its name as the one key and null as the
  // value.
  const auto status_object = with(kSession, "status", {{"running", nullptr}});
  EXPECT_EQ(round_trip(status_object.dump(), read_session),
            round_trip(kSession.dump(), read_session));
  // The spelling with two l's is the accepted one. An id only has to be a string, so the empty one
  // below passes as well.
  EXPECT_NE(round_trip(with(kSession, "status", "cancelled").dump(), read_session), "rejected");
  EXPECT_NE(round_trip(with(kSession, "id", "").dump(), read_session), "rejected");
}

TEST(AgentActivityCurrent, SemanticRoleIsTheOneKeyLeftOut) {
  const auto session_with = [](json current) {
    return round_trip(with(kSession, "current", std::move(current)).dump(), read_session);
  };
  // Ends with the closing brace right after `sourceItemId`, so finding it proves that
  // `semanticRole` was left out and not written as null.
  const std::string plain = R"("current":{"title":"Reading","summary":null,"status":"running",)"
                            R"("tone":"active","updatedAt":"t2","sourceItemId":null})";
  EXPECT_NE(session_with(kCurrent).find(plain), std::string::npos);
  EXPECT_NE(session_with(with(kCurrent, "semanticRole", nullptr)).find(plain), std::string::npos);
  EXPECT_NE(
      session_with(with(kCurrent, "semanticRole", "phase")).find(R"("semanticRole":"phase"})"),
      std::string::npos);
  // The array form may leave the role off, and only the role.
  EXPECT_NE(
      session_with(json::parse(R"(["Reading",null,"running","active","t2",null])")).find(plain),
      std::string::npos);
  // The array here has five values and lacks `sourceItemId`. That member may be null, but in the
  // array form its place must be there, so six values are the least.
  for (const json& bad :
       {with(kCurrent, "semanticRole", "Phase"), with(kCurrent, "semanticRole", "step"),
        without(kCurrent, "tone"), json::parse(R"(["Reading",null,"running","active","t2"])")}) {
    EXPECT_EQ(session_with(bad), "rejected") << bad.dump();
  }
}

TEST(AgentActivityItem, WrittenWithAllFifteenMembers) {
  EXPECT_EQ(round_trip(with(kItem, "Unknown", {1, 2}).dump(), read_item),
            R"({"id":"i1","sessionId":"s1","sequence":3,"kind":"tool_call","title":"Read",)"
            R"("summary":null,"detail":null,"status":"info","tone":"muted","startedAt":null,)"
            R"("endedAt":null,"durationMs":null,"toolCall":null,"source":null,"createdAt":null})");
  // Fifteen values, with a null in the place of each optional member, read the same as the object
  // that leaves those members out.
  const auto array = json::parse(R"(["i1","s1",3,"tool_call","Read",null,null,"info","muted",)"
                                 R"(null,null,null,null,null,null])");
  EXPECT_EQ(round_trip(array.dump(), read_item), round_trip(kItem.dump(), read_item));
  EXPECT_EQ(round_trip(with(kItem, "tone", {{"warning", nullptr}}).dump(), read_item),
            round_trip(with(kItem, "tone", "warning").dump(), read_item));
}

TEST(AgentActivityItem, NumbersKeepTheirRanges) {
  struct Case {
    const char* key;
    json value;
    bool accepted;
  };
  // `sequence` has to fit in 32 unsigned bits: 4294967295 passes and 4294967296 doesn't.
  // `durationMs` goes up to the largest unsigned 64-bit value. 1.0 is written with its decimal
  // point and so counts as a float, though its value is whole, and a number inside a string isn't
  // converted.
  const std::vector<Case> cases = {
      {"sequence", 4294967295u, true},
      {"sequence", 4294967296u, false},
      {"sequence", -1, false},
      {"sequence", 1.0, false},
      {"durationMs", 0, true},
      {"durationMs", std::numeric_limits<std::uint64_t>::max(), true},
      {"durationMs", -5, false},
      {"durationMs", 12.5, false},
      {"durationMs", "1500", false},
  };
  for (const auto& c : cases) {
    const auto written = round_trip(with(kItem, c.key, c.value).dump(), read_item);
    EXPECT_EQ(written != "rejected", c.accepted) << c.key << " " << c.value.dump();
    // A number could pass the reader and still lose digits on the way out. Looking for its own
    // text catches that, above all for the largest 64-bit value, which a double can't hold
    // exactly.
    if (c.accepted) {
      EXPECT_NE(written.find(c.value.dump()), std::string::npos) << written;
    }
  }
  // An exponent is a float, not an integer.
  EXPECT_EQ(round_trip(R"({"id":"i","sessionId":"s","sequence":1,"kind":"status","title":"t",)"
                       R"("status":"info","tone":"muted","durationMs":1e3})",
                       read_item),
            "rejected");
}

TEST(AgentActivityItem, RefusesWhatIsNotItsShape) {
  // Names are matched letter by letter, for keys as for enum values, so `SessionId` leaves
  // `sessionId` missing. An array one value short is refused although the missing last one could
  // be null.
  const std::vector<std::pair<std::string, json>> cases = {
      {"SessionId with a capital", without(with(kItem, "SessionId", "s1"), "sessionId")},
      {"kind ToolCall", with(kItem, "kind", "ToolCall")},
      {"kind tool-call", with(kItem, "kind", "tool-call")},
      {"status canceled", with(kItem, "status", "canceled")},
      {"tone null", with(kItem, "tone", nullptr)},
      {"tool call without its id", with(kItem, "toolCall", without(kToolCall, "id"))},
      {"fourteen values", json::parse(R"(["i1","s1",3,"tool_call","Read",null,null,"info",)"
                                      R"("muted",null,null,null,null,null])")},
  };
  for (const auto& [what, value] : cases)
    EXPECT_EQ(round_trip(value.dump(), read_item), "rejected") << what;
  EXPECT_EQ(round_trip(R"({"id":"i","sessionId":"s","sequence":1,"kind":"status","title":"t",)"
                       R"("summary":null,"summary":"x","status":"info","tone":"muted"})",
                       read_item),
            "rejected");
}

TEST(AgentActivityItem, FreeFormMembersAreWrittenWithSortedKeys) {
  // The sorted order reaches inner objects, so `d` and `c` inside `b` come out as `c` and `d`,
  // while the array in `y` keeps its order.
  auto item = with(kItem, "source", {{"b", {{"d", 1}, {"c", 2}}}, {"a", true}});
  item["toolCall"] = with(kToolCall, "stats", {{"z", 1.5}, {"y", {3, "x"}}});
  const std::string written = round_trip(item.dump(), read_item);
  EXPECT_NE(written.find(R"("source":{"a":true,"b":{"c":2,"d":1}})"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("stats":{"y":[3,"x"],"z":1.5})"), std::string::npos) << written;
  // A float stays a float.
  EXPECT_NE(round_trip(R"({"id":"i","sessionId":"s","sequence":1,"kind":"status","title":"t",)"
                       R"("status":"info","tone":"muted","source":1e3})",
                       read_item)
                .find(R"("source":1000.0)"),
            std::string::npos);
}

TEST(AgentActivityToolCall, OptionalMembersAreWrittenAsNull) {
  // `arguments` is unknown to the record and disappears; the seven optional members that weren't
  // given are written as null.
  EXPECT_NE(round_trip(with(kItem, "toolCall", with(kToolCall, "arguments", "x")).dump(), read_item)
                .find(R"("toolCall":{"id":"c1","name":"read_file","displayName":"Read",)"
                      R"("displayTarget":null,"displaySummary":null,"status":"running",)"
                      R"("startedAt":null,"endedAt":null,"durationMs":null,"stats":null,)"
                      R"("resultTone":null})"),
            std::string::npos);
  // The array has ten values and lacks `resultTone`. Unlike `semanticRole` in the current
  // activity, this last member can't be left off, even though it may be null.
  for (const json& bad :
       {without(kToolCall, "displayName"), with(kToolCall, "resultTone", "loud"),
        with(kToolCall, "durationMs", -1),
        json::parse(R"(["c1","n","d",null,null,"running",null,null,null,null])")}) {
    EXPECT_EQ(round_trip(with(kItem, "toolCall", bad).dump(), read_item), "rejected") << bad.dump();
  }
}

TEST(AgentActivitySessionDetail, DefaultsAndCursor) {
  // `hasEarlierItems` and `nextCursor` are left out: the first defaults to false, the second to
  // null.
  const json detail = {{"session", kSession}, {"items", json::array()}};
  const std::string written = round_trip(detail.dump(), read_session_detail);
  EXPECT_NE(written.find(R"("items":[],"hasEarlierItems":false,"nextCursor":null})"),
            std::string::npos)
      << written;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The cursor goes up to the largest unsigned 64-bit value and must keep all its digits.
  EXPECT_NE(round_trip(with(detail, "nextCursor", max).dump(), read_session_detail)
                .find(R"("nextCursor":18446744073709551615})"),
            std::string::npos);
  // An absent `hasEarlierItems` is fine but a null one isn't: it is a flag with a default and not
  // a nullable member.
  for (const json& bad :
       {without(detail, "items"), with(detail, "nextCursor", -1), with(detail, "nextCursor", 1.5),
        with(detail, "hasEarlierItems", nullptr), json(nullptr)}) {
    EXPECT_EQ(round_trip(bad.dump(), read_session_detail), "rejected") << bad.dump();
  }
}

TEST(AgentActivityBatchResult, MapsParentsToDetailsOrNull) {
  const json detail = {{"session", kSession}, {"items", {kItem}}};
  // A detail inside the map has to be written just as it is alone, so its own round trip supplies
  // the expected text. Parents come out in key order, p1 before p2.
  EXPECT_EQ(round_trip(json({{"activitiesByParentId", {{"p2", nullptr}, {"p1", detail}}}}).dump(),
                       read_batch_result),
            R"({"activitiesByParentId":{"p1":)" + round_trip(detail.dump(), read_session_detail) +
                R"(,"p2":null}})");
  EXPECT_EQ(round_trip(R"({"activitiesByParentId":{}})", read_batch_result),
            R"({"activitiesByParentId":{}})");
  // An empty map is a valid result, a missing one isn't.
  EXPECT_EQ(round_trip("{}", read_batch_result), "rejected");
  // One bad detail spoils the whole result.
  EXPECT_EQ(
      round_trip(json({{"activitiesByParentId",
                        {{"p1", detail}, {"p2", with(detail, "items", {without(kItem, "id")})}}}})
                     .dump(),
                 read_batch_result),
      "rejected");
}

TEST(ActivityImagePayload, PassedOnAsReadInFieldOrder) {
  // The members arrive out of order with an unknown one among them. The type `text/plain` passes
  // because this reader doesn't judge it.
  EXPECT_EQ(round_trip(R"({"contentBase64":"QQ==","extra":1,"mimeType":"text/plain",)"
                       R"("artifactId":"other"})",
                       read_image_payload),
            R"({"artifactId":"other","mimeType":"text/plain","contentBase64":"QQ=="})");
  EXPECT_EQ(round_trip(R"(["a","image/png","QQ=="])", read_image_payload),
            R"({"artifactId":"a","mimeType":"image/png","contentBase64":"QQ=="})");
  EXPECT_EQ(round_trip(R"({"artifactId":"a","mimeType":"image/png"})", read_image_payload),
            "rejected");
}

TEST(ActivityReading, NestingPast127LevelsIsRefused) {
  // Gives arrays nested `levels` deep; 2 gives `[[]]`.
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // The item object is the first level, its source array the second.
  const auto item_with_source = [&](int source_levels) {
    auto text = kItem.dump();
    // Takes off the closing brace so that `source` can be added as text.
    text.pop_back();
    return text + R"(,"source":)" + nested(source_levels) + "}";
  };
  // 126 arrays plus the item object make 127 levels, the deepest allowed; with 127 arrays the
  // total is 128 and the text is refused.
  EXPECT_NE(round_trip(item_with_source(126), read_item), "rejected");
  EXPECT_EQ(round_trip(item_with_source(127), read_item), "rejected");
}

}  // namespace
}  // namespace caldermoss::agent_activity
