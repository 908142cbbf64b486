// The runtime's way from a successful run to ready: the promotion of the agent service, the health
// proof of a new activation and its deadline, and the use lease that exit settles.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "async_runtime/clock.hpp"
#include "manager_fixture.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::runtime::manager {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = RuntimeSetupStatusKind;

// The two identities differ in the second value alone, 100 against 200, so a check that compared
// only the first would take them for the same directory.
const DirectoryIdentity kActive{7, 100, std::nullopt};
const DirectoryIdentity kOther{7, 200, std::nullopt};

// The previous key decides how a run becomes ready: with one the activation waits for a health
// proof, without one the promotion is enough.
update_runtime::RuntimeActivation activation_of(std::string key, std::optional<std::string> prev) {
  update_runtime::RuntimeActivation activation;
  activation.active_key = std::move(key);
  activation.previous_key = std::move(prev);
  return activation;
}

class LifecycleTest : public ManagerFixture {
 protected:
  // The hooks are set in the constructor because the base fixture creates the manager on the first
  // manager() call. A test that needs other settings has to change configure before that call;
  // later changes do not reach the manager.
  LifecycleTest() {
    configure = [this](ManagerConfig& config) {
      config.clock = &clock;
      config.begin_use = [this](const InstalledRuntime& done, std::stop_token,
                                async_runtime::TimePoint)
          -> std::expected<std::optional<RuntimeUseLease>, RuntimeSetupError> {
        std::lock_guard lock(use_mutex);
        if (begin_use_error)
          return std::unexpected(*begin_use_error);
        RuntimeUseLease lease;
        lease.receipt.key = done.bundle_version;
        // An installer that gives no identity, such as the one from script_held, gets a default
        // directory in its receipt.
        lease.receipt.directory = done.identity.value_or(DirectoryIdentity{});
        lease.receipt.owner = runtime_ownership::ActiveOwner{"token"};
        return lease;
      };
      // Keeps settled uses in the order of the calls, so tests can compare both how many there
      // were and which came first.
      config.finish_use = [this](
                              const RuntimeUseLease& lease, bool awaiting_exit, std::uint32_t pid,
                              async_runtime::TimePoint) -> std::expected<void, RuntimeSetupError> {
        std::lock_guard lock(use_mutex);
        finished.push_back({lease.receipt.key, awaiting_exit, pid});
        return {};
      };
    };
  }

  // Runs one setup that installs `version` on `on` with `activation`, and waits for its end.
  void run(std::string version, std::optional<update_runtime::RuntimeActivation> activation,
           SetupMode mode = SetupMode::startup, DirectoryIdentity on = kActive) {
    // The lambda copies its values, because the installer may still be running if an assertion
    // below returns from this function early.
    script([version, activation, on](RuntimeSetupManager&, SetupMode,
                                     std::stop_token) -> SetupOutcome {
      InstalledRuntime done = installed(version);
      done.activation = activation;
      done.identity = on;
      return done;
    });
    // Taken before begin(), since the run may send its first event before begin() returns;
    // counting later could wait for an event that never comes.
    const std::size_t before = events.size();
    ASSERT_TRUE(manager().begin(mode));
    // Two events are expected from each run, also from one that ends as failed. A fatal assertion
    // leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(events.wait_for(before + 2));
  }

  // A run whose activation must be proved, with the agent service of generation 7 on it.
  void run_awaiting_proof() {
    ASSERT_NO_FATAL_FAILURE(run("2.0.0", activation_of("2.0.0-b2", "1.0.0-b1")));
    manager().register_runtime_owner(7, kActive);
  }

  // A failed promotion, then a retry that installs "1.0.0" on kActive.
  void rerun() {
    // Works only while the status is finalizing: a runtime that is ready or already failed refuses
    // the failure, and this assertion stops the test.
    ASSERT_TRUE(manager().fail_sidecar_promotion(SidecarFailureCode::unexpected_exit));
    ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt, SetupMode::retry));
  }

  // Reads the status in the form that the events and the state file carry, so the tests also pin
  // the field names and code strings.
  json::Value status() { return contracts::to_json(manager().snapshot()); }

  struct Finished {
    std::string key;
    bool awaiting_exit;
    std::uint32_t pid;
    bool operator==(const Finished&) const = default;
  };

  // Time moves only when a test advances it. Tests wait for a sleeping task to show up among the
  // waiters before they advance, so that its deadline is counted from the intended moment.
  async_runtime::ManualClock clock;
  std::mutex use_mutex;
  // When set, the next run cannot begin its use and ends with this error.
  std::optional<RuntimeSetupError> begin_use_error;
  std::vector<Finished> finished;
};

