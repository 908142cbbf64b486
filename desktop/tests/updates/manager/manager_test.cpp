// The manager's rules for starting, joining, queueing and finishing units, with the units
// themselves not run: each launch is only recorded.

#include <gtest/gtest.h>

#include <vector>

#include "release_fixture.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::updates::update_manager {
namespace {

namespace rf = release_fixture;
using update_preferences::UpdatePolicy;
using update_preferences::UpdatePreferences;
using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

// Start value of the fixture's clock. It lies inside the release's validity, and tests that need
// an expired release move `now_` to 4'000'000'000.
constexpr std::uint64_t kNow = 1'800'000'000;

// The answer of an operation that found its unit replaced: no error and no snapshot.
bool nothing(const std::expected<std::optional<UpdateSnapshot>, UpdateError>& answer) {
  // The order matters: the outer value is tested first, so an error answers false and its missing
  // optional is never read.
  return answer && !*answer;
}

// Joins a real manager and real preferences in a temporary directory with hooks that only record.
// Since the launch hook runs nothing, a launched unit stays the current one until the test ends it
// through `finish_state` or `complete_discovery`, and a second unit can't be registered before
// that.
class Manager : public ::testing::Test {
 protected:
  Manager() { connect(true); }

  // Replaces both the preferences and the manager, which drops any unit still running in the old
  // one. The directory stays the same and the recording vectors aren't cleared, so a test that
  // counts events after a second call still sees the earlier ones.
  void connect(bool channel_configured) {
    preferences_ = UpdatePreferences::open(data_.path(), channel_configured, std::nullopt);
    ManagerOptions options;
    options.current_version = "1.3.0";
    // Reads `now_` through `this` at each call, so assigning the member moves the time for a
    // manager that already exists.
    options.now = [this]() -> std::expected<std::uint64_t, UpdateError> { return now_; };
    manager_ = AppUpdateManager::create(std::move(options));
    Hooks hooks;
    hooks.emit = [this](const UpdateSnapshot& s) { emitted_.push_back(s); };
    hooks.emit_policy = [this](const UpdatePolicy& p) { policies_.push_back(p); };
    hooks.preferences = [this] { return preferences_; };
    hooks.launch = [this](Launch launch) { launched_.push_back(std::move(launch.unit)); };
    hooks.start_schedule = [this](bool startup) { schedules_.push_back(startup); };
    manager_->connect(std::move(hooks));
  }

  // Registers a unit as `start` would, without a launch.
  Registered running(Action action, std::optional<std::string_view> payload = std::nullopt) {
    auto unit = manager_->register_work(action, payload);
    // The streamed text is evaluated only when the expectation fails, so `error()` is not called
    // on a successful answer.
    EXPECT_TRUE(unit) << error::code(unit.error());
    return *unit;
  }
  void offer() {
    // One lock covers both writes, so the release and the phase change together. It is given up on
    // return, before the test calls the manager again.
    auto state = manager_->lock();
    (*state)->release = release_;
    (*state)->snapshot.phase = UpdatePhase::available;
  }
  // Builds a package whose record id is the operation that staged it; the manager later publishes
  // that id as the snapshot's `operation_id`. The 1000 is the space reservation that
  // `restart_status` holds against the free bytes: 1000 free bytes pass and 999 do not.
  transaction_recovery::ReadyUpdate ready(const std::string& id) {
    transaction_state::TransactionRecord record;
    record.id = id;
    return transaction_recovery::ReadyUpdate{
        std::move(record),
        *update_state::ReleaseSummary::from_release(release_, update_state::RuntimeReuse::reused),
        nullptr,
        1000,
        {},
        release_};
  }
  // The manager holds the ready package of a finished download.
  std::string hold_ready() {
    // The offer has to come first, because a download is registered only when its payload names
    // the digest of the offered release. The unit is then finished under its own id, which leaves
    // the manager idle with the package in hand.
    offer();
    auto unit = running(Action::download, release_.binding().catalog_sha256);
    const auto id = unit.work.operation_id;
    EXPECT_TRUE(manager_->finish_state(id, outcome::Ready{ready(id)}));
    return id;
  }
  UpdateSnapshot snapshot() { return manager_->snapshot().value(); }
  // Three answers: no value means that no check is queued, true that an automatic one waits, and
  // false that a manual one waits.
  std::optional<bool> queued() { return (*manager_->lock())->queued_check; }
  // Makes a check result whose validity window, from `kNow - 10` to `kNow + 1000`, contains the
  // fixture's clock. The summary's id repeats the discovery digest, and a version is given except
  // when the comparison is `unavailable`.
  discovery_check::Checked checked(discovery::Comparison comparison) {
    discovery_check::Checked out;
    out.discovery.digest = std::string(64, 'd');
    out.discovery.issued_at = kNow - 10;
    out.discovery.expires_at = kNow + 1000;
    out.described.summary.id = out.discovery.digest;
    out.described.summary.comparison = comparison;
    if (comparison != discovery::Comparison::unavailable)
      out.described.summary.version = release_.binding().app_version;
    return out;
  }

