#include "imports/events/import_events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event_line_fakes.hpp"

namespace caldermoss::imports::import_events {
namespace {

using nlohmann::ordered_json;
using sidecar::live_event_delivery::StdoutEventOutcome;

class Jobs final : public ImportJobs {
 public:
  std::vector<std::string> calls;
  void schedule_copy(std::string import_ref, std::string op, std::uint64_t g, bool stop,
                     bool recovery) override {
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
  bool discovery_projection_valid(const json::Value& projection) const override {
    return projection.is_object() && projection.contains("ok");
  }
};

constexpr const char* kUuidA = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kUuidB = "00000000-0000-0000-0000-000000000000";

// The import lines as the router delivers them, with no other feature registered.
using ImportLines = sidecar::live_event_delivery::testing::RoutedFeature<Jobs, &register_lines>;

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
  EXPECT_EQ(route(process), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(process, 2), StdoutEventOutcome::ignored);
  EXPECT_EQ(route(R"({"type":"project.import.process_requested","jobRef":"x"})", 2),
            StdoutEventOutcome::native_event_rejected);
  EXPECT_EQ(route(std::string(R"({"type":"project.import.copy","importRef":")") + kUuidA +
                  R"(","operationRef":")" + kUuidB + R"(","stopRequested":"no","recovery":true})"),
            StdoutEventOutcome::ignored);

  ordered_json stopping{{"type", "project.import.changed"}, {"view", status_view("running", true)}};
  ordered_json cancelled{{"type", "project.import.changed"},
                         {"view", status_view("cancelled", false)}};
  EXPECT_EQ(route(stopping.dump()), StdoutEventOutcome::delivered);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.back().first, "caldermoss://project-import-changed");
  EXPECT_EQ(json::Value::parse(sink.events.back().second)["view"]["importRef"], kUuidA);

  sink.main_window = false;  // still settles natively, but the page cannot hear of it
  EXPECT_EQ(route(cancelled.dump()), StdoutEventOutcome::native_event_rejected);
  sink.main_window = true;
  // A view that breaks its own rules changes nothing and reports the lost update.
  sink.events.clear();
  ordered_json broken{{"type", "project.import.changed"}, {"view", status_view("cancelled", true)}};
  EXPECT_EQ(route(broken.dump()), StdoutEventOutcome::native_event_rejected);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second,
            R"("Import updates are unavailable. Refresh the import workspace.")");

  sink.events.clear();
  EXPECT_EQ(route(R"({"type":"project.import.activity","projection":{"bad":1}})"),
            StdoutEventOutcome::native_event_rejected);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second,
            R"("Discovery updates are unavailable. Refresh the import workspace.")");
  EXPECT_EQ(route(R"({"type":"project.import.activity","projection":{"ok":1}})"),
            StdoutEventOutcome::delivered);
  EXPECT_EQ(route(R"({"type":"project.import.Copy"})"), StdoutEventOutcome::ignored);

  const std::string a = kUuidA;
  EXPECT_EQ(jobs.calls, (std::vector<std::string>{
                            "process " + a + " 1", "stop " + a, "reconcile-copy " + a + " 0",
                            "reconcile-sources " + a, "reconcile-copy " + a + " 0",
                            "reconcile-sources " + a, "revoke " + a}));
}

}  // namespace
}  // namespace caldermoss::imports::import_events
