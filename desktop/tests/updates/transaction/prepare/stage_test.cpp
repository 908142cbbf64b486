/*
 * Checks how staging an update stops early and what it leaves behind on disk and in the
 * transaction record. The fixture stores a staging record bound to a test release, and run()
 * restores that release as an official update and stages it with a context under the test's
 * control. The tests steer it through an accepted selection, the reported free space and the stop
 * token, then look at the result, the stored record and the stage directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "release_fixture.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/catalog/official/official.hpp"
#include "updates/transaction/prepare/transaction_prepare.hpp"

namespace caldermoss::updates::transaction_prepare {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;
namespace rf = release_fixture;
using transaction_state::TransactionStage;

class Stage : public ::testing::Test {
 protected:
  Stage() {
    // The record is bound to the same release that run() stages. `release_` is ready by now
    // because member initializers run before the constructor body.
    record_ = fx::record(TransactionStage::staging, release_.binding());
    // This store closes when the constructor ends, so it doesn't hold the directory while a test
    // runs.
    auto store = open();
    EXPECT_TRUE(store.write_with_installed_app(
        record_, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
    context_.app_data_directory = data_.path();
    // Nothing here creates this directory, which fits the space sums below: they count the runtime
    // as not reused.
    context_.embedded_runtime_directory = data_.path() / "no-embedded-runtime";
    context_.origins = fx::kOrigins;
    // A fixed time keeps the runs repeatable. It lies between the two times given to
    // accept_selection in the first test.
    context_.unix_now = []() -> std::expected<std::uint64_t, UpdateError> { return 1'800'000'000; };
  }
  TransactionStore open() {
    auto store = TransactionStore::open(data_.path(), fx::kOrigins);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // Can be called more than once in a test. `record_` keeps its first revision, so a second run
  // hands in a record older than the stored one.
  std::expected<ReadyTransaction, UpdateError> run() {
    auto update = official::restore(release_, rf::trust(), {"1.3.0", data_.path() / "install"});
    EXPECT_TRUE(update);
    return stage(record_, *update, release_, cancelled_.get_token(), {}, context_);
  }
  fs::path stage_dir() const { return data_.path() / "app-updates/staging" / record_.id; }
  // The two dereferences unwrap the read result and the optional record, so this may only be
  // called while a readable record exists.
  transaction_state::TransactionRecord stored() { return **open().read(); }

  test_support::TempDir data_;
  catalog::VerifiedRelease release_ = rf::release();
  transaction_state::TransactionRecord record_;
  StagingContext context_;
  // A stop request can't be taken back, so every run() after it sees the cancel.
  std::stop_source cancelled_;
};

TEST_F(Stage, ASelectionOfAnotherReleaseStopsItBeforeTheStageExists) {
  const auto binding = release_.binding();
  // The selection keeps the release's environment, commit and catalog hash but names version
  // 9.9.9, so the release being staged is no longer the selected one.
  ASSERT_TRUE(open().accept_selection(
      {binding.environment, 9, fx::hex('9'), 1'799'999'000, 1'800'001'000},
      {std::string("9.9.9"), binding.source_commit, binding.catalog_sha256},
      [] { return std::expected<std::uint64_t, UpdateError>(1'800'000'000); }));

  EXPECT_EQ(run(), std::unexpected(UpdateError::requirement_mismatch));
  EXPECT_FALSE(fs::exists(stage_dir()));
  // This refusal isn't written as a failure: the record stays in staging, whereas a lack of space
  // ends it.
  EXPECT_EQ(stored().stage, TransactionStage::staging);
}

TEST_F(Stage, TheFirstSpaceCheckCountsEverythingTheUpdateNeeds) {
  const auto summary =
      update_state::ReleaseSummary::from_release(release_, update_state::RuntimeReuse::not_reused);
  ASSERT_TRUE(summary);
  // The sum the first check has to reach. This test shows that exactly this much passes and the
  // next one that a byte less doesn't, so together they fix the limit from both sides.
  const std::uint64_t need = summary->total_bytes +
                             release_.artifact(catalog::ArtifactKind::updater).size +
                             kFirstSpaceMargin + release_.required_runtime().installed_bytes;

  // Exactly enough passes the first check; the first download's own check is what stops it.
  int probes = 0;
  // The first probe reports just enough and later ones report nothing, which moves the failure
  // from the first check to the one before the download.
  context_.free_space = [&](const fs::path&) -> std::expected<std::uint64_t, UpdateError> {
    return ++probes == 1 ? need : 0;
  };
  EXPECT_EQ(run(), std::unexpected(UpdateError::disk_insufficient));
  // Both checks fail with the same error, so only the number of probes tells which of them stopped
  // the run.
  EXPECT_EQ(probes, 2);
  auto failed = stored();
  EXPECT_EQ(failed.stage, TransactionStage::failed);
  EXPECT_EQ(failed.failure_code, "UPDATE_DISK_INSUFFICIENT");
  // One step up means that the failure was the only write to the record.
  EXPECT_EQ(failed.revision, record_.revision + 1);
  // The stage stays, with the catalog, for cleanup; no partial file is left.
  EXPECT_EQ(test_support::read_file(stage_dir() / "catalog.json"), release_.catalog_bytes());
  EXPECT_FALSE(fs::exists(stage_dir() / "runtime.manifest.json.part"));
}

TEST_F(Stage, OneByteShortOfSpaceOrACancelIsRecordedAsTheFailure) {
  const auto summary =
      update_state::ReleaseSummary::from_release(release_, update_state::RuntimeReuse::not_reused);
  const std::uint64_t need = summary->total_bytes +
                             release_.artifact(catalog::ArtifactKind::updater).size +
                             kFirstSpaceMargin + release_.required_runtime().installed_bytes;
  int probes = 0;
  // If the sum were 1000 bytes, this would report 999. A single probe then shows that the run
  // ended at the first check.
  context_.free_space = [&](const fs::path&) -> std::expected<std::uint64_t, UpdateError> {
    ++probes;
    return need - 1;
  };
  EXPECT_EQ(run(), std::unexpected(UpdateError::disk_insufficient));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(stored().failure_code, "UPDATE_DISK_INSUFFICIENT");

  // A second run of the same transaction finds it failed and leaves the first code.
  cancelled_.request_stop();
  // The result names what stopped this run, while the record keeps what ended the transaction.
  EXPECT_EQ(run(), std::unexpected(UpdateError::cancelled));
  EXPECT_EQ(stored().failure_code, "UPDATE_DISK_INSUFFICIENT");
}

}  // namespace
}  // namespace caldermoss::updates::transaction_prepare
