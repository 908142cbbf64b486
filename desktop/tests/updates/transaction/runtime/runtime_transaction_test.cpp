/*
 * Checks how the runtime setup side reads and advances the stored update transaction: which
 * runtime candidate it is offered, which staged files it may reuse, and how activation, health and
 * retirement are recorded. Each test drives one StoreTransaction against a temporary directory and
 * inspects the outcome by opening the store separately. A record moves from ready to activated to
 * healthy, and its revision shows whether a call wrote anything. Stage directories are created
 * apart from records, so a test can have one without the other. Store handles have to be
 * short-lived, since an open one shuts out the calls under test.
 */
#include "updates/transaction/runtime/runtime_transaction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "release_fixture.hpp"
#include "store_fixture.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::runtime_transaction {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;
using catalog_contracts::Environment;
using runtime::update_runtime::RuntimeCandidateKind;
using transaction_state::TransactionRecord;
using transaction_state::TransactionStage;
using transaction_store::TransactionStore;

// The contents are plain filler, because the pair is matched by digest and size. The lengths
// differ so that the two files cannot be confused.
const std::string kManifest(200, 'm');
const std::string kArchive(5000, 'a');

// A binding whose runtime is the pair kManifest and kArchive.
catalog::ReleaseBinding paired_binding() {
  auto b = fx::binding();
  b.runtime.manifest_sha256 = update_fixture::sha256(kManifest);
  b.runtime.archive_sha256 = update_fixture::sha256(kArchive);
  b.runtime.compressed_bytes = kArchive.size();
  return b;
}

class StoreTransactionTest : public ::testing::Test {
 protected:
  // The trust lookup ignores the environment it is asked for and gives the same fixture trust for
  // staging and production.
  StoreTransactionTest()
      : transaction_(
            fx::kOrigins,
            [](Environment) -> std::expected<catalog_contracts::CatalogTrust, UpdateError> {
              return release_fixture::trust();
            }) {}