  // Members are destroyed in reverse order, so the directory outlives the preferences and the
  // manager that were opened on it.
  test_support::TempDir data_;
  std::uint64_t now_ = kNow;
  std::shared_ptr<UpdatePreferences> preferences_;
  std::shared_ptr<AppUpdateManager> manager_;
  catalog::VerifiedRelease release_ = rf::release();
  std::vector<UpdateSnapshot> emitted_;
  std::vector<UpdatePolicy> policies_;
  std::vector<Registered> launched_;
  std::vector<bool> schedules_;
};

// The snapshot returned by the first query already shows the unit which that query started, so the
// caller sees `checking` and the new operation id without asking twice. The same snapshot is the
// last one emitted.
TEST_F(Manager, TheFirstStatusStartsTheStartUpUnitAndTheSchedule) {
  const auto first = manager_->status();
  ASSERT_TRUE(first);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].action, Action::startup);
  EXPECT_EQ(first->phase, UpdatePhase::checking);
  EXPECT_EQ(first->operation_id, launched_[0].work.operation_id);
  EXPECT_EQ(emitted_.back(), *first);
  EXPECT_EQ(schedules_, std::vector<bool>{true}) << "the schedule begins with its wait";

  // Later queries only read; the schedule starts once.
  EXPECT_EQ(manager_->status(), *first);
  EXPECT_EQ(launched_.size(), 1u);
  EXPECT_EQ(schedules_.size(), 1u);

  // A package left being verified with nothing running is restored again.
  ASSERT_TRUE(
      manager_->finish_state(*first->operation_id, outcome::Failed{UpdateError::transfer_failed}));
  (*manager_->lock())->snapshot.phase = UpdatePhase::verifying;
  ASSERT_TRUE(manager_->status());
  ASSERT_EQ(launched_.size(), 2u);
  // The start-up is spent on the first status, so this later launch is a restore and not a second
  // start-up.
  EXPECT_EQ(launched_[1].action, Action::restore);
}

TEST_F(Manager, WithoutAChannelNoCheckStarts) {
  // Replaces the manager from the constructor, which was built with a channel.
  connect(false);
  const auto before = snapshot();
  // A request without a channel is no error: it answers with the unchanged snapshot and launches
  // nothing.
  EXPECT_EQ(manager_->request_check_action(false, Action::manual_check), before);
  EXPECT_TRUE(launched_.empty());
  ASSERT_TRUE(manager_->status());
  EXPECT_TRUE(schedules_.empty());
}

// A request that meets a running unit returns the current snapshot and launches nothing; the
// difference lies in what is queued. It joins a unit that is itself a check, or a start-up whose
// check has begun, and leaves the queue empty. Otherwise it waits. In the restore case the flags
// true, true, false end as false, so a manual request takes the place of a queued automatic one.
TEST_F(Manager, ChecksWhileAnotherUnitRunsJoinOrQueue) {
  const struct {
    const char* name;
    Action running;
    bool begun;
    std::vector<bool> requests;  // automatic flags, in order
    // What the queue holds after all requests of the case; no value means that they joined the
    // running unit.
    std::optional<bool> queued;
  } cases[] = {
      {"manual during a download", Action::download, false, {false}, false},
      {"automatic during a manual check", Action::manual_check, false, {true}, std::nullopt},
      {"manual during a start-up that has not begun its check",
       Action::startup,
       false,
       {false},
       false},
      {"manual during a start-up that began its check",
       Action::startup,
       true,
       {false},
       std::nullopt},
      {"two automatic and a manual during a restore",
       Action::restore,
       false,
       {true, true, false},
       false},
      {"automatic during a discard", Action::discard, false, {true}, true},
  };
  for (const auto& c : cases) {
    // The unit of the previous case was never finished and would block the next registration, so
    // each case gets a new manager with an empty queue.
    connect(true);
    std::optional<std::string> payload;
    if (c.running == Action::download) {
      offer();
      payload = release_.binding().catalog_sha256;
    } else if (c.running == Action::discard) {
      // A discard takes as its payload the operation id of the package it removes, so one must be
      // staged first.
      payload = hold_ready();
    }
    auto unit = running(c.running, payload);
    // The flag is reached through a pointer that the manager's own record shares, so storing it on
    // this copy is enough to make a start-up count as having begun its check.
    unit.work.attempt_begun->store(c.begun);
    // Taken after the unit is registered. Comparing every answer with it shows that queueing alone
    // doesn't touch the snapshot, not even its revision.
    const auto during = snapshot();
    for (const bool automatic : c.requests) {
      EXPECT_EQ(manager_->request_check_action(
                    automatic, automatic ? Action::automatic_check : Action::manual_check),
                during)
          << c.name;
    }
    EXPECT_TRUE(launched_.empty()) << c.name;
    EXPECT_EQ(queued(), c.queued) << c.name;
  }
}

