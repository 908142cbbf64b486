// The worker's run of a unit with the outside replaced: a busy store, a check that finds a
// release or hangs, a discard with nothing staged. Time is a manual clock.

#include "updates/worker/worker.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "release_fixture.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"

namespace caldermoss::updates::update_worker {
namespace {

namespace outcome = update_manager::outcome;
namespace rf = release_fixture;
using update_manager::Action;
using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

// The manager's wall time and the base of the discovery's window; waits run on clock_ instead and
// do not move this value.
constexpr std::uint64_t kNow = 1'800'000'000;

// Runs real units against replaced services. The services have no check by default, so a test
// whose unit gets that far must assign one first.
class Worker : public ::testing::Test {
 protected:
  Worker() {
    preferences_ = update_preferences::UpdatePreferences::open(data_.path(), true, std::nullopt);
    update_manager::ManagerOptions options;
    options.current_version = "1.3.0";
    options.now = []() -> std::expected<std::uint64_t, UpdateError> { return kNow; };
    manager_ = update_manager::AppUpdateManager::create(std::move(options));
    update_manager::Hooks hooks;
    // Snapshots can arrive from the unit's thread while the test reads them, hence the lock here
    // and in events().
    hooks.emit = [this](const UpdateSnapshot& s) {
      std::lock_guard guard(mutex_);
      events_.push_back(s);
    };
    hooks.preferences = [this] { return preferences_; };
    manager_->connect(std::move(hooks));

    // Waits go through this clock, so a unit that waits stays there until the test advances it.
    services_.clock = &clock_;
    services_.runtime = runtime_;
    services_.origins = {std::string(rf::kBase), std::string(rf::kBase)};
    services_.running_version = "1.3.0";
    services_.data_directory = [this]() -> std::expected<std::filesystem::path, UpdateError> {
      return data_.path();
    };
    services_.environment = [] { return std::optional(Environment::production); };
    services_.trust = [](Environment) -> std::expected<CatalogTrust, UpdateError> {
      return rf::trust();
    };
    services_.configuration = [this]() -> std::expected<Configuration, UpdateError> {
      return Configuration{data_.path(), rf::trust()};
    };
    services_.cold_install_probe = [this](const std::filesystem::path&) {
      ++probes_;
      return std::expected<bool, UpdateError>(false);
    };
    // Only the cleanup part is filled in, which is what the discard test needs; no transfer is
    // started with it.
    services_.download = [this](const Configuration& c) {
      DownloadContext context;
      context.cleanup = {c.directory, c.trust, services_.origins};
      return context;
    };
  }
  // Runs before any member is destroyed, so the runtime is shut down while the clock, services and
  // manager still exist.
  ~Worker() override { runtime_->shutdown(); }

  // Registers `action` and runs it to its end on a thread of its own; the test moves the clock.
  std::thread start(Action action, std::optional<UpdateSnapshot>& last) {
    // Registered on the calling thread, so the operation exists before the new thread starts.
    auto unit = manager_->register_work(action, std::nullopt);
    EXPECT_TRUE(unit);
    // The unit is copied into the closure, but `last` is written through a reference: it must
    // outlive the thread and may be read only after the join.
    return std::thread([this, unit = *unit, &last] {
      auto ended = run(*manager_, update_manager::Launch{unit, std::nullopt}, services_);
      last = complete(*manager_, unit, std::move(ended), services_);
    });
  }
  std::vector<UpdateSnapshot> events() {
    std::lock_guard guard(mutex_);
    return events_;
  }

  test_support::TempDir data_;
  async_runtime::ManualClock clock_;
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<update_preferences::UpdatePreferences> preferences_;
  std::shared_ptr<update_manager::AppUpdateManager> manager_;
  Services services_;
  std::mutex mutex_;
  std::vector<UpdateSnapshot> events_;
  // Atomic because the unit's thread counts while the test polls.
  std::atomic<int> probes_{0};
};

// The store stays busy throughout, so the automatic check uses up its delays before failing, while
// the manual one gives up after a single probe.
TEST_F(Worker, ABusyStoreIsWaitedForByAutomaticUnitsOnly) {
  services_.cold_install_probe = [this](const std::filesystem::path&) {
    ++probes_;
    return std::expected<bool, UpdateError>(std::unexpected(UpdateError::unavailable));
  };
  std::optional<UpdateSnapshot> last;
  auto unit = start(Action::automatic_check, last);
  // The number of probes expected before the next wait. It starts at 1 for the first probe and
  // reaches 7 after the six delays.
  int asked = 1;
  for (const auto delay : kRetryDelays) {
    // The probe before this wait has run, so the one waiter is the wait itself.
    ASSERT_TRUE(test_support::eventually([&] { return probes_ == asked; }));
    // The unit has to be waiting before the clock moves; time advanced too early would pass unseen
    // and leave it stuck.
    clock_.wait_for_waiters(1);
    clock_.advance(delay);
    ++asked;
  }
  unit.join();
  EXPECT_EQ(probes_, 7) << "the first probe and one after each wait";
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, UpdatePhase::failed);
  EXPECT_EQ(last->failure_code, UpdateError::unavailable);
  EXPECT_EQ(manager_->automatic_retry(), update_manager::AutomaticRetry::automatic);

