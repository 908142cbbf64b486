/*
 * Checks what restoring a stored update transaction yields, and when a damaged stage may turn a
 * record into a failed one. The fixture writes records through a real store in a temporary
 * directory, and restore then reads that directory by way of the recovery context. Tests vary the
 * stored record and the context's fields, so a result that changes while the record stays put
 * comes from the context. A record remains in force until the next put replaces it.
 */
#include "updates/transaction/recovery/transaction_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "release_fixture.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"

namespace caldermoss::updates::transaction_recovery {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;
namespace rf = release_fixture;
using catalog_contracts::Environment;
using transaction_state::TransactionStage;

class Recovery : public ::testing::Test {
 protected:
  Recovery() {
    context_.app_data_directory = data_.path();
    context_.origins = fx::kOrigins;
    context_.trust = rf::trust();  // production
    context_.host = {"1.0.0", data_.path() / "install"};
    // Taken from a record bound to running_, so records of running_ match the installed runtime
    // until a test replaces this field.
    context_.installed = std::optional(fx::record(TransactionStage::ready, running_).requirement());
    // A fixed time keeps results independent of the machine's clock.
    context_.unix_now = []() -> std::expected<std::uint64_t, UpdateError> { return 1'800'000'000; };
  }
  transaction_store::TransactionStore open() {
    auto store = transaction_store::TransactionStore::open(data_.path(), fx::kOrigins);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // Deletes any earlier record first, so a case starts fresh whatever stage and revision the one
  // before it left. The store opened here is a temporary that ends with the statement, which
  // releases it before run() needs it.
  void put(const TransactionRecord& record) {
    fs::remove(data_.path() / "app-updates/transaction.json");
    ASSERT_TRUE(open().write_with_installed_app(
        record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  std::expected<Restored, UpdateError> run() { return restore(context_, cancelled_.get_token()); }

  test_support::TempDir data_;
  RecoveryContext context_;
  // The release this application is, and one it is not.
  catalog::ReleaseBinding running_ = fx::binding("1.0.0", Environment::production);
  catalog::ReleaseBinding other_ = fx::binding("1.5.0", Environment::production);
  std::stop_source cancelled_;
};

TEST_F(Recovery, WhatEachStoredStageMeansForAnotherVersion) {
  // Has to run before the first put, because it needs a directory without a record.
  EXPECT_TRUE(std::holds_alternative<Nothing>(run().value())) << "no transaction";
  const struct {
    TransactionStage stage;
    std::optional<UpdateError> error;
  } cases[] = {
      {TransactionStage::failed, std::nullopt},
      {TransactionStage::installing, UpdateError::installer_recovery_required},
      {TransactionStage::staging, UpdateError::preparation_invalid},
      {TransactionStage::activated, UpdateError::preparation_invalid},
      {TransactionStage::healthy, UpdateError::preparation_invalid},
  };
  for (const auto& c : cases) {
    put(fx::record(c.stage, other_));
    const auto restored = run();
    if (c.error) {
      EXPECT_EQ(restored.error(), *c.error) << static_cast<int>(c.stage);
    } else {
      ASSERT_TRUE(restored);
      EXPECT_TRUE(std::holds_alternative<Nothing>(*restored));
    }
  }

  // A record of the other environment is refused and left alone.
  const auto staging = fx::record(TransactionStage::staging, fx::binding("1.5.0"));
  // The staging stage by itself gives preparation_invalid in the table above, so
  // requirement_mismatch here shows that the environment decides before the stage does.
  put(staging);
  EXPECT_EQ(run().error(), UpdateError::requirement_mismatch);
  // Comparing whole records would also reveal a rewrite that changed nothing but the revision.
  EXPECT_EQ(**open().read(), staging);
}

TEST_F(Recovery, AnInstalledUpdateIsTheCurrentOne) {
  // Activated, its stage already gone: nothing to verify again.
  put(fx::record(TransactionStage::activated, running_));
  auto restored = run();
  ASSERT_TRUE(restored) << error::code(restored.error());
  const auto& current = std::get<CurrentUpdate>(*restored);
  EXPECT_EQ(current.id, fx::hex('a'));
  EXPECT_FALSE(current.summary);
  EXPECT_EQ(current.phase, UpdatePhase::verifying);

  // Healthy is said only once runtime setup is ready.
  put(fx::record(TransactionStage::healthy, running_));
  EXPECT_EQ(std::get<CurrentUpdate>(run().value()).phase, UpdatePhase::verifying);
  // The stored record is the same as for the previous check; this answer alone moves the phase
  // from verifying to healthy.
  context_.runtime_ready = [] { return true; };
  EXPECT_EQ(std::get<CurrentUpdate>(run().value()).phase, UpdatePhase::healthy);

  // The running build carries another runtime than the one the transaction installed.
  context_.installed = std::optional<runtime::requirements::AppRuntimeRequirement>();
  EXPECT_EQ(run().error(), UpdateError::requirement_mismatch);
}

TEST_F(Recovery, AReadyUpdateNeedsItsStageToVerifyAgain) {
  // A ready record whose stage was lost.
  put(fx::record(TransactionStage::ready, other_));
  // put writes a record but creates no stage directory, so a ready record stored this way has
  // nothing to verify.
  EXPECT_EQ(run().error(), UpdateError::stage_invalid);
}

TEST_F(Recovery, ADamagedReadyStageIsRetiredOnlyFromReady) {
  const auto release = rf::release();
  // Bound to the same release that is handed to retire_damaged_stage, so the stage is what
  // separates this case from the installing one below.
  auto record = fx::record(TransactionStage::ready, release.binding());
  put(record);
  ASSERT_TRUE(
      retire_damaged_stage(data_.path(), release, UpdateError::artifact_invalid, fx::kOrigins));
  const auto after = **open().read();
  EXPECT_EQ(after.stage, TransactionStage::failed);
  // The error passed in is stored as its text code, and the change counts as one revision.
  EXPECT_EQ(after.failure_code, "UPDATE_ARTIFACT_INVALID");
  EXPECT_EQ(after.revision, record.revision + 1);

  const auto installing = fx::record(TransactionStage::installing, release.binding());
  put(installing);
  EXPECT_EQ(
      retire_damaged_stage(data_.path(), release, UpdateError::artifact_invalid, fx::kOrigins),
      std::unexpected(UpdateError::transaction_invalid));
  EXPECT_EQ(**open().read(), installing);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_recovery
