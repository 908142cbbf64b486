/*
 * Checks the life of a single unit of work directly on the manager, with no hooks connected:
 * registering it, reporting progress, cancelling and finishing. A test first offers a release by
 * writing to the locked state, registers a unit, and then passes that unit's operation id to the
 * later calls. The id decides whether a call still counts, because a call with another id must
 * leave the snapshot alone. Each accepted change raises the state revision by one, and the emitted
 * snapshots are recorded for comparison with the current one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "release_fixture.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::updates::update_manager {
namespace {

namespace rf = release_fixture;
using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

class Work : public ::testing::Test {
 protected:
  Work() {
    ManagerOptions options;
    options.current_version = "1.3.0";
    // The receiver of snapshots comes with the options here, so events are recorded although
    // `connect` is never called.
    options.emit = [this](const UpdateSnapshot& s) { emitted_.push_back(s); };
    manager_ = AppUpdateManager::create(std::move(options));
  }
  // The page was offered `release_`.
  void offer() {
    auto state = manager_->lock();
    // A failed ASSERT returns only from this helper, not from the test that called it.
    ASSERT_TRUE(state);
    (*state)->release = release_;
    (*state)->snapshot.phase = UpdatePhase::available;
  }
  UpdateSnapshot snapshot() { return manager_->snapshot().value(); }

  std::shared_ptr<AppUpdateManager> manager_;
  catalog::VerifiedRelease release_ = rf::release();
  std::vector<UpdateSnapshot> emitted_;
};

// Registration compares the payload with the digest of the offered release, so it fails both
// before an offer and for a different digest. Neither refusal may use up the place of the running
// unit, since the right digest is accepted straight afterwards.
TEST_F(Work, ADownloadMustNameTheOfferedReleaseAndRunsAlone) {
  const std::string digest = release_.binding().catalog_sha256;
  EXPECT_EQ(manager_->register_work(Action::download, digest).error(),
            UpdateError::preparation_invalid)
      << "nothing offered";
  offer();
  EXPECT_EQ(manager_->register_work(Action::download, std::string(64, '0')).error(),
            UpdateError::preparation_invalid);
  const auto before = snapshot();

  auto unit = manager_->register_work(Action::download, digest);
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->work.download);
  EXPECT_EQ(unit->work.app_version, release_.binding().app_version);
  EXPECT_EQ(unit->release->catalog_sha256(), release_.catalog_sha256());
  EXPECT_EQ(unit->snapshot.phase, UpdatePhase::downloading);
  EXPECT_EQ(unit->snapshot.operation_id, unit->work.operation_id);
  // The revision counts accepted changes: the two refusals before it added nothing and the
  // registration adds one.
  EXPECT_EQ(unit->snapshot.state_revision, before.state_revision + 1);
  EXPECT_FALSE(manager_->update_idle());

  // A second unit is refused and changes nothing.
  EXPECT_EQ(manager_->register_work(Action::restore, std::nullopt).error(),
            UpdateError::unavailable);
  EXPECT_EQ(snapshot(), unit->snapshot);
}

// Progress is kept only for a download with a usable total. 10 of 100 is stored, while 101 of 100,
// 0 of 0 and a figure reported during `verifying` leave it empty. The phase is still set and a
// snapshot emitted, with the revision up by one in every case.
TEST_F(Work, ProgressOfTheRunningUnitOnly) {
  offer();
  auto unit = manager_->register_work(Action::download, release_.binding().catalog_sha256);
  ASSERT_TRUE(unit);
  const auto& id = unit->work.operation_id;
  const struct {
    UpdatePhase phase;
    std::uint64_t bytes, total;
    std::optional<update_state::UpdateProgress> progress;
  } cases[] = {
      {UpdatePhase::downloading, 10, 100, update_state::UpdateProgress{10, 100}},
      {UpdatePhase::downloading, 101, 100, std::nullopt},
      {UpdatePhase::downloading, 0, 0, std::nullopt},
      {UpdatePhase::verifying, 10, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto revision = snapshot().state_revision;
    manager_->progress(id, c.phase, c.bytes, c.total);
    ASSERT_FALSE(emitted_.empty());
    EXPECT_EQ(emitted_.back(), snapshot());
    EXPECT_EQ(snapshot().phase, c.phase);
    EXPECT_EQ(snapshot().progress, c.progress);
    EXPECT_EQ(snapshot().state_revision, revision + 1);
  }
  const auto events = emitted_.size();
  const auto before = snapshot();
  // An id that isn't the running unit's is ignored without an error, so a late report from an
  // ended unit can't alter the state of its successor.
  manager_->progress(std::string(64, 'f'), UpdatePhase::downloading, 1, 2);
  EXPECT_EQ(emitted_.size(), events);
  EXPECT_EQ(snapshot(), before);
}

// The answer has three forms: an error if the id can't be cancelled, a snapshot if a running
// download was asked to stop, and an empty value once that download has ended.
TEST_F(Work, CancelStopsOnlyTheRunningDownload) {
  EXPECT_EQ(manager_->request_cancel(std::string(64, 'a')).error(),
            UpdateError::preparation_invalid);
  auto check = manager_->register_work(Action::manual_check, std::nullopt);
  ASSERT_TRUE(check);
  EXPECT_EQ(manager_->request_cancel(check->work.operation_id).error(),
            UpdateError::preparation_invalid);
  // The check must end before the download can be registered, as only one unit runs at a time.
  ASSERT_TRUE(manager_->finish_state(check->work.operation_id,
                                     outcome::Failed{UpdateError::transfer_failed}));

  offer();
  auto unit = manager_->register_work(Action::download, release_.binding().catalog_sha256);
  ASSERT_TRUE(unit);
  auto cancelled = manager_->request_cancel(unit->work.operation_id);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_TRUE((*cancelled)->cancel_requested);
  EXPECT_TRUE(unit->work.cancel.stop_requested()) << "the unit's copy shares the cancellation";
  EXPECT_EQ(emitted_.back(), **cancelled);

  // Ended: a cancel of that operation now means discarding what it staged.
  ASSERT_TRUE(
      manager_->finish_state(unit->work.operation_id, outcome::Failed{UpdateError::cancelled}));
  EXPECT_EQ(manager_->request_cancel(unit->work.operation_id).value(), std::nullopt);
}

// The first finish with the right id takes effect and frees the manager. A wrong id, or the same
// id a second time, gives an empty value and no error.
TEST_F(Work, FinishingRecordsTheOutcomeOnce) {
  auto unit = manager_->register_work(Action::restore, std::nullopt);
  ASSERT_TRUE(unit);
  EXPECT_EQ(manager_->finish_state(std::string(64, 'e'), outcome::Settled{}).value(), std::nullopt);
  auto failed = manager_->finish_state(unit->work.operation_id,
                                       outcome::Failed{UpdateError::artifact_invalid});
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->phase, UpdatePhase::failed);
  EXPECT_EQ((*failed)->failure_code, UpdateError::artifact_invalid);
  EXPECT_TRUE(manager_->update_idle());
  EXPECT_EQ(manager_->finish_state(unit->work.operation_id, outcome::Settled{}).value(),
            std::nullopt);

  auto again = manager_->register_work(Action::restore, std::nullopt);
  ASSERT_TRUE(again);
  // Registering a unit clears the failure code that the previous one left in the snapshot.
  EXPECT_FALSE(again->snapshot.failure_code);
  auto settled = manager_->finish_state(again->work.operation_id, outcome::Settled{});
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((*settled)->phase, UpdatePhase::idle);
  EXPECT_FALSE((*settled)->operation_id);
}

TEST_F(Work, TheRevisionStopsAtTheLargestExactNumber) {
  {
    // The inner block gives the lock back before `register_work` needs the state.
    auto state = manager_->lock();
    (*state)->snapshot.state_revision = kMaxStateRevision;
  }
  EXPECT_EQ(manager_->register_work(Action::restore, std::nullopt).error(),
            UpdateError::unavailable);
  // The refusal comes before anything is recorded, so the manager stays idle and the counter
  // doesn't wrap.
  EXPECT_TRUE(manager_->update_idle());
  EXPECT_EQ(snapshot().state_revision, kMaxStateRevision);
}

}  // namespace
}  // namespace caldermoss::updates::update_manager
