// Run records as read from the agent service and written to the page, and the event line.

#include "resources/file_processor/records/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "resources/file_processor/event_line/event_line.hpp"
#include "sidecar/stdout_events/stdout_events.hpp"

namespace caldermoss::file_processor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Checks how JSON text from the agent service becomes a run record or a run event, and what JSON
// goes on to the page. Small builders return a readable default with changes applied, so a test
// names just the member it is about. Whole records pass through parse_run_record and to_json;
// single lines are parsed directly, then sent through a stdout router into a sink that keeps what
// it receives. Inputs a json object cannot hold, such as a repeated member, are spliced as text.
json event(json changes = json::object()) {
  json e = {{"id", "e1"},           {"runId", "r1"}, {"provider", "codex_cli"},
            {"type", "run.output"}, {"sequence", 3}, {"createdAt", "2024-05-01T10:00:00Z"},
            {"metadata", nullptr}};
  // A merge patch deletes a member whose new value is null, and merges objects instead of
  // replacing them. The null metadata above survives because it is part of the target, not of the
  // patch; a test that needs another null must assign it afterwards.
  e.merge_patch(changes);
  return e;
}

json record(json changes = json::object()) {
  json r = {{"runId", "r1"},
            {"provider", "claude_code_cli"},
            {"status", "running"},
            {"contextDirectoryName", "ctx"},
            {"skillIndexPath", "skills/index.md"},
            {"metadataSummary", {{"tagCount", 2}}},
            {"events", json::array()}};
  r.merge_patch(changes);
  return r;
}

std::optional<std::string> written(const std::string& text) {
  auto read = records::parse_run_record(text);
  if (!read)
    return std::nullopt;
  return records::to_json(*read).dump();
}

TEST(RunRecords, WrittenWithEveryMemberInOrderAndNothingElse) {
  const std::string minimal =
      written(record({{"projectId", nullptr}, {"extra", 1}}).dump()).value();
  EXPECT_EQ(
      minimal,
      R"({"runId":"r1","provider":"claude_code_cli","status":"running","projectId":null,)"
      R"("resourceId":null,"fileId":null,"fileName":null,"mimeType":null,"byteSize":null,)"
      R"("stagedRelativePath":null,"contextDirectoryName":"ctx","skillIndexPath":"skills/index.md",)"
      R"("metadataSummary":{"shortDescription":null,"category":null,"tagCount":2,"confidence":null},)"
      R"("events":[],"startedAt":null,"completedAt":null,"failureReason":null,"failureCode":null,)"
      R"("repairAction":null})");

  // Free values come out sorted at every depth; events keep their order, repeats and all.
  const std::string with_events =
      R"({"events":[)" +
      [] {
        json e = event({{"sequence", 9}, {"metadata", {{"z", 1}, {"b", {{"y", 1}, {"a", 2}}}}}});
        e["provider"] = {{"claude_code_cli", nullptr}};  // a merge patch would drop the null
        return e.dump();
      }() +
      "," + event({{"sequence", 1}, {"activity", nullptr}}).dump() + "," +
      R"({"id":"e3","runId":"r1","provider":"codex_cli","type":"run.status","sequence":1,)"
      R"("createdAt":"c","metadata":{"k":1,"k":2}}],)" +
      [] {
        json r = record();
        // The events were written by hand above, and a record member given twice is refused, so
        // the default array has to go. substr(1) then drops the opening brace, letting the other
        // members continue the object already begun.
        r.erase("events");
        return r.dump().substr(1);
      }();
  auto read = records::parse_run_record(with_events);
  ASSERT_TRUE(read) << read.error().message;
  const ordered_json out = records::to_json(*read);
  ASSERT_EQ(out["events"].size(), 3u);
  EXPECT_EQ(out["events"][0].dump(),
            R"({"id":"e1","runId":"r1","provider":"claude_code_cli","type":"run.output",)"
            R"("sequence":9,"message":null,"data":null,"createdAt":"2024-05-01T10:00:00Z",)"
            R"("metadata":{"b":{"a":2,"y":1},"z":1},"activity":null})");
  // The sequences 9, 1, 1 come back in that order: events are neither sorted nor thinned by
  // sequence.
  EXPECT_EQ(out["events"][1]["sequence"], 1);
  // This event had to be raw text, since a json object keeps one value per name. Inside metadata a
  // repeated name is accepted and the last value wins, so k is 2.
  EXPECT_EQ(out["events"][2]["metadata"].dump(), R"({"k":2})");
}