  TransactionStore open() { return fx::open_store(data_.path()); }
  void put(const TransactionRecord& record) { fx::put_record(data_.path(), record); }
  // Opens the store for one read and releases it at the end of the statement, so later calls on
  // transaction_ do not find it busy. It expects a record to exist.
  TransactionRecord stored() { return **open().read(); }
  fs::path stage(char id) { return data_.path() / "app-updates/staging" / fx::hex(id); }
  // Lays down the pair that paired_binding() describes. The directory is created through
  // OwnedStage before the files are written into it, and the file modes are set explicitly so that
  // they do not depend on the process umask.
  void fill_stage(char id) {
    ASSERT_TRUE(staging_paths::OwnedStage::directory(data_.path(), fx::hex(id), true));
    for (const auto& [name, bytes] :
         {std::pair{"runtime.manifest.json", kManifest}, std::pair{"runtime.tar.gz", kArchive}}) {
      test_support::write_file(stage(id) / name, bytes);
      fs::permissions(stage(id) / name, fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  test_support::TempDir data_;
  StoreTransaction transaction_;
  std::stop_source cancelled_;
};

TEST_F(StoreTransactionTest, WithoutAnUpdateNothingIsOfferedRecordedOrCreated) {
  const auto record = fx::record(TransactionStage::activated);
  // This activation comes from a record that is never stored, so the calls below meet a
  // well-formed activation with no transaction behind it. They succeed or return nothing instead
  // of failing.
  const auto& activation = *record.activation;
  EXPECT_EQ(transaction_.startup_runtime_candidate(data_.path(), record.requirement(),
                                                   runtime::update_runtime::SetupMode::startup),
            std::nullopt);
  EXPECT_EQ(transaction_.retained_runtime_artifacts(data_.path(), record.requirement(),
                                                    cancelled_.get_token()),
            std::nullopt);
  EXPECT_TRUE(transaction_.record_runtime_activation(data_.path(), activation));
  EXPECT_TRUE(transaction_.record_runtime_healthy(data_.path(), activation, true));
  EXPECT_EQ(transaction_.runtime_retirement(data_.path(), activation)->kind,
            rt::RuntimeRetirement::Kind::free);
  EXPECT_EQ(transaction_.retire_predecessor(data_.path(), activation), std::nullopt);
  // Stands last so that it covers all the calls above: neither the queries nor the record calls
  // may create the directory.
  EXPECT_FALSE(fs::exists(data_.path() / "app-updates"));
}

TEST_F(StoreTransactionTest, AnInstalledUpdateIsActivatedThenHealthyInTheStore) {
  auto ready = fx::record(TransactionStage::ready);
  put(ready);
  // Borrowed from the fixture's activated record, which describes the same update as the ready one
  // just stored.
  const auto activation = *fx::record(TransactionStage::activated).activation;

  ASSERT_TRUE(transaction_.record_runtime_activation(data_.path(), activation));
  auto after = stored();
  EXPECT_EQ(after.stage, TransactionStage::activated);
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.activation, activation);
  EXPECT_EQ(after.candidate, ready.candidate) << "a ready update keeps its candidate";
  EXPECT_EQ(after.retired, std::nullopt);
  EXPECT_EQ(after.binding, ready.binding) << "the update's own members are untouched";
  EXPECT_EQ(after.reference, ready.reference);

  // The same activation again writes nothing.
  ASSERT_TRUE(transaction_.record_runtime_activation(data_.path(), activation));
  EXPECT_EQ(stored().revision, 2u);

  // Health may be recorded twice: first with retired false, then with true once retirement is
  // done. Each call changes the record, so the revision goes from 2 to 3 and then to 4.
  ASSERT_TRUE(transaction_.record_runtime_healthy(data_.path(), activation, false));
  after = stored();
  EXPECT_EQ(after.stage, TransactionStage::healthy);
  EXPECT_EQ(after.retired, false);
  EXPECT_EQ(after.revision, 3u);
  ASSERT_TRUE(transaction_.record_runtime_healthy(data_.path(), activation, true));
  EXPECT_EQ(stored().retired, true);
  EXPECT_EQ(stored().revision, 4u);

  // Another activation is not this update's health.
  auto other = activation;
  // Changing the active key alone is enough for a refusal, even though the stored update is
  // already healthy.
  other.active_key = "9.9.9-b1";
  EXPECT_EQ(transaction_.record_runtime_healthy(data_.path(), other, true).error(),
            UpdateError::transaction_invalid);
}

TEST_F(StoreTransactionTest, AStagedRuntimeCountsOnlyWhileItsStageIsThere) {
  put(fx::record(TransactionStage::ready));
  const auto required = fx::record(TransactionStage::ready).requirement();
  using runtime::update_runtime::SetupMode;

  // With the stage directory absent, startup fails with stage_invalid, while repair is still given
  // a candidate that awaits activation.
  auto missing = transaction_.startup_runtime_candidate(data_.path(), required, SetupMode::startup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), UpdateError::stage_invalid);
  auto repair = transaction_.startup_runtime_candidate(data_.path(), required, SetupMode::repair);
  // Two layers are checked: the call succeeded, and it offered a candidate.
  ASSERT_TRUE(repair && *repair);
  EXPECT_TRUE((*repair)->pending_activation);

  // An empty directory is enough here; the candidate is offered without any runtime files in it.
  ASSERT_TRUE(staging_paths::OwnedStage::directory(data_.path(), fx::hex('a'), true));
  auto found = transaction_.startup_runtime_candidate(data_.path(), required, SetupMode::startup);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->candidate.kind, RuntimeCandidateKind::staged);
  EXPECT_TRUE((*found)->pending_activation);

