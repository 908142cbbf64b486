/*
 * Exercises the path from one line of sidecar output to the event the shell receives. The router
 * offers a line to the special deliverers in slot order and then to the deliverer registered for
 * its type, which validates it, emits through the sink and answers with an outcome. The tests read
 * both ends: the outcome returned and the events recorded in the sink. The Router fixture starts
 * with four features registered, while LineRegistryTest starts empty. Recorded events accumulate,
 * so a test clears them where it counts afresh.
 */
#include "sidecar/stdout_events/stdout_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "event_line_fakes.hpp"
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

// The router as the shell fills it.
class Router : public ::testing::Test, protected live_event_delivery::testing::RoutedLines {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router.lines().add_all(
        {terminal::register_lines, workspace_change_events::register_lines,
         project_creation_events::register_lines, deletion_confirmation_events::register_lines}));
  }
};

const std::string kOutputLine =
    R"({"type":"terminal.output","sessionId":"s1","sequence":7,"data":"ls","createdAt":"t"})";

// Runs each sample line through the router and compares the outcome and the names of the emitted
// events. The rows show three patterns: a valid line of a registered type is delivered with its
// own event; a line that is malformed, of an unrouted type or an invalid terminal record is
// ignored without an event; an invalid line of the workspace, project creation or deletion
// features is rejected and still emits a status event to announce the loss.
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
       R"({"type":"project.preview.docker_requested","jobRef":"123e4567-e89b-42d3-a456-)"
       R"(426614174000","projectId":"123e4567-e89b-42d3-a456-426614174000","previewId":")"
       R"(123e4567-e89b-42d3-a456-426614174000"})",
       StdoutEventOutcome::ignored,
       {}},
  };
  for (const auto& row : rows) {
    // Earlier rows leave their events in the sink; without this the name list of one row would
    // include those before it.
    sink.events.clear();
    EXPECT_EQ(route(row.line), row.outcome) << row.name;
    std::vector<std::string> names;
    for (const auto& e : sink.events)
      names.push_back(e.first);
    EXPECT_EQ(names, row.events) << row.name;
  }
}

TEST_F(Router, TerminalOutputCarriesExactlyTheRecordMembersInOrder) {
  // The input is shuffled, with an extra member and the type included; the payload must drop both
  // and restore the fixed order. The sequence is 2^64 - 1, the largest unsigned 64-bit value,
  // which would change if it passed through a signed integer or a double.
  ASSERT_EQ(route(R"({"extra":true,"createdAt":"t","data":"ls","sequence":18446744073709551615,)"
                  R"("sessionId":"s1","type":"terminal.output"})"),
            StdoutEventOutcome::delivered);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second,
            R"({"sessionId":"s1","sequence":18446744073709551615,"data":"ls","createdAt":"t"})");
}

// Creates a supervisor without starting it and plays its output task by hand: route the line
// through the configured callback, then set the health error if the outcome means a lost update.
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
    // Both rounds report the same loss; the snapshot must afterwards hold the message a single
    // time, not doubled.
    if (live_event_delivery::update_lost((*supervisor)->config().route_event(invalid, 1)))
      (*supervisor)->set_health_error_if_empty("A live Caldermoss update could not be delivered.");
  }
  EXPECT_EQ((*supervisor)->snapshot().last_error,
            std::optional<std::string>("A live Caldermoss update could not be delivered."));
  // The health error is shared but the notices are not: each round emits its own status event, so
  // two rejected lines leave two entries.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://workspace-change-status");
  EXPECT_EQ(sink.events[0].second,
            R"({"code":"native_validation_failed","message":"Caldermoss rejected an invalid live )"
            R"(workspace update."})");
  runtime->shutdown();
}

TEST(StdoutEventOutcome, OnlyALostUpdateCountsForTheSupervisor) {
  using enum StdoutEventOutcome;
  for (auto outcome : {ignored, delivered, not_mine})
    EXPECT_FALSE(live_event_delivery::update_lost(outcome)) << static_cast<int>(outcome);
  // Both ways of losing an update count: the line failed validation, or it was valid and the emit
  // failed. Leaving an outcome out of update_lost would keep its loss from reaching the
  // supervisor's health error.
  for (auto outcome :
       {workspace_change_rejected, workspace_change_undelivered, project_creation_rejected,
        project_creation_undelivered, deletion_confirmation_rejected,
        deletion_confirmation_undelivered, personalization_undelivered, native_event_rejected})
    EXPECT_TRUE(live_event_delivery::update_lost(outcome)) << static_cast<int>(outcome);
}

