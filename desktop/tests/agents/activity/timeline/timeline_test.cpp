/*
 * Checks how activity timeline pages are read, how the request path is built from the filters, and
 * how the command joins the two. The page tests change one shared event, wrap it in a page and
 * send it as text through the reader and writer, comparing the outcome with exact output. One test
 * enters past the text parser, with a document already parsed. The command tests script the
 * service's routes first, then compare the replies and count the requests that arrived.
 */
#include "agents/activity/timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "agents/activity/timeline/bindings.hpp"

namespace caldermoss::agent_activity::activity {
namespace {

using nlohmann::json;

// Leaves out `projectId`, `resourceId` and the actor's `id`, so reading it also covers absent
// optional members. The tests take copies of it to change; the constant itself stays valid.
const json kEvent = {{"id", "e1"},
                     {"type", "task.created"},
                     {"category", "task"},
                     {"severity", "info"},
                     {"actor", {{"type", "agent"}, {"displayName", "Planner"}}},
                     {"action", "created"},
                     {"target", {{"type", "unknown"}, {"id", "t1"}, {"displayName", "Task"}}},
                     {"summary", "Created a task"},
                     {"timestamp", "2026-01-01T00:00:00Z"},
                     {"metadata", {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}}};
// The exact text `kEvent` must come back as. Absent optional members appear as null, the record's
// own keys keep a fixed order that is not alphabetical, and the keys inside `metadata` are sorted.
const std::string kWrittenEvent =
    R"({"id":"e1","projectId":null,"resourceId":null,"type":"task.created","category":"task",)"
    R"("severity":"info","actor":{"type":"agent","id":null,"displayName":"Planner"},)"
    R"("action":"created","target":{"type":"unknown","id":"t1","displayName":"Task"},)"
    R"("summary":"Created a task","timestamp":"2026-01-01T00:00:00Z",)"
    R"("metadata":{"a":{"c":2,"d":1},"b":1}})";

// `total` is a json value rather than an integer so that the cases can also pass -1, 3.5 or 3.0.
json page(std::vector<json> events, json total = 1) {
  return {{"events", std::move(events)}, {"total", std::move(total)}};
}
// Takes `base` by value, so the change lands in a copy and the event passed in keeps its members.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

// Folds both outcomes into one string: the rewritten page, or "rejected" when the reader returns
// nothing. A test can then compare either with a single EXPECT.
std::string written(const json& body) {
  auto result = read_timeline_result_text(body.dump());
  return result ? to_json(*result).dump() : "rejected";
}

TEST(ActivityTimelineRecords, APageIsWrittenBackWithEveryKey) {
  // The unknown member `extra` is accepted but must not appear in the output, while `nextCursor`,
  // which the page lacks, is written as null.
  EXPECT_EQ(written(page({with(kEvent, "extra", 1)})),
            R"({"events":[)" + kWrittenEvent + R"(],"total":1,"nextCursor":null})");
  EXPECT_EQ(written(page({}, 0)), R"({"events":[],"total":0,"nextCursor":null})");
  // The array form and the one-member name form read as the object and the plain name.
  const json array = {"e1",
                      nullptr,
                      nullptr,
                      "task.created",
                      {{"task", nullptr}},
                      "info",
                      kEvent["actor"],
                      "created",
                      kEvent["target"],
                      "Created a task",
                      "2026-01-01T00:00:00Z",
                      kEvent["metadata"]};
  // The array holds the event's twelve values in the order in which they are written, with null
  // for the two absent ids, and `{"task":null}` stands for the category "task".
  EXPECT_EQ(written(page({array})), written(page({kEvent})));
  // A null `metadata` is a value and is kept. Leaving the key out is refused, as the "no metadata"
  // case below shows.
  EXPECT_NE(written(page({with(kEvent, "metadata", nullptr)})).find(R"("metadata":null)"),
            std::string::npos);
  // 4294967295 is 2^32 - 1, the largest total that fits in 32 unsigned bits; one more is refused
  // in the next test.
  EXPECT_NE(written(page({}, 4294967295u)), "rejected");
}

TEST(ActivityTimelineRecords, OneBadValueRejectsTheWholePage) {
  json no_metadata = kEvent;
  no_metadata.erase("metadata");
  json short_array = json::array();
  for (int i = 0; i < 11; ++i)
    short_array.push_back("x");
  // The first string only labels a failed expectation. Note that 3.0 is dumped with its fraction
  // and is refused although its value is whole, so a total has to be written as an integer.
  const std::vector<std::pair<std::string, json>> cases = {
      {"no metadata", page({no_metadata})},
      {"capital category", page({with(kEvent, "category", "Task")})},
      {"category voice_session", page({with(kEvent, "category", "voice_session")})},
      {"target type voice",
       page({with(kEvent, "target", {{"type", "voice"}, {"displayName", "x"}})})},
      {"actor type unknown",
       page({with(kEvent, "actor", {{"type", "unknown"}, {"displayName", "x"}})})},
      {"eleven values", page({short_array})},
      {"total -1", page({}, -1)},
      {"total 3.5", page({}, 3.5)},
      {"total 3.0", page({}, 3.0)},
      {"total 2^32", page({}, 4294967296u)},
      {"no events", json{{"total", 0}}},
  };
  for (const auto& [what, body] : cases)
    EXPECT_EQ(written(body), "rejected") << what;
  // Puts the bad event last, after 49 good ones, to show that no shortened page is returned: the
  // numeric `summary` in the fiftieth costs the whole reply.
  std::vector<json> fifty(49, kEvent);
  fifty.push_back(with(kEvent, "summary", 7));
  EXPECT_EQ(written(page(fifty, 50)), "rejected");
  // Written as raw text because a json object holds a key once, so `page` could not produce the
  // repeat. Two equal totals are still refused.
  EXPECT_EQ(read_timeline_result_text(R"({"events":[],"total":0,"total":0})").has_value(), false);
}

TEST(ActivityTimelineRecords, TheDocumentRoadKeepsTheLastOfARepeatedKey) {
  // A workspace change line was parsed with last-wins before its entry is read.
  auto document = caldermoss::json::Value::parse(R"({"id":"first","id":"e1"})");
  for (auto it = kEvent.begin(); it != kEvent.end(); ++it) {
    // Copying `id` as well would overwrite the value that the repeated key left behind, and that
    // value is what the test is about.
    if (it.key() != "id")
      document[it.key()] = caldermoss::json::Value::parse(it.value().dump());
  }
  auto event = read_activity_event(document);
  ASSERT_TRUE(event);
  EXPECT_EQ(to_json(*event).dump(), kWrittenEvent);
}

TEST(ActivityTimelinePath, FiltersInTheirFixedOrder) {
  using O = std::optional<std::string>;
  struct Case {
    O project, scope, category, actor;
    std::optional<std::uint32_t> limit;
    O cursor;
    std::string path;
  };
  // Blank filters are dropped, but a filter that is kept is not trimmed: " p" becomes `%20p`. A
  // limit of 0 is sent, as is 1000, and the cursor is percent-encoded by UTF-8 byte, so "é" gives
  // `%C3%A9`.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, {}, {}, "/activity"},
      {"p 1", {}, {}, {}, 50, {}, "/activity?projectId=p%201&limit=50"},
      {" \t", {}, {}, {}, {}, "", "/activity"},
      // A no-break space is white space too.
      {{}, "\xC2\xA0", {}, {}, {}, {}, "/activity"},
      {" p", {}, "all", {}, 0, {}, "/activity?projectId=%20p&category=all&limit=0"},
      {{}, {}, {}, {}, 1000, "&=/é", "/activity?limit=1000&cursor=%26%3D%2F%C3%A9"},
      {"p", "this_project", "task", "agent", 5, "c",
       "/activity?projectId=p&scope=this_project&category=task&actorType=agent&limit=5&cursor=c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_timeline_path(c.project, c.scope, c.category, c.actor, c.limit, c.cursor),
              c.path);
  }
}

class TimelineCommand : public testing::ActivityService {
 protected:
  TimelineCommand() : ActivityService(bindings()) {}
};

TEST_F(TimelineCommand, ForwardsTheFiltersAndPassesThePageOn) {
  start();
  // The second route answers 200 with a category the reader does not know, and the last one with
  // an empty body. Both must surface as an unreadable reply, not as a page.
  routes(json::array(
      {answer("/activity?scope=all_projects&limit=50", 200,
              with(page({kEvent}), "nextCursor", "n2")),
       answer("/activity?projectId=p", 200, page({with(kEvent, "category", "everything")})),
       answer("/activity?projectId=gone", 404, {{"error", "x"}, {"message", "No such project."}}),
       raw_answer("/activity?projectId=empty", 200, "")}));
  // Members in another order than the path's.
  EXPECT_EQ(call("get_activity_timeline",
                 {{"limit", 50}, {"scope", "all_projects"}, {"cursor", nullptr}}),
            R"({"events":[)" + kWrittenEvent + R"(],"total":1,"nextCursor":"n2"})");
  const std::string unreadable =
      "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
  EXPECT_EQ(call("get_activity_timeline", {{"projectId", "p"}}), unreadable);
  EXPECT_EQ(call("get_activity_timeline", {{"projectId", "empty"}}), unreadable);
  EXPECT_EQ(call("get_activity_timeline", {{"projectId", "gone"}}), "error: No such project.");
  EXPECT_TRUE(call("get_activity_timeline", {{"projectId", 5}})
                  .starts_with("error: invalid args `projectId`"));
  EXPECT_TRUE(
      call("get_activity_timeline", {{"limit", -1}}).starts_with("error: invalid args `limit`"));
  // Six calls were made but four requests arrived: the two with arguments of the wrong type were
  // refused before anything was sent.
  EXPECT_EQ(requested().size(), 4u);
}

}  // namespace
}  // namespace caldermoss::agent_activity::activity
