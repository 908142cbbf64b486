/*
 * Runs the setup commands against a manager whose runs follow a script set by each test, first by
 * direct calls and then through their bindings on a built application. A Hold parks the run's
 * thread inside the script, so a command can be issued at a known point and its reply checked
 * before the run moves on. The tests then wait for a number of status events, which also shows
 * that a refused or idle command sent none. Replies, events and the modes passed to the script are
 * compared to show which calls really started a run.
 */
#include "runtime/commands/commands.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>

#include "../manager/manager_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "runtime/commands/bindings.hpp"

namespace caldermoss::runtime::commands {
namespace {

using namespace manager::testing;
using manager::RuntimeSetupManager;
using manager::SetupMode;
using manager::SetupOutcome;
using Kind = manager::RuntimeSetupStatusKind;

// Retry and repair give this same text for a running, finalizing or closed setup, so the tests
// compare the whole message.
const std::string kRefused = "Runtime setup is already running or complete.";

class RuntimeSetupCommands : public ManagerFixture {};

// Cancelling only raises a request: the run goes on until its script looks at the stop token and
// returns the cancelled code.
TEST_F(RuntimeSetupCommands, CancelDuringExtractionEndsTheRunAsCancelled) {
  Hold hold;
  script([&](RuntimeSetupManager& m, SetupMode, std::stop_token cancel) -> SetupOutcome {
    m.transition(Kind::extracting, 0.05, std::nullopt, "2.0.0");
    hold.wait();
    // Read after the hold, so the cancel issued while the run was parked is already visible here.
    // Without it the script would report an installed runtime.
    if (cancel.stop_requested())
      return std::unexpected(error::codes::setup_cancelled);
    return installed("2.0.0");
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(hold.reached());

  const auto reply = cancel_runtime_setup(manager());
  // The run is still parked, so the reply shows the phase in which the cancel arrived, not its
  // result.
  EXPECT_EQ(reply["status"], "extracting");
  EXPECT_EQ(reply["canCancel"], true);
  EXPECT_TRUE(manager().cancel_requested());

  hold.release();
  // The three events are the admission, the move to extracting and the cancelled end. The hold has
  // to be released first, or the third would not come.
  ASSERT_TRUE(events.wait_for(3));
  const auto after = get_runtime_setup_status(manager());
  EXPECT_EQ(after, last_event());
  EXPECT_EQ(after["status"], "not_initialized");
  EXPECT_EQ(after["errorCode"], "RUNTIME_SETUP_CANCELLED");
  EXPECT_EQ(after["canRetry"], true);
  EXPECT_EQ(after["canCancel"], false);
}

// A refused cancel must leave no request behind, as a stop flag left set could end a later run.
TEST_F(RuntimeSetupCommands, CancelWithoutACancellablePhaseChangesNothing) {
  // Before any run, and once the runtime is finalizing.
  EXPECT_EQ(cancel_runtime_setup(manager()), contracts::to_json(manager::RuntimeSetupStatus{}));
  EXPECT_FALSE(manager().cancel_requested());

  ASSERT_TRUE(manager().begin(SetupMode::startup));
  // Two events are the admission and the move to finalizing.
  ASSERT_TRUE(events.wait_for(2));
  const auto before = get_runtime_setup_status(manager());
  ASSERT_EQ(before["status"], "finalizing");
  EXPECT_EQ(cancel_runtime_setup(manager()), before);
  EXPECT_FALSE(manager().cancel_requested());
  EXPECT_EQ(events.size(), 2u);
}

// Checks the refusal on both sides of the run's end: first while the script is parked, then when
// the run has succeeded and stands at finalizing.
TEST_F(RuntimeSetupCommands, RetryAndRepairAreRefusedWhileRunningOrFinalizing) {
  Hold hold;
  script_held(hold);
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(hold.reached());
  EXPECT_EQ(retry_runtime_setup(manager()), std::unexpected(kRefused));
  EXPECT_EQ(repair_runtime_setup(manager()), std::unexpected(kRefused));
  // Only the admission event exists, so neither refusal announced a run.
  EXPECT_EQ(events.size(), 1u);

  hold.release();
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_EQ(last_event()["status"], "finalizing");
  EXPECT_EQ(retry_runtime_setup(manager()), std::unexpected(kRefused));
  EXPECT_EQ(repair_runtime_setup(manager()), std::unexpected(kRefused));
  EXPECT_EQ(events.size(), 2u);
  // One recorded mode means the script ran once, for the startup run alone.
  EXPECT_EQ(modes(), std::vector<SetupMode>{SetupMode::startup});
  // The refused calls left the finished run's runtime handed out.
  EXPECT_TRUE(manager().sidecar_launch().ready);
}

// No run was begun here, so it is the closed gate alone that refuses the retry, before any event
// is sent.
TEST_F(RuntimeSetupCommands, RefusedAlsoWhenTheGateIsClosed) {
  ASSERT_TRUE(manager().setup_gate()->close());
  EXPECT_EQ(retry_runtime_setup(manager()), std::unexpected(kRefused));
  EXPECT_EQ(events.size(), 0u);
}

// The first run fails with the integrity code, which leaves the manager in repair_required, a
// state from which a repair is admitted.
TEST_F(RuntimeSetupCommands, RepairAfterRepairRequiredStartsARepairRun) {
  script([](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    return std::unexpected(error::codes::active_integrity_failed);
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_EQ(last_event()["status"], "repair_required");

  Hold hold;
  // The new script has to be in place before the repair is requested, because the admitted run
  // starts at once on it.
  script_held(hold);
  auto reply = repair_runtime_setup(manager());
  ASSERT_TRUE(reply) << reply.error();
  // The reply is the new run's first status: the error and the repair offer of the failed run are
  // already cleared.
  EXPECT_EQ((*reply)["status"], "not_initialized");
  EXPECT_EQ((*reply)["errorCode"], nullptr);
  EXPECT_EQ((*reply)["canCancel"], false);
  EXPECT_EQ((*reply)["canRetry"], false);
  EXPECT_EQ((*reply)["canRepair"], false);
  ASSERT_TRUE(hold.reached());
  hold.release();
  // Events add up over both runs: two from the failed startup and two from the repair.
  ASSERT_TRUE(events.wait_for(4));
  EXPECT_EQ(modes(), (std::vector<SetupMode>{SetupMode::startup, SetupMode::repair}));
}

// Two retries issued together: one run, one refusal. Repeated on fresh managers so the two
// calls meet at different points of the admission.
TEST_F(RuntimeSetupCommands, ConcurrentRetriesStartExactlyOneRun) {
  // One hold serves all rounds and is released only after the last. If a run could fail early, the
  // slower retry of its round might find a retryable status and be admitted too.
  Hold hold;
  script([&](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    hold.wait();
    return std::unexpected(error::codes::io_failed);
  });
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto m = make(dir.path());
    // Both threads wait here until the other arrives, so the two retries are issued as close
    // together as possible.
    std::barrier start(2);
    std::expected<json::Value, std::string> replies[2];
    {
      // The threads are joined at the end of this inner scope, so both replies are written before
      // they are read. Each thread writes only its own slot.
      std::jthread first([&] {
        start.arrive_and_wait();
        replies[0] = retry_runtime_setup(*m);
      });
      std::jthread second([&] {
        start.arrive_and_wait();
        replies[1] = retry_runtime_setup(*m);
      });
    }
    const int admitted = (replies[0] ? 1 : 0) + (replies[1] ? 1 : 0);
    ASSERT_EQ(admitted, 1);
    const auto& refused = replies[0] ? replies[1] : replies[0];
    EXPECT_EQ(refused.error(), kRefused);
    EXPECT_EQ((replies[0] ? *replies[0] : *replies[1])["status"], "not_initialized");
  }
  // Each round's one run ends: its admission event and its failure.
  hold.release();
  // With 25 rounds this waits for 50 events.
  ASSERT_TRUE(events.wait_for(2 * kRounds));
  EXPECT_EQ(modes().size(), static_cast<std::size_t>(kRounds));
}

// The commands as the page reaches them: through their bindings, on an application that
// manages the manager.
class BoundRuntimeSetupCommands : public ManagerFixture {
 protected:
  // The application is built on the first call and reused afterwards, so the managed flag matters
  // only on a test's first call. Reuse lets successive commands in a test act on the same manager.
  command_binding::Reply call(std::string_view command, bool managed = true) {
    if (!app) {
      auto context = generated_context::create_context();
      EXPECT_TRUE(context.has_value());
      platform::Builder builder;
      if (managed)
        builder.manage(make(dir.path()));
      auto built = builder.build(std::move(*context));
      EXPECT_TRUE(built.has_value());
      app.emplace(std::move(*built));
    }
    return test_support::call_bound(*app, bindings(), command, nlohmann::ordered_json::object());
  }

  std::optional<platform::App> app;
};

TEST_F(BoundRuntimeSetupCommands, EachCommandRepliesWithTheStatusOrTheRefusal) {
  Hold hold;
  script_held(hold);
  const auto initial = call("get_runtime_setup_status");
  ASSERT_TRUE(initial) << initial.error();
  EXPECT_EQ(*initial, contracts::to_json(manager::RuntimeSetupStatus{}));

  // A retry is admitted on a fresh manager, with no failed run before it.
  const auto started = call("retry_runtime_setup");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["status"], "not_initialized");
  ASSERT_TRUE(hold.reached());
  const auto refused = call("repair_runtime_setup");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
  // The parked run has not left its first status, which is not cancellable, so the command
  // succeeds but changes nothing.
  const auto cancelled = call("cancel_runtime_setup");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["canCancel"], false);

  hold.release();
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(modes(), std::vector<SetupMode>{SetupMode::retry});
}

// With no manager registered the command cannot run, so the error comes from the binding layer.
// Only the word manager is looked for in it, not an exact text.
TEST_F(BoundRuntimeSetupCommands, MissingManagerIsTheFrameworksFailure) {
  const auto reply = call("get_runtime_setup_status", false);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().dump().find("manager"), std::string::npos) << reply.error();
}

}  // namespace
}  // namespace caldermoss::runtime::commands