TEST_F(Router, FailedEmitsCountOnlyForTheLiveFamilies) {
  // The sink now fails these emits, while the status events stay deliverable, so the features can
  // still report the failure.
  sink.refuse = {"caldermoss://terminal-output", "caldermoss://workspace-change-event",
                 "caldermoss://project-creation-user-step",
                 "caldermoss://deletion-confirmation-requested"};
  // A terminal line answers delivered even though its emit was refused: losing terminal output
  // does not count as a lost update.
  EXPECT_EQ(route(kOutputLine), StdoutEventOutcome::delivered);
  sink.events.clear();
  EXPECT_EQ(route(R"({"type":"workspace.change.event","id":"c","kind":"data","projectId":"p",)"
                  R"("domains":["tasks"],"projectDeleted":false,"occurredAt":"t"})"),
            StdoutEventOutcome::workspace_change_undelivered);
  // Two entries are expected: the refused update first, then the failure notice. Its code,
  // native_emit_failed, differs from the native_validation_failed of an invalid line.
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

// A router that no feature has filled yet.
class LineRegistryTest : public ::testing::Test,
                         protected live_event_delivery::testing::RoutedLines {};

TEST_F(LineRegistryTest, SpecialDeliverersRunInTheirFixedOrderBeforeTheType) {
  std::vector<std::string> calls;
  // Captured by reference below, so changing it later alters the project_imports answer without
  // registering again.
  StdoutEventOutcome imports_answer = StdoutEventOutcome::not_mine;
  // Registered in reverse: the slot, not the registration, decides the order.
  for (auto slot : {SpecialDeliverer::personalization, SpecialDeliverer::project_imports,
                    SpecialDeliverer::docker_previews, SpecialDeliverer::preview_actions,
                    SpecialDeliverer::navigation}) {
    // The slot is captured by value because the deliverer runs after the loop variable is gone.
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
  // With project_imports now claiming the line, neither personalization nor the probe.event
  // deliverer may run, and the claimed outcome comes back as it is even though it is a rejection.
  imports_answer = StdoutEventOutcome::native_event_rejected;
  EXPECT_EQ(router.route(R"({"type":"probe.event"})", 7),
            StdoutEventOutcome::native_event_rejected);
  EXPECT_EQ(calls, (std::vector<std::string>{"navigation", "preview_actions", "docker_previews",
                                             "project_imports"}));
}

TEST_F(LineRegistryTest, AFeatureTypeIsRoutedAndAnyOtherIsNotItsOwn) {
  ASSERT_TRUE(workspace_change_events::register_lines(router.lines()));
  ASSERT_TRUE(router.lines().add_type("probe.event", [](const EventLine&) {
    return StdoutEventOutcome::not_mine;  // never passed on by the router
  }));

  EXPECT_NE(router.lines().find("workspace.change.event"), nullptr);
  // Lookup is by exact text: one trailing space makes it another type.
  EXPECT_EQ(router.lines().find("workspace.change.event "), nullptr);
  EXPECT_EQ(router.lines().find("terminal.output"), nullptr);

  EXPECT_EQ(router.route(R"({"type":"workspace.change.event","id":"c","kind":"data",)"
                         R"("projectId":"p","domains":["tasks"],"projectDeleted":false,)"
                         R"("occurredAt":"t"})",
                         1),
            StdoutEventOutcome::delivered);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://workspace-change-event");
  // Optional members missing from the input are written as null (entityType, entityId, activity),
  // and the type member is left out, so the receiver sees the same shape whether or not they were
  // sent.
  EXPECT_EQ(sink.events[0].second,
            R"({"id":"c","kind":"data","projectId":"p","domains":["tasks"],"entityType":null,)"
            R"("entityId":null,"projectDeleted":false,"occurredAt":"t","activity":null})");

  sink.events.clear();
  EXPECT_EQ(router.route(kOutputLine, 1), StdoutEventOutcome::ignored);  // terminal not registered
  // The registered deliverer runs and declines, and the router turns its not_mine into ignored,
  // the same answer as for an unregistered type.
  EXPECT_EQ(router.route(R"({"type":"probe.event"})", 1), StdoutEventOutcome::ignored);
  EXPECT_TRUE(sink.events.empty());
}

// The router's look at the type loses no line that its own reader could take: a line nests up to
// the deepest any type allows before its type stops counting. Deeper input ends cleanly.
TEST_F(LineRegistryTest, ADeepLineStillReachesTheDelivererOfItsType) {
  std::vector<std::size_t> seen;
  ASSERT_TRUE(router.lines().add_type("probe.event", [&](const EventLine& line) {
    seen.push_back(line.text.size());
    return StdoutEventOutcome::delivered;
  }));
  // `levels` of nesting, the line's own object the first.
  const auto nested = [](std::size_t levels) {
    // The object counts as the first level, hence levels - 1 brackets: for 3 levels the line is
    // {"type":"probe.event","v":[[]]}.
    return R"({"type":"probe.event","v":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  for (std::size_t levels : {std::size_t{100}, live_event_delivery::kRoutedLineMaxDepth})
    EXPECT_EQ(router.route(nested(levels), 1), StdoutEventOutcome::delivered) << levels;
  // One level past the limit flips the result, which pins the limit as inclusive.
  EXPECT_EQ(router.route(nested(live_event_delivery::kRoutedLineMaxDepth + 1), 1),
            StdoutEventOutcome::ignored);
  // Deep enough that an unbounded recursive parser could exhaust the stack; here it must end as an
  // ordinary ignored line.
  EXPECT_EQ(router.route(nested(200000), 1), StdoutEventOutcome::ignored);
  // The two accepted depths and nothing else: the over-deep lines did not reach the deliverer.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LineRegistry, ATakenTypeOrSlotIsRefusedAndStopsTheFilling) {
  LineRegistry lines;
  ASSERT_TRUE(lines.add_special(SpecialDeliverer::docker_previews,
                                [](const EventLine&) { return StdoutEventOutcome::not_mine; }));
  EXPECT_EQ(
      lines.add_special(SpecialDeliverer::docker_previews,
                        [](const EventLine&) { return StdoutEventOutcome::delivered; }),
      std::unexpected(std::string(R"(special deliverer "docker_previews" is registered twice)")));

  // Filling runs in order and stops at the first error. The first terminal registration succeeds,
  // the repeat fails on terminal.output, and the deletion feature is not reached.
  EXPECT_EQ(lines.add_all({terminal::register_lines, terminal::register_lines,
                           deletion_confirmation_events::register_lines}),
            std::unexpected(std::string(R"(line type "terminal.output" is registered twice)")));
  // What was registered before the failure stays in place; there is no rollback, so a registry
  // whose add_all failed can be partly filled.
  EXPECT_NE(lines.find("terminal.status"), nullptr);
  EXPECT_EQ(lines.find("deletion.confirmation_requested"), nullptr);
}

}  // namespace
}  // namespace caldermoss::sidecar::stdout_events