TEST(RunRecords, ABreachAnywhereRefusesTheWholeRecord) {
  json no_events = record();
  no_events.erase("events");
  json no_metadata_event = event();
  no_metadata_event.erase("metadata");
  // 4294967296 is 2^32, one more than an unsigned 32-bit size can hold. 12.0 is refused for its
  // form although its value is whole; the default record has no byteSize, so that splice makes no
  // repeat.
  const std::pair<const char*, std::string> refused[] = {
      {"no events", no_events.dump()},
      {"byteSize past 32 bits", record({{"byteSize", 4294967296}}).dump()},
      {"byteSize negative", record({{"byteSize", -1}}).dump()},
      {"byteSize with a fraction", R"({"byteSize":12.0,)" + record().dump().substr(1)},
      {"status in capitals", record({{"status", "Failed"}}).dump()},
      {"unknown status", record({{"status", "paused"}}).dump()},
      {"provider object with a value", record({{"provider", {{"codex_cli", 1}}}}).dump()},
      {"event without metadata", record({{"events", {no_metadata_event}}}).dump()},
      {"summary without tagCount",
       [] {
         json r = record();
         // Assigned, not patched: a patch would add category beside the default tagCount, and the
         // count would not be missing.
         r["metadataSummary"] = {{"category", "c"}};
         return r.dump();
       }()},
      {"text holding a number", record({{"fileName", 7}}).dump()},
      {"a record member twice", R"({"runId":"r2",)" + record().dump().substr(1)},
      {"trailing text", record().dump() + " x"},
  };
  for (const auto& [what, text] : refused)
    EXPECT_FALSE(records::parse_run_record(text)) << what;

  auto largest = records::parse_run_record(record({{"byteSize", 4294967295u}}).dump());
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->byte_size, 4294967295u);
  auto failed = records::parse_run_record(record({{"status", "failed"}}).dump());
  ASSERT_TRUE(failed);
  // Pins the enumerator's number as well as the name, so renumbering the statuses breaks this
  // check.
  EXPECT_EQ(static_cast<int>(failed->status), 5);
}

// In a line, type is a fixed marker and eventType holds what the run event calls type. Changes are
// merged as in event, so a null removes the member.
std::string line(json changes = json::object()) {
  json l = {{"type", "file.processor.event"},
            {"id", "e1"},
            {"runId", "r1"},
            {"provider", "codex_cli"},
            {"eventType", "run.output"},
            {"sequence", 3},
            {"createdAt", "t"},
            {"metadata", nullptr}};
  l.merge_patch(changes);
  return l.dump();
}

// `depth` nested arrays as the line's metadata, the line itself being the first level.
std::string nested_line(std::size_t depth) {
  // The line's own object takes one level, so nested_line(127) holds 126 arrays. depth must be at
  // least 2: 1 leaves metadata without a value, and 0 wraps the unsigned subtraction around.
  std::string value = std::string(depth - 1, '[') + std::string(depth - 1, ']');
  return R"({"type":"file.processor.event","id":"e","runId":"r","provider":"codex_cli",)"
         R"("eventType":"run.status","sequence":0,"createdAt":"t","metadata":)" +
         value + "}";
}

