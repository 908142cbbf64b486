#include "sidecar/stdout_events/stdout_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "project_imports/import_events/import_events.hpp"
#include "project_previews/docker_events/docker_events.hpp"
#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"
#include "sidecar/project_creation_events/project_creation_events.hpp"
#include "sidecar/terminal/terminal_events.hpp"
#include "sidecar/workspace_change_events/workspace_change_events.hpp"

namespace caldermoss::sidecar::stdout_events {
namespace {

using live_event_delivery::EventLine;
using live_event_delivery::LineRegistry;
using live_event_delivery::SpecialDeliverer;
using nlohmann::ordered_json;

class RecordingSink final : public live_event_delivery::EventSink {
 public:
  std::vector<std::string> refuse;
  bool main_window = true;
  std::vector<std::pair<std::string, std::string>> events;

  std::expected<void, std::string> emit(std::string_view event,
                                        const json::Value& payload) override {
    events.emplace_back(std::string(event), payload.dump());
    for (const auto& r : refuse) {
      if (r == event)
        return std::unexpected("the page is gone");
    }
    return {};
  }
  bool window_exists(std::string_view label) const override {
    return label == "main" && main_window;
  }
};

class Gate final : public live_event_delivery::ConnectionGate {
 public:
  std::uint64_t current = 1;
  bool stopping = false;  // the supervisor began to stop the agent service
  bool connection_is_current(std::uint64_t g) const override { return g == current && !stopping; }
  bool import_cleanup_connection_is_current(std::uint64_t g) const override { return g == current; }
};

class Jobs final : public project_previews::docker_events::DockerJobs,
                   public project_imports::import_events::ImportJobs {
 public:
  std::vector<std::string> calls;
  void requested(std::string job, std::string project, std::string preview,
                 std::uint64_t g) override {
    calls.push_back("docker.requested " + job + " " + project + " " + preview + " " +
                    std::to_string(g));
  }
  void recover(std::string job, std::string project, std::uint64_t g) override {
    calls.push_back("docker.recover " + job + " " + project + " " + std::to_string(g));
  }
  void schedule_copy(std::string import_ref, std::string op, std::uint64_t g, bool stop,
                     bool recovery) override {
    calls.push_back("copy " + import_ref + " " + op + " " + std::to_string(g) + " " +
                    std::to_string(stop) + std::to_string(recovery));
  }
  void stop_copy(const std::string& import_ref) override { calls.push_back("stop " + import_ref); }
  void reconcile_copy_terminal(const project_imports::types::StatusView& v, bool force) override {
    calls.push_back("reconcile-copy " + v.import_ref + " " + std::to_string(force));
  }
  void reconcile_sources_terminal(const project_imports::types::StatusView& v) override {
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
constexpr const char* kUuidC = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";

// The router as the shell fills it; the Docker and import jobs are added by the tests that use
// them.
class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.lines().add_all(
        {terminal::register_lines, workspace_change_events::register_lines,
         project_creation_events::register_lines, deletion_confirmation_events::register_lines}));
  }
  StdoutEventOutcome route(const std::string& line, std::uint64_t generation = 1) {
    return router.route(line, generation);
  }
  RecordingSink sink;
  Gate gate;
  Jobs jobs;
  StdoutEventRouter router{sink, gate};
};

const std::string kOutputLine =
    R"({"type":"terminal.output","sessionId":"s1","sequence":7,"data":"ls","createdAt":"t"})";

TEST_F(Router, OutcomeOfEveryKindOfLine) {
  struct Row {
    const char* name;
    std::string line;
    StdoutEventOutcome outcome;
    std::vector<std::string> events;
  };
  const std::string workspace_ok =
      R"({"type":"workspace.change.event","id":"c","kind":"data","projectId":"p",)"
      R"("domains":["tasks"],"projectDeleted":false,"occurredAt":"t"})";
  const std::vector<Row> rows = {
      {"terminal output",
       kOutputLine,
       StdoutEventOutcome::delivered,
       {"caldermoss://terminal-output"}},
      {"terminal status",
       R"({"type":"terminal.status","status":"idle","createdAt":"t"})",
       StdoutEventOutcome::delivered,
       {"caldermoss://terminal-status"}},
      {"invalid terminal line",
       R"({"type":"terminal.status","status":"stopped","createdAt":"t"})",
       StdoutEventOutcome::ignored,
       {}},
      {"type with trailing space",
       R"({"type":"terminal.output ","sessionId":"s"})",
       StdoutEventOutcome::ignored,
       {}},
      {"type in capitals", R"({"type":"TERMINAL.OUTPUT"})", StdoutEventOutcome::ignored, {}},
      {"unknown type", R"({"type":"hitl.event","id":1})", StdoutEventOutcome::ignored, {}},
      {"no type", R"({"sessionId":"s1"})", StdoutEventOutcome::ignored, {}},
      {"array", "[1,2]", StdoutEventOutcome::ignored, {}},
      {"string", R"("terminal.output")", StdoutEventOutcome::ignored, {}},
      {"empty line", "", StdoutEventOutcome::ignored, {}},
      {"not JSON", "ready at last", StdoutEventOutcome::ignored, {}},
      {"valid workspace change",
       workspace_ok,
       StdoutEventOutcome::delivered,
       {"caldermoss://workspace-change-event"}},
      {"invalid workspace change",
       R"({"type":"workspace.change.event","id":"c"})",
       StdoutEventOutcome::workspace_change_rejected,
       {"caldermoss://workspace-change-status"}},
      {"invalid project creation step",
       R"({"type":"project.creation_user_step"})",
       StdoutEventOutcome::project_creation_rejected,
       {"caldermoss://project-creation-delivery-status"}},
      {"invalid deletion request",
       R"({"type":"deletion.confirmation_requested","requestId":"r"})",
       StdoutEventOutcome::deletion_confirmation_rejected,
       {"caldermoss://deletion-confirmation-delivery-status"}},
      {"valid deletion request",
       R"({"type":"deletion.confirmation_requested","requestId":"r","entityKind":"task",)"
       R"("entityId":"t","projectId":"p","occurredAt":"t"})",
       StdoutEventOutcome::delivered,
       {"caldermoss://deletion-confirmation-requested"}},
      // No receiver is wired for these yet: they are not routed.
      {"docker wake-up without receiver",
       std::string(R"({"type":"project.preview.docker_requested","jobRef":")") + kUuidA +
           R"(","projectId":")" + kUuidA + R"(","previewId":")" + kUuidA + R"("})",
       StdoutEventOutcome::ignored,
       {}},
  };
  for (const auto& row : rows) {
    sink.events.clear();
    EXPECT_EQ(route(row.line), row.outcome) << row.name;
    std::vector<std::string> names;
    for (const auto& e : sink.events)
      names.push_back(e.first);
    EXPECT_EQ(names, row.events) << row.name;
  }
}