TEST_F(LifecycleTest, AFreshRuntimeIsReadyOnPromotionWithoutAHealthWindow) {
  // No predecessor to retire: the activation has nothing left to prove.
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", activation_of("1.0.0-b1", std::nullopt)));
  EXPECT_EQ(status()["status"], "finalizing");
  EXPECT_EQ(clock.waiters(), 0u) << "no deadline task";
  const auto launch = manager().sidecar_launch();
  EXPECT_TRUE(launch.ready);
  EXPECT_EQ(launch.identity, kActive);

  EXPECT_TRUE(manager().complete_sidecar_promotion());
  EXPECT_EQ(status()["status"], "ready");
  EXPECT_EQ(status()["progress"], 1.0);
}

TEST_F(LifecycleTest, WithoutAProofTheHealthWindowFailsTheStatusAfter600Seconds) {
  ASSERT_NO_FATAL_FAILURE(run_awaiting_proof());
  // The refused promotion also leaves the status at finalizing, so the health window goes on.
  EXPECT_FALSE(manager().complete_sidecar_promotion()) << "only the proof makes it ready";
  clock.wait_for_waiters(1);
  const std::size_t before = events.size();

  // 599 of the 600 seconds: one second short of the deadline there must be neither a new status
  // nor an event. The single second added below reaches it.
  clock.advance(599s);
  clock.wait_for_waiters(1);
  EXPECT_EQ(status()["status"], "finalizing");
  EXPECT_EQ(events.size(), before);

  clock.advance(1s);
  ASSERT_TRUE(events.wait_for(before + 1));
  const auto failed = status();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["errorCode"], "RUNTIME_UPDATE_HEALTH_TIMED_OUT");
  EXPECT_EQ(failed["canRetry"], true);
  EXPECT_EQ(last_event(), failed);
  EXPECT_EQ(json::Value::parse(test_support::read_file(state_file())), failed);
  EXPECT_FALSE(manager().sidecar_launch().ready);

  // A proof arriving after the window is refused without asking the supervisor.
  bool asked = false;
  // The callback stands for the supervisor's answer; the flag shows whether the manager got as far
  // as asking.
  EXPECT_FALSE(manager().accept_runtime_health(7, "2.0.0-b2", [&] {
    asked = true;
    return std::optional<bool>(true);
  }));
  EXPECT_FALSE(asked);
}

TEST_F(LifecycleTest, AHealthProofIsRefusedUnlessItIsForTheLaunchOnTheActiveRuntime) {
  ASSERT_NO_FATAL_FAILURE(run_awaiting_proof());
  // Generation 8 takes the place of 7, which makes 7 the older generation in the first case.
  manager().register_runtime_owner(8, kActive);
  struct Case {
    const char* name;
    std::uint64_t generation;
    const char* key;
    std::optional<bool> claim;
  };
  // Each case breaks one condition and keeps the others right. No answer from the supervisor
  // leaves the status at finalizing, while an answer of false fails it, as the storage test below
  // shows.
  const Case cases[] = {
      {"an older generation", 7, "2.0.0-b2", true},
      {"another runtime key", 8, "1.0.0-b1", true},
      {"the supervisor does not claim", 8, "2.0.0-b2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(manager().accept_runtime_health(c.generation, c.key, [&] { return c.claim; }))
        << c.name;
    EXPECT_EQ(status()["status"], "finalizing") << c.name;
  }
  // The launch registered on another directory: the active runtime is not the one proved.
  manager().register_runtime_owner(9, kOther);
  // Generation, key and supervisor's answer are all right this time, so only the directory can be
  // the reason for the refusal.
  EXPECT_FALSE(manager().accept_runtime_health(9, "2.0.0-b2", [] { return true; }));
}

TEST_F(LifecycleTest, AnAcceptedProofMakesTheRuntimeReadyAndItsHousekeepingCanBeDeferred) {
  ASSERT_NO_FATAL_FAILURE(run_awaiting_proof());
  clock.advance(10s);
  const auto claim = manager().accept_runtime_health(7, "2.0.0-b2", [] { return true; });
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->activation.active_key, "2.0.0-b2");
  EXPECT_EQ(claim->identity, kActive);
  // The deadline counts from the start of the window, not from the proof. With a start at 0 s the
  // clock now reads 10 s, and 10 - 10 + 600 gives 600 s.
  EXPECT_EQ(claim->deadline, clock.now() - 10s + kHealthWindow);
  EXPECT_EQ(claim->status.status, Kind::ready);
  EXPECT_EQ(status()["status"], "ready");
  EXPECT_EQ(status()["progress"], 1.0);

  // The claim is made once: a second proof finds the runtime no longer finalizing.
  EXPECT_FALSE(manager().accept_runtime_health(7, "2.0.0-b2", [] { return true; }));
  EXPECT_FALSE(manager().has_deferred_housekeeping());
  // A failure reported for a generation other than the proved one is not kept, so nothing is
  // deferred for it.
  EXPECT_FALSE(manager().record_housekeeping_failure(8));
  EXPECT_TRUE(manager().record_housekeeping_failure(7));
  EXPECT_TRUE(manager().has_deferred_housekeeping());

  // The window's end no longer touches the status.
  clock.advance(kHealthWindow);
  EXPECT_EQ(status()["status"], "ready");
}