// Ending a unit takes two steps: `finish_state` records the outcome and frees the place, then
// `after_completion` launches the check that waited. The download fails here, so a queued check
// doesn't depend on the success of the unit before it.
TEST_F(Manager, AQueuedCheckStartsWhenItsUnitCompletes) {
  offer();
  auto download = running(Action::download, release_.binding().catalog_sha256);
  ASSERT_TRUE(manager_->request_check_action(false, Action::manual_check));
  ASSERT_TRUE(manager_->finish_state(download.work.operation_id,
                                     outcome::Failed{UpdateError::transfer_failed}));
  manager_->after_completion(download.work, false);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].action, Action::manual_check);
  // The queue is emptied by the launch, so the same request can't start a second check.
  EXPECT_EQ(queued(), std::nullopt);
}

// The same call has two meanings. While a download runs, it requests a stop and the unit remains
// current; when nothing runs and the id names the staged package, it launches a discard that
// carries this id as `previous_operation_id`.
TEST_F(Manager, CancelStopsADownloadOrDiscardsWhatWasStaged) {
  const auto id = hold_ready();
  // Nothing runs: the staged package of that operation is discarded.
  auto discard = manager_->cancel(id);
  ASSERT_TRUE(discard);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].action, Action::discard);
  EXPECT_EQ(launched_[0].work.previous_operation_id, id);
  EXPECT_FALSE((*manager_->lock())->ready) << "a discard drops the ready package";

  // A running check cannot be cancelled; neither can an operation that is not current.
  ASSERT_TRUE(manager_->finish_state(launched_[0].work.operation_id, outcome::Settled{}));
  auto check = running(Action::manual_check);
  EXPECT_EQ(manager_->cancel(check.work.operation_id).error(), UpdateError::preparation_invalid);
  // The check is still running here, and the id of the discarded package no longer names anything
  // that could be cancelled.
  EXPECT_EQ(manager_->cancel(id).error(), UpdateError::preparation_invalid);
  ASSERT_TRUE(manager_->finish_state(check.work.operation_id, outcome::Settled{}));

  offer();
  auto download = running(Action::download, release_.binding().catalog_sha256);
  auto cancelled = manager_->cancel(download.work.operation_id);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancel_requested);
  // The unit's copy of the cancellation is linked to the manager's, which is how running work
  // learns of the request. The cancel itself is a single state change, so the revision rises by
  // exactly one.
  EXPECT_TRUE(download.work.cancel.stop_requested());
  EXPECT_EQ(cancelled->state_revision, download.snapshot.state_revision + 1);
}

// The two refusals differ: a closed gate answers `preparation_invalid`, while an exhausted
// revision counter answers `unavailable`. Neither may leave a registered unit or a launch behind.
TEST_F(Manager, AClosedGateOrTheLastRevisionAdmitsNothing) {
  ASSERT_TRUE(manager_->admission()->close());
  EXPECT_EQ(manager_->start(Action::manual_check).error(), UpdateError::preparation_invalid);
  // Without reopening, the next start would be refused by the gate and the revision limit would
  // not be tested.
  ASSERT_TRUE(manager_->admission()->reopen());

  (*manager_->lock())->snapshot.state_revision = kMaxStateRevision;
  // Read after the revision was set to its limit, so equality below means that the refused start
  // neither raised the counter nor changed the phase.
  const auto before = snapshot();
  EXPECT_EQ(manager_->start(Action::manual_check).error(), UpdateError::unavailable);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(launched_.empty());
}