TEST_F(Router, TerminalOutputCarriesExactlyTheRecordMembersInOrder) {
  ASSERT_EQ(route(R"({"extra":true,"createdAt":"t","data":"ls","sequence":18446744073709551615,)"
                  R"("sessionId":"s1","type":"terminal.output"})"),
            StdoutEventOutcome::delivered);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second,
            R"({"sessionId":"s1","sequence":18446744073709551615,"data":"ls","createdAt":"t"})");
}

TEST_F(Router, AnInvalidWorkspaceChangeSetsTheSupervisorHealthErrorOnce) {
  auto runtime = std::make_shared<async_runtime::Runtime>();
  SupervisorConfig config;
  config.runtime = runtime;
  config.route_event = [this](std::string_view line, std::uint64_t g) {
    return router.route(line, g);
  };
  auto supervisor = SidecarSupervisor::create(std::move(config));
  ASSERT_TRUE(supervisor);
  const std::string invalid = R"({"type":"workspace.change.event","id":"c"})";
  // What the supervisor's output task does with an outcome.
  for (int i = 0; i < 2; ++i) {
    if (live_event_delivery::update_lost((*supervisor)->config().route_event(invalid, 1)))
      (*supervisor)->set_health_error_if_empty("A live Caldermoss update could not be delivered.");
  }
  EXPECT_EQ((*supervisor)->snapshot().last_error,
            std::optional<std::string>("A live Caldermoss update could not be delivered."));
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://workspace-change-status");
  EXPECT_EQ(sink.events[0].second,
            R"({"code":"native_validation_failed","message":"Caldermoss rejected an invalid live )"
            R"(workspace update."})");
  runtime->shutdown();
}

