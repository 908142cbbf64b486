/*
 * Drives install_or_reuse through complete runs and checks the result, the status events, the
 * recorded activations and the files left behind. The InstallOrReuse tests settle which source a
 * run uses (an installed version, an update's files or the embedded bundle) and when it extracts
 * again. The BusyWindow tests make the update store or the install lock unavailable and measure
 * the waits, cancels and error codes. Waits are measured on a simulated clock, so a ten-second
 * window costs no real time.
 */
#include "runtime/installer/installer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <utility>

#include "installer_fixture.hpp"

namespace caldermoss::runtime::installer {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using activation::testing::damage;
using activation::testing::kInertFile;
using manager::SetupMode;
using testing::SetupRun;
using update_runtime::RuntimeActivation;
using update_runtime::RuntimeCandidate;
using update_runtime::RuntimeCandidateKind;
using update_transaction::StartupCandidate;
using update_transaction::UpdateError;
using namespace std::chrono_literals;

// Key and requirement are the run's own, so the offered candidate always fits what the application
// asks for and only its kind varies.
std::expected<std::optional<StartupCandidate>, UpdateError> offer(const SetupRun& s,
                                                                  RuntimeCandidateKind kind) {
  return std::optional<StartupCandidate>(
      StartupCandidate{RuntimeCandidate{1, kind, s.key, s.requirement}, false});
}

TEST(InstallOrReuse, AFreshStartInstallsTheEmbeddedBundleAndTheNextStartReusesIt) {
  SetupRun s;
  auto first = s.run();
  ASSERT_TRUE(first) << first.error().code();
  // Compared as a whole, so the two empty optionals are checked along with the key.
  const RuntimeActivation expected{1, s.requirement, s.key, std::nullopt, std::nullopt};
  EXPECT_EQ(first->activation, expected);
  EXPECT_EQ(first->bundle_version, s.requirement.runtime.version);
  EXPECT_EQ(first->launch.root, fs::canonical(s.version_dir()));
  // The activation handed to the update store equals the one returned, and it is recorded exactly
  // once.
  EXPECT_EQ(s.transaction->recorded, std::vector<RuntimeActivation>{expected});
  EXPECT_TRUE(s.staging_empty());

  // The sequence is exact, repeats included: progress stays at 0.9 through all three verifying
  // events.
  const std::vector<std::string> phases{
      "not_initialized@0", "extracting@0.05", "extracting@0.9",
      "verifying@0.9",     "verifying@0.9",   "verifying@0.9",
  };
  EXPECT_EQ(s.phases(), phases);
  const auto manifest = activation::testing::embedded_manifest();
  // The disk figures come with the very first event, ahead of any extraction.
  const auto& disk = s.events.front();
  EXPECT_EQ(disk["requiredDiskBytes"], candidates::staging_bytes_needed(manifest.manifest));
  EXPECT_EQ(disk["availableDiskBytes"], std::uint64_t{1} << 50);
  EXPECT_EQ(disk["candidateBundleVersion"], s.requirement.runtime.version);
  // The first extracting event: no version is active yet, so there is none to name.
  EXPECT_EQ(s.events[1]["activeBundleVersion"], nullptr);

  // The installed version is activated as it stands; the bundle is not even looked at.
  fs::remove_all(s.bundle);
  // With the bundle deleted, this run can succeed only from the installed version.
  auto second = s.run();
  ASSERT_TRUE(second) << second.error().code();
  EXPECT_EQ(second->activation, expected);
  EXPECT_EQ(s.phases(), std::vector<std::string>{"verifying@0"});
}

// Each case spoils one thing, in the bundle or in the paths, on a fresh SetupRun, and must leave
// neither a version directory nor a recorded activation.
TEST(InstallOrReuse, ARunWithoutAUsableSourceSaysWhyAndInstallsNothing) {
  struct Case {
    const char* name;
    std::function<void(SetupRun&, InstallerPaths&)> change;
    error::RuntimeSetupError code;
  };
  const Case cases[] = {
      {"no manifest in the bundle",
       [](SetupRun& s, InstallerPaths&) { fs::remove(s.bundle / "runtime.manifest.json"); },
       codes::required_runtime_unavailable},
      {"no resource directory", [](SetupRun&, InstallerPaths& p) { p.resource_directory.reset(); },
       codes::embedded_payload_missing},
      {"no data directory", [](SetupRun&, InstallerPaths& p) { p.app_data_directory.reset(); },
       codes::app_data_unavailable},
      {"re-indented manifest: still signed, another file",
       [](SetupRun& s, InstallerPaths&) {
         const auto path = s.bundle / "runtime.manifest.json";
         // ordered_json keeps the keys in file order, so only the layout changes. The signature
         // still holds, but the file is no longer the one the requirement names.
         test_support::write_file(
             path, nlohmann::ordered_json::parse(test_support::read_file(path)).dump(4));
       },
       codes::requirement_mismatch},
      {"changed display name",
       [](SetupRun& s, InstallerPaths&) {
         const auto path = s.bundle / "runtime.manifest.json";
         auto doc = nlohmann::ordered_json::parse(test_support::read_file(path));
         // This edit changes the file as well as its signed content, yet the signature error is
         // the one reported, so the signature is judged before the match with the requirement.
         doc["components"][0]["displayName"] = "Renamed";
         test_support::write_file(path, doc.dump(2));
       },
       codes::signature_invalid},
  };
  for (const auto& c : cases) {
    SetupRun s;
    InstallerPaths paths = s.paths();
    c.change(s, paths);
    // Called directly because run() builds its own paths() and would drop the change the case
    // made.
    auto result = install_or_reuse(*s.manager, SetupMode::startup, s.cancelled.get_token(), paths,
                                   s.services());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
    EXPECT_FALSE(fs::exists(s.version_dir())) << c.name;
    EXPECT_TRUE(s.transaction->recorded.empty()) << c.name;
  }
}

TEST(InstallOrReuse, AnUpdateCandidateIsActivatedAndOneWhoseCopyIsGoneIsReplaced) {
  SetupRun s;
  // Nothing is on disk yet, so the offered staged copy is missing: the run starts by verifying it,
  // then falls back to extracting.
  s.transaction->candidate = [&] { return offer(s, RuntimeCandidateKind::staged); };
  auto fresh = s.run();
  ASSERT_TRUE(fresh) << fresh.error().code();
  EXPECT_EQ(s.phases().front(), "verifying@0");
  EXPECT_TRUE(s.extracted());
  EXPECT_TRUE(fs::is_directory(s.version_dir()));

  // The version extracted by the first run is now in place, so the same key is activated without
  // extraction.
  s.transaction->candidate = [&] { return offer(s, RuntimeCandidateKind::installed); };
  auto installed = s.run();
  ASSERT_TRUE(installed) << installed.error().code();
  EXPECT_FALSE(s.extracted());
  // One entry per run: activating an existing copy is recorded just like a fresh install.
  EXPECT_EQ(s.transaction->recorded.size(), 2u);
}

TEST(InstallOrReuse, RepairReusesAHealthyVersionAndReinstallsADamagedOne) {
  SetupRun s;
  ASSERT_TRUE(s.run());
  // Repair sets an update's candidate aside.
  s.transaction->candidate = [&] { return offer(s, RuntimeCandidateKind::staged); };
  auto healthy = s.run(SetupMode::repair);
  ASSERT_TRUE(healthy) << healthy.error().code();
  // A single verifying event means the offered candidate caused no extraction and the installed
  // version passed its check.
  EXPECT_EQ(s.phases(), std::vector<std::string>{"verifying@0"});

  const fs::path file = s.version_dir() / std::string(kInertFile);
  damage(file);
  // Read after the damage, so the later comparison shows that the repair really changed the file
  // again.
  const std::string damaged = test_support::read_file(file);
  auto repaired = s.run(SetupMode::repair);
  ASSERT_TRUE(repaired) << repaired.error().code();
  EXPECT_TRUE(s.extracted());
  EXPECT_NE(test_support::read_file(file), damaged);
  EXPECT_TRUE(s.staging_empty());
}

TEST(InstallOrReuse, TheApplicationsJournalReplacesADamagedVersionAndLeavesNoSlotOpen) {
  SetupRun s;
  // services() passes the empty pointer on, and the installer then works without the recording
  // journal.
  s.journal.reset();  // the application's own
  ASSERT_TRUE(s.run());
  const fs::path file = s.version_dir() / std::string(kInertFile);
  damage(file);
  const std::string damaged = test_support::read_file(file);
  auto repaired = s.run(SetupMode::repair);
  ASSERT_TRUE(repaired) << repaired.error().code();
  EXPECT_NE(test_support::read_file(file), damaged);
  EXPECT_TRUE(s.staging_empty());
  // The displaced copy waits in a completed journal slot for retirement.
  std::size_t completed = 0;
  // Each slot directory under the key counts only if it holds complete.json, so a slot left
  // unfinished would not be mistaken for a completed one.
  for (const auto& slot :
       fs::directory_iterator(s.data.path() / "managed-runtime" / "repair-journal" / s.key))
    completed += fs::exists(slot.path() / "complete.json") ? 1u : 0u;
  EXPECT_EQ(completed, 1u);
  // A further repair that extracts nothing shows that the replacement passes verification.
  auto again = s.run(SetupMode::repair);
  ASSERT_TRUE(again) << again.error().code();
  EXPECT_FALSE(s.extracted());
}

TEST(InstallOrReuse, RetainedUpdateFilesComeBeforeTheEmbeddedBundleAndMustStayInside) {
  SetupRun s;
  fs::create_directories(s.data / "updates/stage");
  const auto manifest = activation::testing::embedded_manifest();
  // The files get names other than those in the bundle, so they can be found only through the
  // retained paths below.
  fs::copy_file(s.bundle / "runtime.manifest.json", s.data / "updates/stage/runtime.json");
  fs::copy_file(s.bundle / manifest.manifest.archive.file_name,
                s.data / "updates/stage/runtime.tar.zst");
  // Without the bundle, the extraction has the retained files as its only source.
  fs::remove_all(s.bundle);
  s.transaction->retained = [] {
    // Both paths are relative to the data directory.
    return std::optional<update_transaction::RetainedArtifacts>(
        {"updates/stage/runtime.json", "updates/stage/runtime.tar.zst"});
  };
  auto installed = s.run();
  ASSERT_TRUE(installed) << installed.error().code();
  EXPECT_TRUE(s.extracted());

  // A stage reached through a link is not the update's own.
  test_support::TempDir elsewhere;
  // The same files stay reachable under the same path, so the link alone is what makes the next
  // run fail.
  fs::rename(s.data / "updates/stage", elsewhere / "stage");
  fs::create_directory_symlink(elsewhere / "stage", s.data / "updates/stage");
  // An installed version would simply be reused; removing it makes the run turn to the retained
  // files again.
  fs::remove_all(s.version_dir());
  auto linked = s.run();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), codes::path_invalid);
}

