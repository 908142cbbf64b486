/*
 * Feeds single JSON lines to the import event handling and checks the outcome returned, the calls
 * made on a recording set of jobs, and the events sent to the page. A line goes in through
 * deliver, which calls the handler directly with the fixture's gate, jobs and sink, or through
 * route, which relies on the registration made in SetUp. The job log and the sink's events pile up
 * within a test, so the order of deliveries matters, and a step that counts events after earlier
 * ones clears the sink first.
 */
#include "imports/events/import_events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "event_line_fakes.hpp"

namespace caldermoss::imports::import_events {
namespace {

using nlohmann::ordered_json;
using sidecar::live_event_delivery::StdoutEventOutcome;

// Each override appends one line of text and does no work, so comparing the whole log catches an
// extra, missing or reordered call.
class Jobs final : public ImportJobs {
 public:
  std::vector<std::string> calls;
  void schedule_copy(std::string import_ref, std::string op, std::uint64_t g, bool stop,
                     bool recovery) override {
    // The two flags print as 0 or 1 with no space between them: stop false with recovery true ends
    // the entry in " 01".
    calls.push_back("copy " + import_ref + " " + op + " " + std::to_string(g) + " " +
                    std::to_string(stop) + std::to_string(recovery));
  }
  void stop_copy(const std::string& import_ref) override { calls.push_back("stop " + import_ref); }
  void reconcile_copy_terminal(const types::StatusView& v, bool force) override {
    calls.push_back("reconcile-copy " + v.import_ref + " " + std::to_string(force));
  }
  void reconcile_sources_terminal(const types::StatusView& v) override {
    calls.push_back("reconcile-sources " + v.import_ref);
  }
  void process_requested(std::string job, std::uint64_t g) override {
    calls.push_back("process " + job + " " + std::to_string(g));
  }
  void revoke_processes(const std::string& import_ref) override {
    calls.push_back("revoke " + import_ref);
  }
};

constexpr const char* kUuidA = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kUuidB = "00000000-0000-0000-0000-000000000000";

// The import lines over one set of jobs; the activity lines as the router delivers them, with
// no other feature registered.
class ImportLines : public ::testing::Test,
                    protected sidecar::live_event_delivery::testing::RoutedLines {
 protected:
  void SetUp() override { ASSERT_TRUE(register_lines(router.lines())); }
  // Generation 1 is the one the gate takes as current here; a test passes 2 to stand for a line
  // from another launch.
  StdoutEventOutcome deliver(const std::string& line, std::uint64_t generation = 1) {
    return deliver_project_import_event(gate, jobs, sink, line, generation);
  }
  Jobs jobs;
};

// Only the status and the stop flag vary, so a difference in outcome comes from that pair: running
// with true and cancelled with false are accepted, cancelled with true is not.
ordered_json status_view(const std::string& status, bool stop) {
  return ordered_json{{"importRef", kUuidA},
                      {"revision", 3},
                      {"label", "My project"},
                      {"sourceLabel", nullptr},
                      {"stage", "review"},
                      {"status", status},
                      {"stopRequested", stop},
                      {"summary", "Checking the source."},
                      {"nextAction", "review_source"},
                      {"blocker", nullptr},
                      {"capabilities", ordered_json::array()},
                      {"report", nullptr},
                      {"continuationStatus", "not_required"},
                      {"uiRef", "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"}};
}

TEST_F(ImportLines, ReachTheJobsAndThePage) {
  const std::string process =
      std::string(R"({"type":"project.import.process_requested","jobRef":")") + kUuidA + "\"}";
  EXPECT_EQ(deliver(process), StdoutEventOutcome::delivered);
  // The same valid line under another generation is dropped quietly; the log at the end holds a
  // single process entry, the one for generation 1.
  EXPECT_EQ(deliver(process, 2), StdoutEventOutcome::ignored);
  // With the same wrong generation, a malformed jobRef is rejected and not ignored, so the
  // reference is checked before the generation.
  EXPECT_EQ(deliver(R"({"type":"project.import.process_requested","jobRef":"x"})", 2),
            StdoutEventOutcome::native_event_rejected);
  // The stop flag is a string where a boolean belongs. This line is ignored, not rejected, and no
  // copy entry reaches the log.
  EXPECT_EQ(
      deliver(std::string(R"({"type":"project.import.copy","importRef":")") + kUuidA +
              R"(","operationRef":")" + kUuidB + R"(","stopRequested":"no","recovery":true})"),
      StdoutEventOutcome::ignored);

  ordered_json stopping{{"type", "project.import.changed"}, {"view", status_view("running", true)}};
  ordered_json cancelled{{"type", "project.import.changed"},
                         {"view", status_view("cancelled", false)}};
  EXPECT_EQ(deliver(stopping.dump()), StdoutEventOutcome::delivered);
  // An assertion that ends the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.back().first, "caldermoss://project-import-changed");
  EXPECT_EQ(json::Value::parse(sink.events.back().second)["view"]["importRef"], kUuidA);

  sink.main_window = false;  // still settles natively, but the page cannot hear of it
  EXPECT_EQ(deliver(cancelled.dump()), StdoutEventOutcome::native_event_rejected);
  sink.main_window = true;
  // A view that breaks its own rules changes nothing and reports the lost update.
  sink.events.clear();
  ordered_json broken{{"type", "project.import.changed"}, {"view", status_view("cancelled", true)}};
  EXPECT_EQ(deliver(broken.dump()), StdoutEventOutcome::native_event_rejected);
  ASSERT_EQ(sink.events.size(), 1u);
  // The payload is JSON text, so the quotes inside the raw string belong to the expected value.
  EXPECT_EQ(sink.events[0].second,
            R"("Import updates are unavailable. Refresh the import workspace.")");