TEST_F(LifecycleTest, StorageNotConfirmedFailsTheProofAndStopsHandingOutTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(run_awaiting_proof());
  // False is a definite answer that the storage is not confirmed, and it ends the wait at once
  // instead of leaving it to the deadline.
  EXPECT_FALSE(manager().accept_runtime_health(7, "2.0.0-b2", [] { return false; }));
  EXPECT_EQ(status()["status"], "failed");
  EXPECT_EQ(status()["errorCode"], "RUNTIME_STORAGE_HEALTH_UNCONFIRMED");
  EXPECT_EQ(status()["canRetry"], true);
  EXPECT_FALSE(manager().sidecar_launch().ready);
}

TEST_F(LifecycleTest, ARetryIsNotFailedByTheDeadlineOfTheRunBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(run_awaiting_proof());
  ASSERT_TRUE(manager().fail_sidecar_promotion(SidecarFailureCode::startup_failed));
  clock.advance(300s);
  ASSERT_NO_FATAL_FAILURE(run("2.0.0", activation_of("2.0.0-b2", "1.0.0-b1"), SetupMode::retry));
  // Both deadline tasks have to be asleep before the clock moves: the first run's ends at 600 s,
  // the retry's at 300 + 600 = 900 s. The next advance reaches 600 s, which only the first may
  // notice.
  clock.wait_for_waiters(2);
  clock.advance(300s);  // the first run's deadline passes, the retry's has 300 s left
  clock.wait_for_waiters(1);
  EXPECT_EQ(status()["status"], "finalizing");
  EXPECT_EQ(status()["errorCode"], nullptr);
}

TEST_F(LifecycleTest, AFailedPromotionShowsTheAgentServicesCode) {
  const std::pair<SidecarFailureCode, const char*> cases[] = {
      {SidecarFailureCode::storage_writer_in_use, "RUNTIME_SIDECAR_STORAGE_WRITER_IN_USE"},
      {SidecarFailureCode::startup_failed, "RUNTIME_SIDECAR_STARTUP_FAILED"},
      {SidecarFailureCode::launch_failed, "RUNTIME_SIDECAR_LAUNCH_FAILED"},
      {SidecarFailureCode::unexpected_exit, "RUNTIME_SIDECAR_UNEXPECTED_EXIT"},
      {SidecarFailureCode::process_limit, "RUNTIME_SIDECAR_PROCESS_LIMIT"},
  };
  for (const auto& [code, text] : cases) {
    // Retry serves every pass: the first finds a manager that has not run yet, the later ones a
    // failed status.
    ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt, SetupMode::retry));
    EXPECT_TRUE(manager().fail_sidecar_promotion(code)) << text;
    EXPECT_EQ(status()["status"], "failed") << text;
    EXPECT_EQ(status()["errorCode"], text);
    EXPECT_EQ(status()["canRetry"], true) << text;
    EXPECT_FALSE(manager().sidecar_launch().ready) << text;
    EXPECT_FALSE(manager().fail_sidecar_promotion(code)) << "applied once: " << text;
  }
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt, SetupMode::retry));
  ASSERT_TRUE(manager().complete_sidecar_promotion());
  // Once the runtime is ready a late failure of the agent service is refused and the status stays.
  EXPECT_FALSE(manager().fail_sidecar_promotion(SidecarFailureCode::unexpected_exit));
  EXPECT_EQ(status()["status"], "ready");
}