TEST_F(Router, FailedEmitsCountOnlyForTheLiveFamilies) {
  sink.refuse = {"caldermoss://terminal-output", "caldermoss://workspace-change-event",
                 "caldermoss://project-creation-user-step",
                 "caldermoss://deletion-confirmation-requested"};
  EXPECT_EQ(route(kOutputLine), StdoutEventOutcome::delivered);
  sink.events.clear();
  EXPECT_EQ(route(R"({"type":"workspace.change.event","id":"c","kind":"data","projectId":"p",)"
                  R"("domains":["tasks"],"projectDeleted":false,"occurredAt":"t"})"),
            StdoutEventOutcome::workspace_change_undelivered);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].second,
            R"({"code":"native_emit_failed","message":"Caldermoss could not deliver a live )"
            R"(workspace update."})");
  EXPECT_EQ(route(R"({"type":"project.creation_user_step","eventType":"required",)"
                  R"("requestId":"r","requiredStep":"forvale_workspace_root","status":"pending",)"
                  R"("source":"http","scope":"voice_session","scopeId":"v","projectName":"n",)"
                  R"("occurredAt":"t"})"),
            StdoutEventOutcome::project_creation_undelivered);
  EXPECT_EQ(route(R"({"type":"deletion.confirmation_requested","requestId":"r",)"
                  R"("entityKind":"task","entityId":"t","projectId":"p","occurredAt":"t"})"),
            StdoutEventOutcome::deletion_confirmation_undelivered);
}

TEST_F(Router, DockerWakeupsCheckShapeThenLaunchThenIdentifiers) {
  ASSERT_TRUE(project_previews::docker_events::register_lines(router.lines(), jobs));
  const auto start = [](std::string job, std::string extra = "") {
    return std::string(R"({"type":"project.preview.docker_requested","jobRef":")") + job +
           R"(","projectId":")" + kUuidA + R"(","previewId":")" + kUuidA + "\"" + extra + "}";
  };
  const auto cleanup = [](std::string extra = "") {
    return std::string(R"({"type":"project.preview.docker_cleanup_requested","jobRef":")") +
           kUuidA + R"(","projectId":")" + kUuidA + "\"" + extra + "}";
  };
  EXPECT_EQ(route(start(kUuidB)), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(start(kUuidC)), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(start(kUuidA), 2), StdoutEventOutcome::ignored);        // replaced launch
  EXPECT_EQ(route(start("not-a-uuid"), 2), StdoutEventOutcome::ignored);  // stale: ids not read
  EXPECT_EQ(route(start("not-a-uuid")), StdoutEventOutcome::native_event_rejected);
  EXPECT_EQ(route(start(kUuidA, R"(,"extra":1)"), 2), StdoutEventOutcome::native_event_rejected);
  EXPECT_EQ(route(cleanup(std::string(R"(,"previewId":")") + kUuidA + "\"")),
            StdoutEventOutcome::native_event_rejected);
  gate.stopping = true;  // quitting: starts are refused, clean-ups still taken
  EXPECT_EQ(route(start(kUuidA)), StdoutEventOutcome::ignored);
  EXPECT_EQ(route(cleanup()), StdoutEventOutcome::delivered);
  EXPECT_EQ(route(R"({"type":"project.preview.docker_requested ","jobRef":"x"})"),
            StdoutEventOutcome::ignored);  // not a wake-up: the router goes on with it
  EXPECT_EQ(jobs.calls,
            (std::vector<std::string>{
                std::string("docker.requested ") + kUuidB + " " + kUuidA + " " + kUuidA + " 1",
                std::string("docker.requested ") + kUuidC + " " + kUuidA + " " + kUuidA + " 1",
                std::string("docker.recover ") + kUuidA + " " + kUuidA + " 1"}));
}