  probes_ = 0;
  // Nobody advances the clock for this unit, so if it did wait, the join below would never return.
  unit = start(Action::manual_check, last);
  unit.join();
  EXPECT_EQ(probes_, 1) << "a manual check fails at once";
  EXPECT_EQ(last->failure_code, UpdateError::unavailable);
  EXPECT_EQ(manager_->automatic_retry(), update_manager::AutomaticRetry::automatic);
}

// A probe that answers true ends each of the three kinds of unit tried here with the recovery
// error, before any check is needed.
TEST_F(Worker, AnInterruptedInstallationStopsEveryUnitButADownload) {
  services_.cold_install_probe = [](const std::filesystem::path&) {
    return std::expected<bool, UpdateError>(true);
  };
  for (const auto action : {Action::restore, Action::manual_check, Action::startup}) {
    std::optional<UpdateSnapshot> last;
    start(action, last).join();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->failure_code, UpdateError::installer_recovery_required);
  }
}

// Follows one manual check from its recorded attempt to the offer, then replays the discovery to
// test the floor it left behind.
TEST_F(Worker, ACheckGoesThroughItsPhasesToTheOfferedRelease) {
  const auto release = rf::release();
  // Holds the release by reference, which is valid because the unit is joined and the later direct
  // call is made inside this test.
  services_.check = [&](const Configuration&,
                        update_manager::AppUpdateManager&) -> std::expected<Found, UpdateError> {
    Found found;
    auto& d = found.checked.discovery;
    d.digest = std::string(64, 'd');
    d.environment = Environment::production;
    d.generation = 3;
    d.issued_at = kNow - 10;
    d.expires_at = kNow + 1000;
    auto& summary = found.checked.described.summary;
    summary.id = d.digest;
    summary.comparison = discovery::Comparison::newer;
    summary.version = release.binding().app_version;
    summary.automatic = true;
    auto& selection = found.checked.described.selection;
    selection.version = release.binding().app_version;
    selection.source = release.binding().source_commit;
    selection.catalog = release.binding().catalog_sha256;
    found.release = release;
    return found;
  };
  std::optional<UpdateSnapshot> last;
  start(Action::manual_check, last).join();
  ASSERT_TRUE(last);

  // The attempt recorded (checking), then the offer; each event one revision after the last.
  std::vector<UpdatePhase> phases;
  // Zero marks that no event has been seen, so the first revision is accepted as it is and each
  // later one must be exactly one higher.
  std::uint64_t revision = 0;
  for (const auto& e : events()) {
    phases.push_back(e.phase);
    if (revision != 0) {
      EXPECT_EQ(e.state_revision, revision + 1);
    }
    revision = e.state_revision;
  }
  EXPECT_EQ(phases, (std::vector<UpdatePhase>{UpdatePhase::checking, UpdatePhase::available}));
  EXPECT_EQ(*last, events().back());
  EXPECT_EQ(last->release->id, release.binding().catalog_sha256);
  EXPECT_EQ(last->discovery->comparison, discovery::Comparison::newer);
  EXPECT_EQ(preferences_->view()->available_version, release.binding().app_version);

  // The store took the discovery's floor: the same record again is fine, an older one is not.
  ASSERT_TRUE(services_.check);
  auto found = services_.check(*services_.configuration(), *manager_);
  ASSERT_TRUE(found);
  EXPECT_EQ(
      reconcile_staged(data_.path(), *found, services_.origins, "1.3.0", manager_->options().now),
      false);
  // The floor stands at 3 after the check, so 2 lies below it and is rejected as a replay.
  found->checked.discovery.generation = 2;
  EXPECT_EQ(
      reconcile_staged(data_.path(), *found, services_.origins, "1.3.0", manager_->options().now),
      std::unexpected(UpdateError::replay_rejected));
}