TEST_F(LifecycleTest, OnlyTheFirstAgentServiceOnTheRuntimeSettlesItsUse) {
  Hold hold;
  script_held(hold);
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(hold.reached());
  EXPECT_FALSE(manager().launched_runtime_outdated(1)) << "nothing to move onto mid-run";
  hold.release();
  ASSERT_TRUE(events.wait_for(2));
  // This run gave no identity: there is no directory to run on.
  EXPECT_FALSE(manager().launched_runtime_outdated(1));

  // Unlike the held run, this one gives the directory kActive, so there is now something a launch
  // can be compared with.
  ASSERT_NO_FATAL_FAILURE(rerun());
  EXPECT_TRUE(manager().launched_runtime_outdated(1)) << "no launch registered yet";
  manager().register_runtime_owner(1, kActive);
  EXPECT_FALSE(manager().launched_runtime_outdated(1));
  EXPECT_TRUE(manager().launched_runtime_outdated(2));
  EXPECT_TRUE(manager().can_settle_runtime_use(1));
  EXPECT_FALSE(manager().can_settle_runtime_use(2));

  // Three exits are reported and one counts: generation 2 does not hold the use, generation 1
  // settles it, and the repeated exit of 1 finds nothing left to settle.
  manager().record_runtime_shutdown(2, false, 0, clock.now());
  manager().record_runtime_shutdown(1, true, 4242, clock.now());
  manager().record_runtime_shutdown(1, false, 0, clock.now());
  EXPECT_EQ(finished, (std::vector<Finished>{{"1.0.0", true, 4242}})) << "settled once";
  EXPECT_FALSE(manager().can_settle_runtime_use(1));

  // A second generation on the same runtime shares the use: nobody may settle it.
  ASSERT_NO_FATAL_FAILURE(rerun());
  manager().register_runtime_owner(3, kActive);
  manager().register_runtime_owner(4, kActive);
  EXPECT_FALSE(manager().can_settle_runtime_use(3));
  EXPECT_FALSE(manager().can_settle_runtime_use(4));

  // A launch on another directory gives up the lease too.
  ASSERT_NO_FATAL_FAILURE(rerun());
  manager().register_runtime_owner(5, kOther);
  EXPECT_TRUE(manager().launched_runtime_outdated(5));
  // A later launch on the right directory does not bring back the lease that the launch on kOther
  // gave up.
  manager().register_runtime_owner(6, kActive);
  EXPECT_FALSE(manager().can_settle_runtime_use(6));
}

// An agent service that exits asking for a repair ends its use in order: the exit closes it with
// the use of the repaired runtime, or the repair does when it keeps the same directory.
TEST_F(LifecycleTest, AUseEndedForARepairIsClosedByTheNextOrderlyExit) {
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt));
  manager().register_runtime_owner(1, kActive);
  manager().record_repair_exit(2);
  EXPECT_TRUE(manager().can_settle_runtime_use(1)) << "another generation's exit changes nothing";
  manager().record_repair_exit(1);
  // The use is no longer generation 1's to settle, yet it is not closed either: nothing has
  // reached finish_use so far.
  EXPECT_FALSE(manager().can_settle_runtime_use(1));

  // The repair installs a fresh copy in another directory.
  manager().prepare_repair();
  ASSERT_NO_FATAL_FAILURE(run("1.0.1", std::nullopt, SetupMode::repair, kOther));
  EXPECT_TRUE(finished.empty());
  manager().register_runtime_owner(2, kOther);
  manager().record_runtime_shutdown(2, false, 0, clock.now());
  // The exit settles the use of the running version first and then the ended one from before the
  // repair, both as orderly exits without a pid.
  EXPECT_EQ(finished, (std::vector<Finished>{{"1.0.1", false, 0}, {"1.0.0", false, 0}}));

  // A repair that keeps the directory closes the ended use before it records its own.
  finished.clear();
  manager().prepare_repair();
  ASSERT_NO_FATAL_FAILURE(run("1.0.2", std::nullopt, SetupMode::repair));
  manager().register_runtime_owner(3, kActive);
  // Ends the use of 1.0.2 on kActive. The repair that follows installs on the same directory, so
  // it has to close this use itself instead of leaving it to an exit.
  manager().record_repair_exit(3);
  manager().prepare_repair();
  ASSERT_NO_FATAL_FAILURE(run("1.0.2", std::nullopt, SetupMode::repair));
  EXPECT_EQ(finished, (std::vector<Finished>{{"1.0.2", false, 0}}));
  manager().register_runtime_owner(4, kActive);
  manager().record_runtime_shutdown(4, false, 0, clock.now());
  // Both entries look alike but come from two uses: the repair closed the first, the exit of
  // generation 4 the second.
  EXPECT_EQ(finished, (std::vector<Finished>{{"1.0.2", false, 0}, {"1.0.2", false, 0}}));
}