TEST_F(Manager, FinishingKeepsAValidReadyPackageThroughALostNetwork) {
  const auto id = hold_ready();
  // Registers a new check at each call. It is used twice, because the first check has to end
  // before the second can be registered.
  const auto late = [&] { return running(Action::manual_check); };

  // Not the current unit: nothing changes.
  auto check = late();
  const auto before = snapshot();
  EXPECT_TRUE(nothing(manager_->finish_state(std::string(64, 'f'), outcome::Settled{})));
  EXPECT_EQ(snapshot(), before);

  // A check replaces the package in the snapshot while it runs. When it fails on the network and
  // the release is still valid, the package comes back with its own operation id and the failure
  // is not shown.
  auto kept = manager_->finish_state(check.work.operation_id,
                                     outcome::Failed{UpdateError::transfer_failed});
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->phase, UpdatePhase::ready);
  EXPECT_EQ((*kept)->operation_id, id);
  EXPECT_EQ((*kept)->failure_code, std::nullopt);

  // Once the release has expired the same failure drops the package.
  now_ = 4'000'000'000;
  check = late();
  // The only difference from the kept case that matters is the clock, now past the release's
  // expiry. The failure is published this time and the ready package is gone from the state.
  auto dropped = manager_->finish_state(check.work.operation_id,
                                        outcome::Failed{UpdateError::deadline_exceeded});
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_EQ((*dropped)->phase, UpdatePhase::failed);
  EXPECT_EQ((*dropped)->failure_code, UpdateError::deadline_exceeded);
  EXPECT_FALSE((*manager_->lock())->ready);
}

// Deferring ends the unit as failed with `unavailable`, and also leaves a retry request whose kind
// follows the action: `startup` for a start-up, `automatic` for an automatic check. While the unit
// still runs the request is `none`.
TEST_F(Manager, ADeferredUnitAsksForARetryOfItsKind) {
  for (const auto action : {Action::startup, Action::automatic_check}) {
    connect(true);
    auto unit = running(action);
    EXPECT_EQ(manager_->automatic_retry(), AutomaticRetry::none);
    // Remembered before the unit ends. The generation must be larger afterwards, since that is how
    // a waiter can tell that something happened after it last looked.
    const auto seen = manager_->notifier().generation();
    auto ended = manager_->finish_state(unit.work.operation_id, outcome::Deferred{});
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->phase, UpdatePhase::failed);
    EXPECT_EQ((*ended)->failure_code, UpdateError::unavailable);
    EXPECT_GT(manager_->notifier().generation(), seen);
    EXPECT_EQ(manager_->automatic_retry(),
              action == Action::startup ? AutomaticRetry::startup : AutomaticRetry::automatic);
  }
  // A discovery never ends through this door.
  auto unit = running(Action::manual_check);
  // `finish_state` refuses a discovery because that outcome goes through `complete_discovery`,
  // which also records the result in the preferences.
  EXPECT_EQ(manager_
                ->finish_state(unit.work.operation_id,
                               outcome::Discovered{checked(discovery::Comparison::current),
                                                   std::nullopt, std::nullopt})
                .error(),
            UpdateError::preparation_invalid);
}

