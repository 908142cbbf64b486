/*
 * Runs the setup manager against scripted installers and checks what its snapshot, events and
 * state file then show. A test scripts the installer and calls begin; a worker runs the installer,
 * which reports through transition, update_disk and progress, and the value or error it returns
 * decides the closing status. An admitted begin, a report and the end of a run add one event
 * apiece, so tests wait for an exact count before reading what the worker produced. A Hold parks
 * the installer so that the manager can be examined mid-run. Once a run has handed out a runtime,
 * complete_sidecar_promotion is the step that makes it ready.
 */
#include "runtime/manager/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "manager_fixture.hpp"
#include "test_support/process_limit.hpp"

namespace caldermoss::runtime::manager {
namespace {

using namespace testing;
using Kind = RuntimeSetupStatusKind;
using test_support::read_file;

json::Value file_json(const std::filesystem::path& path) {
  return json::Value::parse(read_file(path));
}

class RuntimeSetupManagerTest : public ManagerFixture {};

TEST_F(RuntimeSetupManagerTest, SuccessfulRunPublishesEachPhaseAndHandsOutTheRuntime) {
  Hold hold;
  script([&](RuntimeSetupManager& m, SetupMode, std::stop_token) -> SetupOutcome {
    m.transition(Kind::verifying, 0.0, std::nullopt, std::nullopt);
    // A disk report keeps the current phase, which is why "verifying" appears twice in the event
    // list below. The later progress(0.5) repeats "extracting" in the same way.
    m.update_disk(500, 9000, "2.0.0");
    m.transition(Kind::extracting, 0.05, std::nullopt, "2.0.0");
    m.progress(0.5);
    hold.wait();
    // The installer reports 0.98 here, yet the record ends at 0.99: once the installed result
    // comes back, the manager publishes a closing status of its own, still in the finalizing
    // phase.
    m.transition(Kind::finalizing, 0.98, "2.0.0", std::nullopt);
    return installed("2.0.0");
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  // The worker is now parked just after progress(0.5), so the checks below cannot race with a
  // later phase change.
  ASSERT_TRUE(hold.reached());

  // Mid-run nothing is handed out and nothing is idle.
  EXPECT_FALSE(manager().sidecar_launch().ready);
  EXPECT_FALSE(manager().sidecar_launch().launch);
  EXPECT_FALSE(manager().update_idle());
  EXPECT_EQ(manager().snapshot().status, Kind::extracting);
  EXPECT_TRUE(manager().snapshot().can_cancel);

  hold.release();
  ASSERT_TRUE(manager().wait_for_initial_setup(
      async_runtime::Deadline::after(async_runtime::steady_clock(), kWait)));
  // Seven is one event for begin, five reports and one for the end of the run. The list is
  // compared whole, so a missing or an extra event fails the test too.
  ASSERT_TRUE(events.wait_for(7));

  std::vector<std::string> phases;
  for (const auto& e : events.payloads())
    phases.push_back(e["status"]);
  EXPECT_EQ(phases,
            (std::vector<std::string>{"not_initialized", "verifying", "verifying", "extracting",
                                      "extracting", "finalizing", "finalizing"}));
  for (const auto& name : events.names())
    EXPECT_EQ(name, "caldermoss://runtime-setup-status");

  const auto final_status = manager().snapshot();
  // Comparing the dumped text pins the member names, their order, the number format and the
  // explicit nulls in one go. The last event and the state file are then held against the same
  // record.
  EXPECT_EQ(contracts::to_json(final_status).dump(),
            R"({"status":"finalizing","progress":0.99,"requiredDiskBytes":500,)"
            R"("availableDiskBytes":9000,"activeBundleVersion":"2.0.0",)"
            R"("candidateBundleVersion":null,"errorCode":null,"canCancel":false,)"
            R"("canRetry":false,"canRepair":false})");
  EXPECT_EQ(last_event(), contracts::to_json(final_status));
  EXPECT_EQ(file_json(state_file()), contracts::to_json(final_status));

  const auto launch = manager().sidecar_launch();
  EXPECT_TRUE(launch.ready);
  ASSERT_TRUE(launch.launch);
  EXPECT_EQ(launch.launch->root, "/runtime/versions/2.0.0");
  // Finalizing is not idle: the agent service has yet to prove the runtime.
  EXPECT_FALSE(manager().update_idle());
}

TEST_F(RuntimeSetupManagerTest, EventPayloadKeepsTheRecordsMemberOrder) {
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  // No script is set, so the fixture's default installer runs. It reports nothing on the way,
  // which leaves two events: begin and the end of the run.
  ASSERT_TRUE(events.wait_for(2));
  const std::vector<std::string> expected{"status",
                                          "progress",
                                          "requiredDiskBytes",
                                          "availableDiskBytes",
                                          "activeBundleVersion",
                                          "candidateBundleVersion",
                                          "errorCode",
                                          "canCancel",
                                          "canRetry",
                                          "canRepair"};
  for (const auto& payload : events.payloads()) {
    std::vector<std::string> keys;
    // Iteration has to follow the order in which the members were stored. An object that sorts its
    // keys would put "activeBundleVersion" first and fail here.
    for (auto it = payload.begin(); it != payload.end(); ++it)
      keys.push_back(it.key());
    EXPECT_EQ(keys, expected);
  }
  // The first event shows the record before anything is known: versions and error code are written
  // as null instead of being left out, and progress is 0.0, not 0.
  EXPECT_EQ(events.payloads().front().dump(),
            R"({"status":"not_initialized","progress":0.0,"requiredDiskBytes":0,)"
            R"("availableDiskBytes":0,"activeBundleVersion":null,"candidateBundleVersion":null,)"
            R"("errorCode":null,"canCancel":false,"canRetry":false,"canRepair":false})");
}

// A run ended by a failure: phase and flags from the code, what the run measured kept.
TEST_F(RuntimeSetupManagerTest, FailedRunMapsItsCodeToTheStatus) {
  // The error code alone selects the phase and the flags. A damaged active bundle offers repair
  // but no retry, an unsupported target offers neither, and the other two offer a retry.
  struct Case {
    RuntimeSetupError code;
    const char* status;
    bool can_retry;
    bool can_repair;
  };
  const Case cases[] = {
      {error::codes::setup_cancelled, "not_initialized", true, false},
      {error::codes::target_mismatch, "unsupported", false, false},
      {error::codes::active_integrity_failed, "repair_required", false, true},
      {error::codes::archive_invalid, "failed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code.code()));
    // The event recorder is shared by the managers made in this loop, so each case counts from
    // where the previous one stopped. Its four events are begin, the transition, the disk report
    // and the failure.
    const std::size_t before = events.size();
    auto m = make(dir.path());
    script([&](RuntimeSetupManager& run, SetupMode, std::stop_token) -> SetupOutcome {
      run.transition(Kind::extracting, 0.4, "1.0.0", "2.0.0");
      run.update_disk(10, 20, "2.0.0");
      return std::unexpected(c.code);
    });
    ASSERT_TRUE(m->begin(SetupMode::startup));
    ASSERT_TRUE(events.wait_for(before + 4));
    const auto s = m->snapshot();
    EXPECT_EQ(named_enum::to_string(s.status), c.status);
    EXPECT_EQ(s.error_code, std::string(c.code.code()));
    EXPECT_EQ(s.can_retry, c.can_retry);
    EXPECT_EQ(s.can_repair, c.can_repair);
    EXPECT_FALSE(s.can_cancel);
    EXPECT_DOUBLE_EQ(s.progress, 0.4);
    EXPECT_EQ(s.active_bundle_version, "1.0.0");
    EXPECT_EQ(s.candidate_bundle_version, "2.0.0");
    EXPECT_EQ(s.required_disk_bytes, 10u);
    EXPECT_FALSE(m->sidecar_launch().ready);
    // The managers all use the same directory, so this comparison also shows that the current run
    // replaced what the previous case had written.
    EXPECT_EQ(file_json(state_file()), contracts::to_json(s));
  }
}

TEST_F(RuntimeSetupManagerTest, InstallerThatThrowsEndsTheRunAsFailed) {
  script([](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    // The manager turns an escaped exception into an ordinary failed outcome with a general error
    // code, so listeners still get a closing event and may retry.
    throw std::runtime_error("installer broke");
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(last_event()["status"], "failed");
  EXPECT_EQ(last_event()["errorCode"], "RUNTIME_SETUP_FAILED");
  EXPECT_EQ(last_event()["canRetry"], true);
}

// At the user's process limit no worker can be made for the run: it ends as a failed one that
// may be retried, and a launch waiting for the first run is not held up by it.
TEST_F(RuntimeSetupManagerTest, ARunNoThreadCanBeMadeForEndsAsFailed) {
  script([](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    return std::unexpected(error::codes::io_failed);
  });
  // The manager is fetched before the limit is set, so that creating it cannot be the step that
  // fails.
  auto& m = manager();
  const auto report =
      test_support::as_a_user_at_its_process_limit([&](const std::function<void()>& limit) {
        // A worker that already exists could take the run and hide the case, so there must be none
        // before the limit applies. The text returned from here names the step that went wrong; an
        // empty string means success.
        if (runtime->workers() != 0)
          return std::string("the premise: no worker yet");
        limit();
        if (!m.begin(SetupMode::startup))
          return std::string("the run was not begun");
        // There is no wait here because the run has to be over by the time begin returns: no
        // worker exists that could finish it later. Begin still returns true, as the run was
        // admitted and then failed.
        const auto status = m.snapshot();
        if (status.status != Kind::failed || !status.can_retry)
          return "after the run: status " + std::to_string(static_cast<int>(status.status));
        // A deadline of 0 ms leaves no time to wait, so this succeeds only if the failed run
        // already counts as the finished first run.
        if (!m.wait_for_initial_setup(
                async_runtime::Deadline::after(async_runtime::steady_clock(), 0ms)))
          return std::string("a launch would wait for the run");
        return std::string();
      });
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failed, "");
}

TEST_F(RuntimeSetupManagerTest, ProgressIsClampedToTheUnitRange) {
  script([](RuntimeSetupManager& m, SetupMode, std::stop_token) -> SetupOutcome {
    // Transition and progress both clamp: 1.7 becomes 1.0 and -0.2 becomes 0.0, while 0.25 passes
    // through unchanged.
    m.transition(Kind::extracting, 1.7, std::nullopt, "2.0.0");
    m.transition(Kind::extracting, -0.2, std::nullopt, "2.0.0");
    m.progress(1.7);
    m.progress(-0.2);
    m.progress(0.25);
    return std::unexpected(error::codes::io_failed);
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(7));
  const auto payloads = events.payloads();
  std::vector<double> seen;
  // Index 0 is the event from begin and index 6 is the closing failure, so 1 to 5 are exactly the
  // five reports.
  for (std::size_t i = 1; i < 6; ++i)
    seen.push_back(payloads[i]["progress"].get<double>());
  EXPECT_EQ(seen, (std::vector<double>{1.0, 0.0, 1.0, 0.0, 0.25}));
}

TEST_F(RuntimeSetupManagerTest, OnlyTransitionAndFinishWriteTheStateFile) {
  std::string after_transition;
  std::string after_reports;
  script([&](RuntimeSetupManager& m, SetupMode, std::stop_token) -> SetupOutcome {
    m.transition(Kind::extracting, 0.05, std::nullopt, "2.0.0");
    // The file is read on the installer's own thread right after the call, so transition must have
    // finished writing it before it returns.
    after_transition = read_file(state_file());
    // These two reports change the record and send events but leave the file alone. What they set
    // reaches the disk with the next write, which is why the final file holds 123 required bytes.
    m.progress(0.6);
    m.update_disk(123, 456, "2.0.1");
    after_reports = read_file(state_file());
    return std::unexpected(error::codes::io_failed);
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  // The fifth event closes the run, so the worker is done with the two captured strings before
  // they are read here.
  ASSERT_TRUE(events.wait_for(5));

  const auto written = json::Value::parse(after_transition);
  EXPECT_EQ(written["status"], "extracting");
  EXPECT_EQ(written["progress"], 0.05);
  EXPECT_EQ(after_reports, after_transition);
  // The page saw both reports all the same.
  EXPECT_EQ(events.payloads()[2]["progress"], 0.6);
  EXPECT_EQ(events.payloads()[3]["requiredDiskBytes"], 123);
  // The file is indented, not the compact event form.
  EXPECT_NE(after_transition.find("\n  \"status\": \"extracting\""), std::string::npos);

  const auto final_file = file_json(state_file());
  EXPECT_EQ(final_file["status"], "failed");
  EXPECT_EQ(final_file["requiredDiskBytes"], 123);
}

TEST_F(RuntimeSetupManagerTest, ClosedSetupGateRefusesWithoutAnEvent) {
  ASSERT_TRUE(manager().setup_gate()->close());
  // A refused begin must leave no trace: it sends no event, and the snapshot still equals a
  // default-built status. Reopening the gate is enough for the same call to be admitted.
  EXPECT_FALSE(manager().begin(SetupMode::startup));
  EXPECT_EQ(events.size(), 0u);
  EXPECT_EQ(manager().snapshot(), RuntimeSetupStatus{});

  ASSERT_TRUE(manager().setup_gate()->reopen());
  EXPECT_TRUE(manager().begin(SetupMode::startup));
}

TEST_F(RuntimeSetupManagerTest, NewRunAfterAFailureResetsTheOutcomeButKeepsVersions) {
  script([](RuntimeSetupManager& m, SetupMode, std::stop_token) -> SetupOutcome {
    // Progress 0.9, the error code and the repair flag are left behind on purpose, so that their
    // reset by the next run can be seen.
    m.transition(Kind::verifying, 0.9, "1.0.0", "2.0.0");
    return std::unexpected(error::codes::active_integrity_failed);
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(3));
  ASSERT_EQ(manager().snapshot().status, Kind::repair_required);

  Hold hold;
  script_held(hold);
  ASSERT_TRUE(manager().begin(SetupMode::repair));
  ASSERT_TRUE(hold.reached());
  // The failed run produced events 0 to 2, so index 3 is the begin of the repair run.
  const auto first = events.payloads()[3];
  EXPECT_EQ(first["status"], "not_initialized");
  EXPECT_EQ(first["progress"], 0.0);
  EXPECT_EQ(first["errorCode"], nullptr);
  EXPECT_EQ(first["canRetry"], false);
  EXPECT_EQ(first["canRepair"], false);
  EXPECT_EQ(first["activeBundleVersion"], "1.0.0");
  // The worker writes the admitted status before the installer starts.
  EXPECT_EQ(file_json(state_file()), first);
  hold.release();
  ASSERT_TRUE(events.wait_for(5));
  // The mode given to begin reaches the installer unchanged, and the two runs are recorded in call
  // order.
  EXPECT_EQ(modes(), (std::vector<SetupMode>{SetupMode::startup, SetupMode::repair}));
}

TEST_F(RuntimeSetupManagerTest, WaitForInitialSetupEndsWithTheFirstRunOrItsDeadline) {
  auto soon = [] { return async_runtime::Deadline::after(async_runtime::steady_clock(), 20ms); };
  // With no run begun, the wait does not treat an idle manager as finished; it uses up its 20 ms
  // and times out.
  auto early = manager().wait_for_initial_setup(soon());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), async_runtime::WaitError::timed_out);

  Hold hold;
  script([&](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    hold.wait();
    return std::unexpected(error::codes::io_failed);
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(hold.reached());
  auto waiter = runtime->spawn([this] {
    return manager().wait_for_initial_setup(
        async_runtime::Deadline::after(async_runtime::steady_clock(), kWait));
  });
  hold.release();
  // Two results are nested here: the join may time out, and the wait inside it has its own
  // outcome. That wait succeeds although the run failed, because it only tells that the first run
  // has ended.
  auto waited = waiter.join(async_runtime::Deadline::after(async_runtime::steady_clock(), kWait));
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  // Once a run finished, later waits return at once.
  EXPECT_TRUE(manager().wait_for_initial_setup(soon()));
}

TEST_F(RuntimeSetupManagerTest, UnwritableDataDirectoryLeavesEventsAndOutcomeAlone) {
  // A regular file takes the place of the data directory, so no state file can be created beneath
  // it. The run must still publish its events and hand out the runtime.
  test_support::write_file(dir / "not-a-directory", "x");
  auto m = make(dir / "not-a-directory");
  ASSERT_TRUE(m->begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(last_event()["status"], "finalizing");
  EXPECT_TRUE(m->sidecar_launch().ready);

  // Without a data directory there is nowhere to write at all. This run adds begin, one transition
  // and its end, which takes the shared count from 2 to 5.
  auto without = make(std::nullopt);
  script([](RuntimeSetupManager& run, SetupMode, std::stop_token) -> SetupOutcome {
    run.transition(Kind::extracting, 0.05, std::nullopt, "2.0.0");
    return installed("2.0.0");
  });
  ASSERT_TRUE(without->begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(5));
  EXPECT_EQ(last_event()["status"], "finalizing");
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(RuntimeSetupManagerTest, OnlyAHandedOutRuntimeBecomesReadyOnceTheAgentServiceProvedIt) {
  EXPECT_FALSE(manager().complete_sidecar_promotion()) << "nothing was installed yet";

  Hold hold;
  script_held(hold);
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(hold.reached());
  EXPECT_FALSE(manager().complete_sidecar_promotion()) << "mid-run nothing is handed out";
  hold.release();
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_EQ(manager().snapshot().status, Kind::finalizing);

  // The proof is accepted only now that the run has ended in finalizing. It moves the record to
  // ready with progress 1.0, sends one event and updates the state file.
  EXPECT_TRUE(manager().complete_sidecar_promotion());
  ASSERT_TRUE(events.wait_for(3));
  const auto ready = contracts::to_json(manager().snapshot());
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["progress"], 1.0);
  EXPECT_EQ(ready["activeBundleVersion"], "1.0.0");
  EXPECT_EQ(last_event(), ready);
  EXPECT_EQ(file_json(state_file()), ready);
  EXPECT_TRUE(manager().update_idle());

  EXPECT_FALSE(manager().complete_sidecar_promotion());
  EXPECT_EQ(events.size(), 3u) << "a second proof sends nothing";
  // Once the runtime is ready, begin does not admit another run, not even in retry mode.
  EXPECT_FALSE(manager().begin(SetupMode::retry));
}

TEST_F(RuntimeSetupManagerTest, AFailedRunIsNotMadeReadyByAHealthyAgentService) {
  script([](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
    return std::unexpected(error::codes::io_failed);
  });
  ASSERT_TRUE(manager().begin(SetupMode::startup));
  ASSERT_TRUE(events.wait_for(2));
  // Promotion depends on a runtime having been handed out, so after a failure it returns false,
  // keeps the failed status and sends no third event.
  EXPECT_FALSE(manager().complete_sidecar_promotion());
  EXPECT_EQ(manager().snapshot().status, Kind::failed);
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace caldermoss::runtime::manager