// The store stays busy throughout, so the run uses up its whole retry window and reports the busy
// store.
TEST(BusyWindow, ABusyUpdateStoreIsRetriedForTenSecondsInShortSleeps) {
  SetupRun s;
  s.transaction->candidate = [] {
    return std::expected<std::optional<StartupCandidate>, UpdateError>(
        std::unexpected(UpdateError::unavailable));
  };
  auto result = s.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::update_store_busy);
  EXPECT_EQ(s.clock.slept(), 10s);
  for (auto d : s.clock.sleeps())
    EXPECT_LE(d, 100ms);
  // Ten seconds in pauses of 100 ms make 100 retries, and the first attempt before any pause
  // brings the calls to 101.
  EXPECT_EQ(s.transaction->candidate_calls, 101);
}

TEST(BusyWindow, ACancelDuringTheWaitEndsTheRunWithin100Milliseconds) {
  SetupRun s;
  s.transaction->candidate = [] {
    return std::expected<std::optional<StartupCandidate>, UpdateError>(
        std::unexpected(UpdateError::unavailable));
  };
  async_runtime::TimePoint cancelled_at{};
  s.clock.on_sleep = [&] {
    // The stop arrives at the third pause, well inside the ten-second window. From then on at most
    // one more pause of simulated time may pass.
    if (s.clock.sleeps().size() == 3) {
      s.cancelled.request_stop();
      cancelled_at = s.clock.now();
    }
  };
  auto result = s.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::setup_cancelled);
  EXPECT_LE(s.clock.now() - cancelled_at, 100ms);
  EXPECT_FALSE(fs::exists(s.version_dir()));
}