TEST_F(LifecycleTest, AUseThatCannotBeRecordedFailsTheRun) {
  // Has no effect on a run that has already begun its use, so it is set before the run starts.
  begin_use_error = error::codes::use_receipt_invalid;
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt));
  EXPECT_EQ(status()["status"], "failed");
  EXPECT_EQ(status()["errorCode"], "RUNTIME_USE_RECEIPT_INVALID");
  EXPECT_FALSE(manager().sidecar_launch().ready);
}

TEST_F(LifecycleTest, AnOlderVersionWaitingToRetireMakesTheRunAwaitAProof) {
  std::optional<std::expected<std::optional<update_runtime::RuntimeActivation>, RuntimeSetupError>>
      answer;
  // A copy is needed: a hook that called configure itself would call the new function again
  // without end.
  const auto base = configure;
  configure = [&](ManagerConfig& config) {
    base(config);
    // The answer is read anew in each run, so the test can change it between runs without making
    // another manager.
    config.embedded_activation = [&](const InstalledRuntime&, std::stop_token,
                                     async_runtime::TimePoint) { return *answer; };
  };
  answer = activation_of("1.0.0-b1", "0.9.0-b0");
  // The installer reports no activation, so the older version can only come from the hook above.
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt));
  EXPECT_FALSE(manager().complete_sidecar_promotion()) << "the proof is awaited";
  clock.wait_for_waiters(1);  // the health window runs

  answer = std::unexpected(error::codes::health_unconfirmed);
  ASSERT_TRUE(manager().fail_sidecar_promotion(SidecarFailureCode::startup_failed));
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt, SetupMode::retry));
  EXPECT_EQ(status()["errorCode"], "RUNTIME_HEALTH_UNCONFIRMED");
}

TEST_F(LifecycleTest, APageSinkThatThrowsLeavesTheRunToFinish) {
  const auto base = configure;
  configure = [&](ManagerConfig& config) {
    base(config);
    // This replaces the recorder, so no event arrives there and the test cannot wait with
    // events.wait_for().
    config.emit = [](std::string_view, const json::Value&) { throw std::runtime_error("gone"); };
  };
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  // The deadline uses the real steady clock, because the manual one stands still and would never
  // end the wait.
  ASSERT_TRUE(manager().wait_for_initial_setup(
      async_runtime::Deadline::after(async_runtime::steady_clock(), kWait)));
  EXPECT_EQ(manager().snapshot().status, Kind::finalizing);
  EXPECT_TRUE(manager().complete_sidecar_promotion());
  EXPECT_EQ(manager().snapshot().status, Kind::ready);
  EXPECT_EQ(json::Value::parse(test_support::read_file(state_file()))["status"], "ready");
}

TEST_F(LifecycleTest, ARepairStartsARunEvenOnAReadyRuntime) {
  ASSERT_NO_FATAL_FAILURE(run("1.0.0", std::nullopt));
  ASSERT_TRUE(manager().complete_sidecar_promotion());
  // A ready runtime refuses a plain begin() even for a repair; prepare_repair() has to come first.
  EXPECT_FALSE(manager().begin(SetupMode::repair));

  Hold hold;
  script_held(hold);
  manager().prepare_repair();
  EXPECT_FALSE(manager().sidecar_launch().launch) << "no launch may use the old runtime";
  // The guard is taken from the gate after prepare_repair() and moved into begin_registered(),
  // which starts the run in its place.
  auto guard = manager().repair_gate()->enter();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(manager().begin_registered(SetupMode::repair, std::move(*guard)));
  ASSERT_TRUE(hold.reached());
  // The installer is parked, so this is the status during the repair: the earlier ready has been
  // taken back.
  EXPECT_EQ(status()["status"], "not_initialized");
  hold.release();
  // The fixture notes the mode before it calls the script, and reached() has shown the script
  // running, so the entry is there without waiting for the run to end.
  EXPECT_EQ(modes().back(), SetupMode::repair);
}

}  // namespace
}  // namespace caldermoss::runtime::manager
