/*
 * Exercises the parser that turns one line of agent service output into a lifecycle event, and the
 * writer that turns the event into JSON for the page. Most cases start from one valid line and
 * change a single thing, either on the JSON value or, where a key must repeat, on its text. The
 * parser answers with an optional, so a refused line gives no event and no error text. Accepted
 * events are written back with a fixed set and order of members.
 */
#include "agents/requests/hitl/lifecycle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::agent_requests::hitl {
namespace {

using nlohmann::ordered_json;

// resumeError is left out on purpose, so fifteen members go in while sixteen come out. The text
// edits in the later tests rely on metadata being the last member, and its keys are unsorted so
// that sorting becomes visible.
ordered_json valid_line() {
  return {{"type", "hitl.event"},
          {"id", "ev-1"},
          {"eventType", "request.created"},
          {"kind", "human_input"},
          {"requestId", "form-1"},
          {"projectId", "p1"},
          {"taskId", "t1"},
          {"runId", "run-1"},
          {"title", "Pick a colour"},
          {"status", "pending"},
          {"resumeStatus", "not_required"},
          {"resumeRunId", nullptr},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-01T00:00:01Z"},
          {"metadata", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}};
}

TEST(HitlLifecycleLine, WritesTheSixteenMembersInOrder) {
  auto line = valid_line();
  line["extra"] = 42;
  auto event = parse_sidecar_hitl_line(line.dump());
  ASSERT_TRUE(event.has_value());
  // The order is the writer's own, with id before type although the line had them the other way
  // round. "extra" is gone, resumeError appears as null, and the metadata keys are sorted at both
  // levels.
  EXPECT_EQ(
      to_json(*event).dump(),
      R"({"id":"ev-1","type":"hitl.event","eventType":"request.created","kind":"human_input",)"
      R"("requestId":"form-1","projectId":"p1","taskId":"t1","runId":"run-1",)"
      R"("title":"Pick a colour","status":"pending","resumeStatus":"not_required",)"
      R"("resumeRunId":null,"resumeError":null,"createdAt":"2026-01-01T00:00:00Z",)"
      R"("updatedAt":"2026-01-01T00:00:01Z","metadata":{"a":{"b":3,"y":2},"z":1}})");
}

TEST(HitlLifecycleLine, AcceptsWhatItPassesThrough) {
  struct Case {
    std::string name;
    std::string line;
  };
  auto no_optionals = valid_line();
  no_optionals.erase("runId");
  no_optionals.erase("resumeRunId");
  auto null_metadata = valid_line();
  null_metadata["metadata"] = nullptr;
  // Only some values are constrained: an empty title and an unknown eventType pass through,
  // whereas the next tests show that type has to match exactly.
  auto odd_values = valid_line();
  odd_values["title"] = "";
  odd_values["eventType"] = "something.new";
  ordered_json as_array = ordered_json::array();
  // An event may also be an array of its sixteen values in the order in which they are written.
  // The position carries the meaning, so the missing resumeError needs a null to hold its place.
  for (const char* key : {"id", "type", "eventType", "kind", "requestId", "projectId", "taskId",
                          "runId", "title", "status", "resumeStatus", "resumeRunId", "resumeError",
                          "createdAt", "updatedAt", "metadata"}) {
    auto line = valid_line();
    as_array.push_back(line.contains(key) ? line[key] : ordered_json(nullptr));
  }
  const std::vector<Case> cases = {
      {"optional texts absent", no_optionals.dump()},
      {"metadata null", null_metadata.dump()},
      {"empty and unknown texts", odd_values.dump()},
      {"trailing white space", valid_line().dump() + " \t\r\n"},
      {"array form", as_array.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse_sidecar_hitl_line(c.line).has_value());
  }
  auto event = parse_sidecar_hitl_line(no_optionals.dump());
  ASSERT_TRUE(event.has_value());
  const auto written = to_json(*event);
  // Optional members that were absent from the line are written as null, not left out.
  EXPECT_TRUE(written["runId"].is_null());
  EXPECT_TRUE(written["resumeRunId"].is_null());
}

// A repeated member of the event itself makes the line invalid, but repeats inside metadata are
// tolerated with the last value winning: {"k":1,"b":0,"k":2} becomes {"b":0,"k":2}. Unknown
// members may repeat because they are dropped anyway.
TEST(HitlLifecycleLine, OnlyItsOwnMembersMayNotRepeat) {
  struct Case {
    std::string name;
    std::string line;
    const char* metadata;  // as written to the page; nullptr: no event
  };
  std::string line = valid_line().dump();
  const auto before_metadata = line.rfind(",\"metadata\"");
  // Cuts the text before the last member and closes the object again. Working on text allows
  // repeated keys, and an argument that itself contains ,"metadata": yields that member twice.
  auto replaced = [&](const std::string& metadata) {
    return line.substr(0, before_metadata) + ",\"metadata\":" + metadata + "}";
  };
  // Where a member is added at the front, substr(1) removes the old opening brace, since the
  // prefix brings its own.
  const std::vector<Case> cases = {
      {"a key twice in metadata", replaced(R"({"k":1,"b":0,"k":2})"), R"({"b":0,"k":2})"},
      {"a key twice deep in metadata", replaced(R"([{"a":{"x":"old","x":"new"}}])"),
       R"([{"a":{"x":"new"}}])"},
      {"an unknown member twice", R"({"note":1,"note":2,)" + line.substr(1),
       R"({"a":{"b":3,"y":2},"z":1})"},
      {"metadata twice", replaced(R"({"a":1},"metadata":{"b":2})"), nullptr},
      {"a text member twice", R"({"title":"t",)" + line.substr(1), nullptr},
      {"a text member twice before a member replaced with a repeat inside it",
       R"({"title":"t",)" + replaced(R"({"x":{"y":1,"y":2},"x":0})").substr(1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parse_sidecar_hitl_line(c.line);
    if (c.metadata == nullptr) {
      EXPECT_FALSE(event.has_value());
      // A refused line has no event to dereference, so the case ends here.
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(to_json(*event)["metadata"].dump(), c.metadata);
  }
}

TEST(HitlLifecycleLine, RefusesEverythingElseSilently) {
  struct Case {
    std::string name;
    std::string line;
  };
  auto without = [](const char* key) {
    auto line = valid_line();
    line.erase(key);
    return line.dump();
  };
  auto with = [](const char* key, ordered_json value) {
    auto line = valid_line();
    line[key] = std::move(value);
    return line.dump();
  };
  std::string deep = valid_line().dump();
  // The last two characters close metadata and the line, so the insertion lands inside metadata.
  // The 127 arrays then sit within two objects and reach 129 levels, which shows that the depth
  // limit covers metadata too.
  deep.insert(deep.size() - 2, ",\"x\":" + std::string(127, '[') + std::string(127, ']'));
  // "[1,2]" is refused for lacking the event's values, not for being an array, since a complete
  // array is accepted above. A second value after the line is refused, while trailing white space
  // is not.
  const std::vector<Case> cases = {
      {"no metadata", without("metadata")},
      {"no title", without("title")},
      {"title null", with("title", nullptr)},
      {"title a number", with("title", 3)},
      {"title an object", with("title", ordered_json::object())},
      {"runId a number", with("runId", 1)},
      {"type in other case", with("type", "HITL.event")},
      {"type with a trailing character", with("type", "hitl.events")},
      {"status twice", R"({"status":"a",)" + valid_line().dump().substr(1)},
      {"second value", valid_line().dump() + " {}"},
      {"stray letter", valid_line().dump() + "x"},
      {"nested too deep", deep},
      {"not an object", "[1,2]"},
      {"not JSON", "hitl.event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_sidecar_hitl_line(c.line).has_value());
  }
}

}  // namespace
}  // namespace caldermoss::agent_requests::hitl