TEST(BusyWindow, ACancelEndsThePauseWhileTheClockStandsStill) {
  SetupRun s;
  s.transaction->candidate = [] {
    return std::expected<std::optional<StartupCandidate>, UpdateError>(
        std::unexpected(UpdateError::unavailable));
  };
  // This clock moves only when told to, so a pause can end through the cancel but not through time
  // running out.
  async_runtime::ManualClock still;
  InstallerServices services = s.services();
  services.clock = &still;
  // The run blocks in its pause, so it needs a thread of its own while the test cancels it from
  // here.
  auto run = std::async(std::launch::async, [&] {
    return install_or_reuse(*s.manager, SetupMode::startup, s.cancelled.get_token(), s.paths(),
                            services);
  });
  (void)test_support::eventually(
      [&] { return still.waiters() == 1 || run.wait_for(0s) == std::future_status::ready; });
  // The count is taken before the stop, which ends the pause and with it the waiter. It is
  // asserted only after the stop, because leaving the test destroys the future, and the future of
  // std::async waits in its destructor for the run to end.
  const std::size_t parked = still.waiters();
  s.cancelled.request_stop();
  ASSERT_EQ(parked, 1u);
  // These 30 seconds are real time, a limit for a run that does not react to the cancel.
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  if (!ended)
    still.advance(1h);  // lets the stuck run out of its window
  // Asserted only after the advance, so that a failure does not leave the future's destructor
  // waiting for a stuck run.
  ASSERT_TRUE(ended);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::setup_cancelled);
  // The cancel ended the run from within the first pause, without another attempt.
  EXPECT_EQ(s.transaction->candidate_calls, 1);
}