  auto other = required;
  // A record for a different application version is treated as no update at all, not as an error,
  // although its stage exists.
  other.app_version = "9.9.9";
  EXPECT_EQ(transaction_.startup_runtime_candidate(data_.path(), other, SetupMode::startup),
            std::nullopt);
}

TEST_F(StoreTransactionTest, RetainedArtifactsAreTheFirstVerifiedPairAsRelativePaths) {
  auto record = fx::record(TransactionStage::activated, paired_binding());
  const auto required = record.requirement();
  put(record);
  // A missing stage is an ordinary empty result, so the caller can tell it from a failure.
  EXPECT_EQ(transaction_.retained_runtime_artifacts(data_.path(), required, cancelled_.get_token()),
            std::nullopt);

  fill_stage('a');
  auto own =
      transaction_.retained_runtime_artifacts(data_.path(), required, cancelled_.get_token());
  ASSERT_TRUE(own && *own);
  // The expected paths are relative to the data directory, although the call received the absolute
  // one.
  const std::string base = "app-updates/staging/" + fx::hex('a');
  EXPECT_EQ((*own)->manifest, fs::path(base + "/runtime.manifest.json"));
  EXPECT_EQ((*own)->archive, fs::path(base + "/runtime.tar.gz"));

  // A pair that does not verify is passed over.
  test_support::write_file(stage('a') / "runtime.tar.gz", std::string(kArchive.size(), 'x'));
  fs::permissions(stage('a') / "runtime.tar.gz", fs::perms::owner_read | fs::perms::owner_write);
  auto changed =
      transaction_.retained_runtime_artifacts(data_.path(), required, cancelled_.get_token());
  ASSERT_TRUE(changed) << error::code(changed.error());
  EXPECT_EQ(*changed, std::nullopt);
}

TEST_F(StoreTransactionTest, ABusyStoreMakesRetirementWaitAndRecordsFail) {
  put(fx::record(TransactionStage::activated));
  const auto activation = *fx::record(TransactionStage::activated).activation;
  // Has to stay a named variable: it holds the store until the test ends, whereas a temporary
  // would release it at once. The same busy store then shows up in three ways: wait, an error, and
  // a text code.
  auto holder = open();
  EXPECT_EQ(transaction_.runtime_retirement(data_.path(), activation)->kind,
            rt::RuntimeRetirement::Kind::wait);
  EXPECT_EQ(transaction_.record_runtime_healthy(data_.path(), activation, true).error(),
            UpdateError::unavailable);
  EXPECT_EQ(transaction_.retire_predecessor(data_.path(), activation),
            std::optional<std::string>("UPDATE_UNAVAILABLE"));
}

TEST_F(StoreTransactionTest, AHealthyUpdateRetiresItsPredecessorOnce) {
  auto healthy = fx::record(TransactionStage::healthy);
  healthy.predecessor = fx::predecessor();
  put(healthy);
  auto activation = *healthy.activation;

  // Only the healthy activation of the stored update retires anything.
  auto other = activation;
  // A foreign activation is ignored without an error code, unlike in record_runtime_healthy, so
  // the stored predecessor has to be checked as well.
  other.active_key = "9.9.9-b1";
  EXPECT_EQ(transaction_.retire_predecessor(data_.path(), other), std::nullopt);
  EXPECT_TRUE(stored().predecessor);

  ASSERT_TRUE(staging_paths::OwnedStage::directory(data_.path(), fx::hex('c'), true))
      << "the staging directory exists";
  // No value means that no error code came back; the record read next shows that the predecessor
  // is really gone.
  EXPECT_EQ(transaction_.retire_predecessor(data_.path(), activation), std::nullopt);
  const auto after = stored();
  EXPECT_FALSE(after.predecessor);
  EXPECT_FALSE(after.retained_transport) << "nothing of the predecessor was left to keep";
  // Dropping the predecessor takes a single write.
  EXPECT_EQ(after.revision, healthy.revision + 1);
}

}  // namespace
}  // namespace caldermoss::updates::runtime_transaction