TEST_F(Worker, ACheckThatOutlivesItsDeadlineFails) {
  // Shared with the hanging check, which may still be on its way out when the test ends.
  auto released = std::make_shared<std::latch>(1);
  services_.check = [released](
                        const Configuration&,
                        update_manager::AppUpdateManager&) -> std::expected<Found, UpdateError> {
    // Blocks until the test opens the latch, which happens only after the unit has been joined.
    // The unit's end can therefore come only from the deadline.
    released->wait();
    return std::unexpected(UpdateError::transfer_failed);
  };
  std::optional<UpdateSnapshot> last;
  auto unit = start(Action::manual_check, last);
  // Waits until the deadline itself is pending on the clock before moving past it.
  clock_.wait_for_waiters(1);
  clock_.advance(kCheckDeadline);
  unit.join();
  released->count_down();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, UpdatePhase::failed);
  EXPECT_EQ(last->failure_code, UpdateError::deadline_exceeded);
  // The failure also reaches the preferences, so it is on record beyond the snapshot.
  const auto policy = preferences_->view().value();
  EXPECT_EQ(policy.actual_check_result, update_preference_store::CheckResult::failed);
  EXPECT_EQ(policy.failure_code, UpdateError::deadline_exceeded);
}

TEST_F(Worker, ADiscardOfAnOperationWithNothingStagedIsRefused) {
  {
    // Sets the operation id by hand so that a discard of it can be registered; the refusal then
    // comes from the run. The block ends the hold on the state before register_work().
    auto state = manager_->lock();
    (*state)->snapshot.operation_id = std::string(64, '3');
  }
  auto unit = manager_->register_work(Action::discard, std::string(64, '3'));
  ASSERT_TRUE(unit);
  // Runs on the test's own thread and stops short of complete(), so the raw outcome can be
  // examined.
  auto ended = run(*manager_, update_manager::Launch{*unit, std::nullopt}, services_);
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(ended));
  EXPECT_EQ(std::get<outcome::Failed>(ended).error, UpdateError::preparation_invalid);
}

// The schedule runs on its own thread against the manual clock, with launches recorded instead of
// started.
TEST_F(Worker, TheScheduleWaitsItsIntervalsAndWakesWhenAUnitEnds) {
  std::vector<Action> requested;
  std::mutex seen;
  update_manager::Hooks hooks;
  hooks.preferences = [this] { return preferences_; };
  // Only notes the action. The launched unit does no work, so it stays registered until the test
  // finishes it below.
  hooks.launch = [&](update_manager::Launch launch) {
    std::lock_guard guard(seen);
    requested.push_back(launch.unit.action);
  };
  manager_->connect(std::move(hooks));
  const auto count = [&] {
    std::lock_guard guard(seen);
    return requested.size();
  };

  std::stop_source stop;
  // The flag says that a start-up unit has already run, so the schedule begins with a wait instead
  // of a launch.
  std::thread schedule([&] { run_schedule(*manager_, true, clock_, stop.get_token()); });
  clock_.wait_for_waiters(1);
  EXPECT_EQ(count(), 0u) << "after a start-up unit the schedule waits first";
  clock_.advance(kAutomaticInterval);
  ASSERT_TRUE(test_support::eventually([&] { return count() == 1; }));
  EXPECT_EQ(requested[0], Action::automatic_check);

  // That unit is deferred: the schedule wakes and retries after the short wait, not the long
  // one (which a few seconds of polling in steps of one second could never reach).
  const auto id = manager_->snapshot()->operation_id.value();
  ASSERT_TRUE(manager_->finish_state(id, outcome::Deferred{}));
  EXPECT_TRUE(test_support::eventually(
      [&] {
        // Each poll moves the clock one second, so the retry is reached whatever moment the
        // schedule begins its wait.
        clock_.advance(std::chrono::seconds(1));
        return count() == 2;
      },
      std::chrono::seconds(5)));
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(requested[1], Action::automatic_check);
  // The schedule runs until its token is stopped, so the request has to come before the join.
  stop.request_stop();
  schedule.join();
}

}  // namespace
}  // namespace caldermoss::updates::update_worker