// The code can depend on the mode as well as the error: stage_invalid becomes
// active_integrity_failed in startup and retry, but update_state_invalid in repair. The repair
// cases also show that a failing candidate lookup ends a repair, even though repair does not use
// the candidate it gets.
TEST(BusyWindow, UpdateFailuresBecomeRuntimeCodes) {
  struct Case {
    UpdateError error;
    SetupMode mode;
    error::RuntimeSetupError code;
  };
  const Case cases[] = {
      {UpdateError::stage_invalid, SetupMode::startup, codes::active_integrity_failed},
      {UpdateError::stage_invalid, SetupMode::retry, codes::active_integrity_failed},
      {UpdateError::stage_invalid, SetupMode::repair, codes::update_state_invalid},
      {UpdateError::storage_failed, SetupMode::startup, codes::update_storage_unavailable},
      {UpdateError::cancelled, SetupMode::startup, codes::setup_cancelled},
      {UpdateError::deadline_exceeded, SetupMode::startup, codes::verification_timed_out},
      {UpdateError::trust_invalid, SetupMode::startup, codes::update_state_invalid},
      {UpdateError::installer_recovery_required, SetupMode::repair, codes::update_state_invalid},
  };
  for (const auto& c : cases) {
    SetupRun s;
    s.transaction->candidate = [&] {
      return std::expected<std::optional<StartupCandidate>, UpdateError>(std::unexpected(c.error));
    };
    auto result = s.run(c.mode);
    ASSERT_FALSE(result) << named_enum::to_string(c.error);
    EXPECT_EQ(result.error(), c.code) << named_enum::to_string(c.error);
    // Unlike unavailable, these errors end the run at once, without a single pause.
    EXPECT_TRUE(s.clock.sleeps().empty()) << named_enum::to_string(c.error);
  }

  // A damaged stage counts against the installed runtime only when it offers the candidate.
  SetupRun s;
  // The same error in the same startup mode as the first case, but from the retained files, gives
  // update_state_invalid.
  s.transaction->retained = [] {
    return std::expected<std::optional<update_transaction::RetainedArtifacts>, UpdateError>(
        std::unexpected(UpdateError::stage_invalid));
  };
  auto retained = s.run();
  ASSERT_FALSE(retained);
  EXPECT_EQ(retained.error(), codes::update_state_invalid);
}