TEST(LineRegistry, SpecialDeliverersRunInTheirFixedOrderBeforeTheType) {
  RecordingSink sink;
  Gate gate;
  std::vector<std::string> calls;
  StdoutEventOutcome imports_answer = StdoutEventOutcome::not_mine;
  StdoutEventRouter router{sink, gate};
  // Registered in reverse: the slot, not the registration, decides the order.
  for (auto slot : {SpecialDeliverer::personalization, SpecialDeliverer::project_imports,
                    SpecialDeliverer::docker_previews, SpecialDeliverer::preview_actions,
                    SpecialDeliverer::navigation}) {
    ASSERT_TRUE(router.lines().add_special(slot, [&, slot](const EventLine&) {
      calls.emplace_back(named_enum::to_string(slot));
      return slot == SpecialDeliverer::project_imports ? imports_answer
                                                       : StdoutEventOutcome::not_mine;
    }));
  }
  ASSERT_TRUE(router.lines().add_type("probe.event", [&](const EventLine& line) {
    calls.push_back("probe.event " + std::to_string(line.generation));
    return StdoutEventOutcome::delivered;
  }));

  EXPECT_EQ(router.route(R"({"type":"probe.event"})", 7), StdoutEventOutcome::delivered);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"navigation", "preview_actions", "docker_previews",
                                      "project_imports", "personalization", "probe.event 7"}));

  // A deliverer that takes the line ends the routing, whatever its answer.
  calls.clear();
  imports_answer = StdoutEventOutcome::native_event_rejected;
  EXPECT_EQ(router.route(R"({"type":"probe.event"})", 7),
            StdoutEventOutcome::native_event_rejected);
  EXPECT_EQ(calls, (std::vector<std::string>{"navigation", "preview_actions", "docker_previews",
                                             "project_imports"}));
}

TEST(LineRegistry, AFeatureTypeIsRoutedAndAnyOtherIsNotItsOwn) {
  RecordingSink sink;
  Gate gate;
  StdoutEventRouter router{sink, gate};
  ASSERT_TRUE(workspace_change_events::register_lines(router.lines()));
  ASSERT_TRUE(router.lines().add_type("probe.event", [](const EventLine&) {
    return StdoutEventOutcome::not_mine;  // never passed on by the router
  }));

  EXPECT_NE(router.lines().find("workspace.change.event"), nullptr);
  EXPECT_EQ(router.lines().find("workspace.change.event "), nullptr);
  EXPECT_EQ(router.lines().find("terminal.output"), nullptr);

  EXPECT_EQ(router.route(R"({"type":"workspace.change.event","id":"c","kind":"data",)"
                         R"("projectId":"p","domains":["tasks"],"projectDeleted":false,)"
                         R"("occurredAt":"t"})",
                         1),
            StdoutEventOutcome::delivered);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://workspace-change-event");
  EXPECT_EQ(sink.events[0].second,
            R"({"id":"c","kind":"data","projectId":"p","domains":["tasks"],"entityType":null,)"
            R"("entityId":null,"projectDeleted":false,"occurredAt":"t","activity":null})");

  sink.events.clear();
  EXPECT_EQ(router.route(kOutputLine, 1), StdoutEventOutcome::ignored);  // terminal not registered
  EXPECT_EQ(router.route(R"({"type":"probe.event"})", 1), StdoutEventOutcome::ignored);
  EXPECT_TRUE(sink.events.empty());
}

TEST(LineRegistry, ATakenTypeOrSlotIsRefusedAndStopsTheFilling) {
  LineRegistry lines;
  ASSERT_TRUE(lines.add_special(SpecialDeliverer::docker_previews,
                                [](const EventLine&) { return StdoutEventOutcome::not_mine; }));
  EXPECT_EQ(
      lines.add_special(SpecialDeliverer::docker_previews,
                        [](const EventLine&) { return StdoutEventOutcome::delivered; }),
      std::unexpected(std::string(R"(special deliverer "docker_previews" is registered twice)")));

  EXPECT_EQ(lines.add_all({terminal::register_lines, terminal::register_lines,
                           deletion_confirmation_events::register_lines}),
            std::unexpected(std::string(R"(line type "terminal.output" is registered twice)")));
  EXPECT_NE(lines.find("terminal.status"), nullptr);
  EXPECT_EQ(lines.find("deletion.confirmation_requested"), nullptr);
}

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

TEST_F(Router, ImportLinesReachTheJobsAndThePage) {
  ASSERT_TRUE(project_imports::import_events::register_lines(router.lines(), jobs));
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
}  // namespace caldermoss::sidecar::stdout_events