  // Types match by case: with a capital C the line is not claimed at all, which differs from being
  // claimed and ignored.
  EXPECT_EQ(deliver(R"({"type":"project.import.Copy"})"), StdoutEventOutcome::not_mine);

  const std::string a = kUuidA;
  // Two reconcile pairs for two accepted views, the second one delivered while the page had no
  // window. The stop comes before the first pair and the revoke after the second; the broken view
  // adds nothing.
  EXPECT_EQ(jobs.calls, (std::vector<std::string>{
                            "process " + a + " 1", "stop " + a, "reconcile-copy " + a + " 0",
                            "reconcile-sources " + a, "reconcile-copy " + a + " 0",
                            "reconcile-sources " + a, "revoke " + a}));
}

// A snapshot as the agent service may send it: members out of order, `truncated` left out.
ordered_json activity_line() {
  // ordered_json keeps members as inserted, which lets the input differ in order from the record;
  // plain nlohmann::json would sort them.
  const ordered_json call{{"status", "running"},  {"callRef", kUuidB},
                          {"startSequence", 2},   {"label", "Read package.json"},
                          {"target", nullptr},    {"summary", nullptr},
                          {"errorCode", nullptr}, {"startedAt", "2026-03-10T08:15:30Z"},
                          {"endedAt", nullptr}};
  // The explicit array call keeps calls a list of one: bare braces around a single JSON value may
  // be read as a copy of that value.
  return ordered_json{{"projection",
                       {{"attemptRef", kUuidB},
                        {"importRef", kUuidA},
                        {"sourceRevision", 3},
                        {"projectionRevision", 10},
                        {"state", "running"},
                        {"message", nullptr},
                        {"calls", ordered_json::array({call})},
                        {"waitingReason", nullptr},
                        {"outcome", nullptr},
                        {"nextAction", "none"}}},
                      {"type", "project.import.activity"}};
}

TEST_F(ImportLines, ActivityReachesThePageAsItsRecordOrIsReportedLost) {
  EXPECT_EQ(route(activity_line().dump()), StdoutEventOutcome::delivered);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://project-import-activity");
  // Compared as text, not parsed, so the test also pins the order of members and the added
  // "truncated":false.
  EXPECT_EQ(sink.events[0].second,
            std::string(R"({"type":"project.import.activity","projection":{"importRef":")") +
                kUuidA + R"(","attemptRef":")" + kUuidB +
                R"(","sourceRevision":3,"projectionRevision":10,"state":"running",)"
                R"("message":null,"calls":[{"callRef":")" +
                kUuidB +
                R"(","startSequence":2,"label":"Read package.json","target":null,)"
                R"("status":"running","summary":null,"truncated":false,"errorCode":null,)"
                R"("startedAt":"2026-03-10T08:15:30Z","endedAt":null}],"waitingReason":null,)"
                R"("outcome":null,"nextAction":"none"}})");

  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
  };
  // Each edit spoils one thing in an otherwise valid line. The last changes the state alone,
  // leaving a succeeded attempt whose one call is still running with no end time.
  const std::vector<Case> lost = {
      {"a shape the record does not have",
       [](auto& j) {
         j["projection"] = {{"bad", 1}};
       }},
      {"a label with a tab", [](auto& j) { j["projection"]["calls"][0]["label"] = "Read\tit"; }},
      {"a member besides type and projection", [](auto& j) { j["at"] = "now"; }},
      {"calls in a settled attempt", [](auto& j) { j["projection"]["state"] = "succeeded"; }},
  };
  for (const auto& c : lost) {
    sink.events.clear();
    // Built anew for each case, so that one edit does not carry over into the next.
    auto line = activity_line();
    c.edit(line);
    EXPECT_EQ(route(line.dump()), StdoutEventOutcome::native_event_rejected) << c.name;
    // Equality with a list of one shows that the notice goes out on the delivery-status channel
    // and that nothing goes out on the activity channel.
    EXPECT_EQ(sink.events, (std::vector<std::pair<std::string, std::string>>{
                               {"caldermoss://project-import-delivery-status",
                                R"("Discovery updates are unavailable. Refresh the import )"
                                R"(workspace.")"}}))
        << c.name;
  }

  // Nobody to tell: no page, or a launch that has been replaced.
  sink.events.clear();
  sink.main_window = false;
  EXPECT_EQ(route(activity_line().dump()), StdoutEventOutcome::native_event_rejected);
  sink.main_window = true;
  // The projection is malformed too, yet the outcome is ignored: for activity the generation
  // decides before the record's shape is judged, the reverse of the process request above.
  EXPECT_EQ(route(R"({"type":"project.import.activity","projection":{"bad":1}})", 2),
            StdoutEventOutcome::ignored);
  EXPECT_TRUE(sink.events.empty());
  // The activity is one of the import lines however they are delivered.
  EXPECT_EQ(deliver(activity_line().dump()), StdoutEventOutcome::delivered);
  // Activity goes to the page alone; neither route nor deliver made a job call for it.
  EXPECT_TRUE(jobs.calls.empty());
}

}  // namespace
}  // namespace caldermoss::imports::import_events