TEST(BusyWindow, NoWaitOutlastsTheRunsDeadline) {
  SetupRun s;
  // Installing takes until just short of the run's 1800 seconds; then the update store is busy.
  bool advanced = false;
  // The free-space query serves as a hook in the middle of the run, after its deadline has been
  // set. std::exchange makes the clock jump on the first query only; a second jump would pass the
  // deadline before the store is asked to record anything.
  s.free_space = [&](const fs::path&) -> Result<std::uint64_t> {
    if (!std::exchange(advanced, true))
      s.clock.advance(1800s - 30ms);
    return std::uint64_t{1} << 50;
  };
  s.transaction->record = [] {
    return std::expected<void, UpdateError>(std::unexpected(UpdateError::unavailable));
  };
  auto result = s.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::verification_timed_out);
  // Of 1800 s only 30 ms remain, so the pause is cut from the usual 100 ms to 30 ms. The run then
  // reports the timeout and not the busy store.
  EXPECT_EQ(s.clock.sleeps(), std::vector<async_runtime::Duration>{30ms});
}

TEST(BusyWindow, RecordingTheActivationWaitsOutABusyStore) {
  SetupRun s;
  // Calls one and two find 2 and 1 and refuse; call three finds 0 and succeeds. That makes two
  // pauses and one recorded activation.
  int busy = 2;
  s.transaction->record = [&]() -> std::expected<void, UpdateError> {
    if (busy-- > 0)
      return std::unexpected(UpdateError::unavailable);
    return {};
  };
  auto accepted_run = s.run();
  ASSERT_TRUE(accepted_run) << accepted_run.error().code();
  EXPECT_EQ(s.clock.sleeps().size(), 2u);
  EXPECT_EQ(s.transaction->recorded.size(), 1u);

  s.transaction->record = [] {
    return std::expected<void, UpdateError>(std::unexpected(UpdateError::unavailable));
  };
  // The version is already installed by now, but a run whose activation cannot be recorded still
  // fails.
  auto refused = s.run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), codes::update_store_busy);
  // run() cleared the earlier sleeps, so the ten seconds belong to this run alone.
  EXPECT_EQ(s.clock.slept(), 10s);
}

TEST(BusyWindow, AnInstallLockHeldElsewhereGivesInstallInProgressAfterItsWait) {
  SetupRun s;
  // The lock lasts as long as held does, so this variable has to outlive the run.
  auto held = s.store.acquire_lock();
  ASSERT_TRUE(held);
  auto result = s.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::install_in_progress);
  EXPECT_EQ(s.clock.slept(), 10s);
  EXPECT_FALSE(s.extracted());
}

TEST(InstallOrReuse, TooLittleFreeSpaceFailsAfterTheFiguresWereShown) {
  SetupRun s;
  // Far less than the bundle needs, and the same answer on every query.
  s.free_space = [](const fs::path&) -> Result<std::uint64_t> { return 1000; };
  auto result = s.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::disk_space_insufficient);
  ASSERT_FALSE(s.events.empty());
  const auto manifest = activation::testing::embedded_manifest();
  // The figures are sent before the check fails the run, so both the needed and the available
  // amount can be shown.
  EXPECT_EQ(s.events.front()["requiredDiskBytes"],
            candidates::staging_bytes_needed(manifest.manifest));
  EXPECT_EQ(s.events.front()["availableDiskBytes"], 1000);
  EXPECT_FALSE(fs::exists(s.version_dir()));

  // The failure let the install lock go.
  EXPECT_TRUE(s.store.acquire_lock());
}

TEST(InstallOrReuse, TheDefaultInstallerInstallsTheEmbeddedBundle) {
  SetupRun s;
  // Only the paths are handed over, so the fixture's scripted transaction, journal, clock and
  // free-space function play no part here.
  const auto installer = make_installer(s.paths());
  auto result = installer(*s.manager, SetupMode::startup, s.cancelled.get_token());
  ASSERT_TRUE(result) << result.error().code();
  // activation is optional in the result, so it is checked before it is read.
  ASSERT_TRUE(result->activation);
  EXPECT_EQ(result->activation->active_key, s.key);
}

}  // namespace
}  // namespace caldermoss::runtime::installer