// The cases run in sequence on one manager that already holds a staged package. The first
// discovery brings no ready package, and its snapshot is `available` without an operation id: what
// is published follows from what the discovery carries, not from what was held before.
TEST_F(Manager, ADiscoveryPublishesWhatItFound) {
  const auto id = hold_ready();
  const struct {
    const char* name;
    discovery::Comparison comparison;
    bool release;
    bool ready;
    UpdatePhase phase;
    update_preference_store::CheckResult result;
    // The version stored in the preferences as available. Only a newer release sets it; one that
    // is merely `ahead` is still offered in the snapshot but leaves this empty.
    std::optional<std::string> available;
  } cases[] = {
      {"ahead", discovery::Comparison::ahead, true, false, UpdatePhase::available,
       update_preference_store::CheckResult::ahead, std::nullopt},
      {"newer", discovery::Comparison::newer, true, false, UpdatePhase::available,
       update_preference_store::CheckResult::available,
       std::string(update_fixture::kReleaseVersion)},
      {"newer, staged", discovery::Comparison::newer, true, true, UpdatePhase::ready,
       update_preference_store::CheckResult::available,
       std::string(update_fixture::kReleaseVersion)},
      {"current", discovery::Comparison::current, false, false, UpdatePhase::idle,
       update_preference_store::CheckResult::up_to_date, std::nullopt},
  };
  for (const auto& c : cases) {
    auto unit = running(Action::manual_check);
    ASSERT_TRUE(manager_->begin_check_attempt(unit.work)) << c.name;
    auto published = manager_->complete_discovery(
        unit.work, outcome::Discovered{checked(c.comparison),
                                       c.release ? std::optional(release_) : std::nullopt,
                                       c.ready ? std::optional(ready(id)) : std::nullopt});
    ASSERT_TRUE(published && *published) << c.name;
    const auto& s = **published;
    EXPECT_EQ(s.phase, c.phase) << c.name;
    // Only a ready package gives the finished snapshot an operation id, and it is that of the
    // download which staged it, not that of the check.
    EXPECT_EQ(s.operation_id, c.ready ? std::optional(id) : std::nullopt) << c.name;
    EXPECT_EQ(s.release.has_value(), c.release) << c.name;
    EXPECT_EQ(s.discovery->comparison, c.comparison) << c.name;
    EXPECT_EQ(s.last_checked_at, kNow) << c.name;
    EXPECT_TRUE(s.valid()) << c.name;
    const auto policy = preferences_->view().value();
    EXPECT_EQ(policy.actual_check_result, c.result) << c.name;
    EXPECT_EQ(policy.available_version, c.available) << c.name;
    // `complete_discovery` ends the unit by itself, so the next case can register its check
    // without a `finish_state` in between.
    EXPECT_TRUE(manager_->update_idle()) << c.name;
  }

  // A replaced unit publishes nothing; a cancelled one is refused.
  auto unit = running(Action::manual_check);
  Work other = unit.work;
  // Only the id differs from the running unit, which is enough to make this work count as
  // replaced.
  other.operation_id = std::string(64, 'e');
  const auto before = snapshot();
  EXPECT_TRUE(nothing(manager_->complete_discovery(
      other, outcome::Discovered{checked(discovery::Comparison::current), {}, {}})));
  EXPECT_EQ(snapshot(), before);
  // The unit is still the current one, so the answer is the error `cancelled` and not the empty
  // answer that a replaced unit gets.
  unit.work.cancel.request_stop();
  EXPECT_EQ(manager_
                ->complete_discovery(
                    unit.work, outcome::Discovered{checked(discovery::Comparison::current), {}, {}})
                .error(),
            UpdateError::cancelled);
}

TEST_F(Manager, AFailedDownloadSuppressesItsVersionAndAFailedCheckNothing) {
  const auto revision = preferences_->view()->preference_revision.value();
  // The save names the revision it is based on, which is why that was read just before.
  ASSERT_TRUE(preferences_->save(true, revision));
  const std::string version(update_fixture::kReleaseVersion);
  int started = 0;
  // Tells whether the preferences let an automatic download of this version start. The callback
  // runs only if they do, so a raised counter is the answer: from 0 to 1 gives true, an unchanged
  // count gives false. The returned value itself is of no interest.
  const auto downloads_automatically = [&] {
    const int before = started;
    (void)preferences_->automatic_download(version,
                                           [&]() -> std::expected<UpdateSnapshot, UpdateError> {
                                             ++started;
                                             return UpdateSnapshot{};
                                           });
    return started > before;
  };

  auto check = running(Action::manual_check);
  manager_->suppress_failed_download(check.work, outcome::Failed{UpdateError::transfer_failed});
  // Frees the place, so that the download below can be registered.
  ASSERT_TRUE(manager_->finish_state(check.work.operation_id, outcome::Settled{}));
  EXPECT_TRUE(downloads_automatically()) << "a failed check suppresses nothing";

  offer();
  auto download = running(Action::download, release_.binding().catalog_sha256);
  manager_->suppress_failed_download(download.work, outcome::Failed{UpdateError::artifact_invalid});
  ASSERT_TRUE(manager_->finish_state(download.work.operation_id,
                                     outcome::Failed{UpdateError::artifact_invalid}));
  EXPECT_FALSE(downloads_automatically());
  ASSERT_FALSE(policies_.empty());

  // The user's own download lifts the suppression again.
  offer();
  // Unlike `running`, this goes through the manager's public entry, which registers the unit,
  // launches it and lifts the suppression. The offer has to be renewed first, because the failed
  // download had moved the phase away from `available`.
  ASSERT_TRUE(manager_->download(release_.binding().catalog_sha256));
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].action, Action::download);
  EXPECT_TRUE(downloads_automatically());
}