TEST(FileProcessorLine, BecomesTheRunEventItCarries) {
  // Whitespace after the object is accepted, while a stray x is refused further down. content and
  // delegation have no member in the run event and disappear; data is carried over.
  auto parsed = event_line::parse_sidecar_file_processor_line(
      line({{"content", "x"}, {"delegation", {{"a", 1}}}, {"data", "out"}}) + " \n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(records::to_json(*parsed).dump(),
            R"({"id":"e1","runId":"r1","provider":"codex_cli","type":"run.output","sequence":3,)"
            R"("message":null,"data":"out","createdAt":"t","metadata":null,"activity":null})");

  std::string repeat = line();
  // 15 is the length of the text being replaced, from the opening quote of metadata to the end of
  // null.
  repeat.replace(repeat.find(R"("metadata":null)"), 15, R"("metadata":{"a":1,"a":2})");
  const std::pair<const char*, std::string> accepted[] = {
      {"sequence 0", line({{"sequence", 0}})},
      {"largest sequence", line({{"sequence", 4294967295u}})},
      {"127 levels", nested_line(127)},
      {"a repeat inside metadata", repeat},
  };
  for (const auto& [what, text] : accepted)
    EXPECT_TRUE(event_line::parse_sidecar_file_processor_line(text)) << what;
  // The line's own members are held to a stricter rule than its metadata: a second id is refused,
  // a second a inside metadata is not. The fraction row can replace the first 3 it finds because
  // the default line has that digit in sequence alone.
  const std::pair<const char*, std::string> refused[] = {
      {"negative sequence", line({{"sequence", -1}})},
      {"sequence past 32 bits", line({{"sequence", 4294967296}})},
      {"sequence with a fraction", line().replace(line().find("3"), 1, "3.0")},
      {"sequence as text", line({{"sequence", "3"}})},
      {"event type in capitals", line({{"eventType", "RUN.OUTPUT"}})},
      {"unknown event type", line({{"eventType", "run.paused"}})},
      {"unknown provider", line({{"provider", "copilot"}})},
      {"type in another case", line({{"type", "File.processor.event"}})},
      {"type one longer", line({{"type", "file.processor.events"}})},
      {"no metadata",
       [] {
         json l = json::parse(line());
         l.erase("metadata");
         return l.dump();
       }()},
      {"message as a number", line({{"message", 1}})},
      {"a line member twice", R"({"id":"e2",)" + line().substr(1)},
      {"trailing text", line() + " x"},
      {"128 levels", nested_line(128)},
      {"not an object", "[1]"},
  };
  for (const auto& [what, text] : refused)
    EXPECT_FALSE(event_line::parse_sidecar_file_processor_line(text)) << what;
}

// Takes the place of the page's side of delivery: it keeps what it is sent as text and reports
// success, so an accepted line comes back from the router as delivered.
class RecordingSink final : public sidecar::live_event_delivery::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        const caldermoss::json::Value& payload) override {
    sent.push_back(std::string(event) + " " + payload.dump());
    return {};
  }
  bool window_exists(std::string_view) const override { return true; }
  std::vector<std::string> sent;
};

TEST(FileProcessorLine, TheRouterHandsItToThePageInLineOrder) {
  RecordingSink sink;
  sidecar::stdout_events::SupervisorConnectionGate gate;
  sidecar::stdout_events::StdoutEventRouter router(sink, gate);
  ASSERT_TRUE(router.lines().add_all({event_line::register_lines}));
  using sidecar::live_event_delivery::StdoutEventOutcome;
  EXPECT_EQ(router.route(line({{"sequence", 5}}), 1), StdoutEventOutcome::delivered);
  // A lower sequence after a higher one is still delivered, so the router does not filter by
  // sequence.
  EXPECT_EQ(router.route(line({{"sequence", 2}}), 1), StdoutEventOutcome::delivered);
  EXPECT_EQ(router.route(line({{"provider", "x"}}), 1), StdoutEventOutcome::ignored);
  // As deep as the line may nest, not as deep as the router's other lines.
  EXPECT_EQ(router.route(nested_line(100), 1), StdoutEventOutcome::delivered);
  EXPECT_EQ(router.route(nested_line(127), 1), StdoutEventOutcome::delivered);
  EXPECT_EQ(router.route(nested_line(128), 1), StdoutEventOutcome::ignored);
  // The two plain lines and the nested ones of 100 and 127 levels arrived; the ignored lines left
  // no entry.
  ASSERT_EQ(sink.sent.size(), 4u);
  EXPECT_TRUE(sink.sent[0].starts_with(R"(caldermoss://file-processor-event {"id":"e1")"));
  EXPECT_NE(sink.sent[1].find(R"("sequence":2)"), std::string::npos);
}

}  // namespace
}  // namespace caldermoss::file_processor