// The preferences keep the attempt and the snapshot keeps the completed check. Beginning an
// attempt sets `last_attempt_at` and the unit's flag while `last_checked_at` stays empty; a failed
// attempt then stores its result and code in the preferences.
TEST_F(Manager, ACheckAttemptOfAReplacedUnitLeavesThePreferencesAlone) {
  auto unit = running(Action::manual_check);
  Work replaced = unit.work;
  replaced.operation_id = std::string(64, 'e');
  const auto before = preferences_->view().value();
  // The refusal is an error here, not an empty answer, so the caller knows that it must not go on
  // with the check.
  EXPECT_EQ(manager_->begin_check_attempt(replaced).error(), UpdateError::cancelled);
  EXPECT_EQ(preferences_->view().value(), before);

  ASSERT_TRUE(manager_->begin_check_attempt(unit.work));
  EXPECT_TRUE(unit.work.attempt_begun->load());
  EXPECT_EQ(snapshot().last_checked_at, std::nullopt) << "an attempt is not yet a check";
  EXPECT_EQ(preferences_->view()->last_attempt_at, kNow);
  manager_->finish_check_attempt(unit.work, outcome::Failed{UpdateError::transfer_failed});
  const auto ended = preferences_->view().value();
  EXPECT_EQ(ended.actual_check_result, update_preference_store::CheckResult::failed);
  EXPECT_EQ(ended.failure_code, UpdateError::transfer_failed);
}

TEST_F(Manager, RestartStatusRetiresAnExpiredPackageOnlyUnderAFencedPreparation) {
  const auto id = hold_ready();
  // Makes a probe that reports a chosen amount of free space, so the result doesn't depend on the
  // disk the test runs on.
  const auto space = [](std::uint64_t bytes) {
    return [bytes]() -> std::expected<std::uint64_t, UpdateError> { return bytes; };
  };
  bool fenced = false;
  // Stands in for the preparation that must surround a retirement. The manager hands over its
  // `retire` step, and the step runs only while `fenced` is true; otherwise the error returned
  // here reaches the caller.
  const AppUpdateManager::UnderPreparation preparation =
      [&](const std::function<std::expected<void, UpdateError>()>& retire)
      -> std::expected<void, UpdateError> {
    if (!fenced)
      return std::unexpected(UpdateError::preparation_invalid);
    return retire();
  };
  const auto status = [&](std::string_view operation, std::uint64_t bytes) {
    return manager_->restart_status(operation, data_.path(), space(bytes), preparation,
                                    {std::string(rf::kBase), std::string(rf::kBase)});
  };

  // Operation ids are compared exactly, so the same id in capitals does not name the package.
  std::string upper = id;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(status(upper, 1000).error(), UpdateError::preparation_invalid);
  EXPECT_TRUE(status(id, 1000)) << "space equal to the reservation is enough";
  const auto before = snapshot();
  // One byte below the reservation. Lack of space is only reported; the package stays ready for a
  // later try.
  EXPECT_EQ(status(id, 999).error(), UpdateError::disk_insufficient);
  EXPECT_EQ(snapshot(), before);

  now_ = 4'000'000'000;
  EXPECT_EQ(status(id, 1000).error(), UpdateError::preparation_invalid);
  EXPECT_EQ(snapshot(), before) << "not fenced: nothing retired";
  fenced = true;
  // Cleared so that the last expectation proves that retiring emits exactly one snapshot, the one
  // now current.
  emitted_.clear();
  EXPECT_EQ(status(id, 1000).error(), UpdateError::expired);
  const auto after = snapshot();
  EXPECT_EQ(after.phase, UpdatePhase::failed);
  EXPECT_EQ(after.failure_code, UpdateError::expired);
  EXPECT_EQ(after.operation_id, std::nullopt);
  EXPECT_EQ(emitted_, std::vector<UpdateSnapshot>{after});
}

}  // namespace
}  // namespace caldermoss::updates::update_manager
