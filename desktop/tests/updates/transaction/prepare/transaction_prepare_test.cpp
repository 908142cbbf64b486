/*
 * Checks the two ways in which preparation turns a problem into a lasting result. runtime_error
 * translates the code of a runtime failure into an update error, and fail_stage writes an update
 * error into the stored transaction. The fail_stage tests build their records through real store
 * writes, so stage and revision move on as the store accepts them.
 */
#include "updates/transaction/prepare/transaction_prepare.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"

namespace caldermoss::updates::transaction_prepare {
namespace {

TEST(RuntimeError, RuntimeFailuresBecomeUpdateErrors) {
  namespace codes = runtime::error::codes;
  // The match is exact and case-sensitive. A code without an entry of its own, such as the
  // lower-case spelling or the empty string, becomes runtime_invalid.
  const struct {
    std::string_view runtime;
    UpdateError update;
  } cases[] = {
      {"RUNTIME_IO_FAILED", UpdateError::storage_failed},
      {"RUNTIME_SETUP_CANCELLED", UpdateError::cancelled},
      {"RUNTIME_INSTALL_IN_PROGRESS", UpdateError::unavailable},
      {"RUNTIME_VERIFICATION_TIMED_OUT", UpdateError::deadline_exceeded},
      {"RUNTIME_DISK_SPACE_INSUFFICIENT", UpdateError::disk_insufficient},
      {"RUNTIME_PATH_INVALID", UpdateError::runtime_invalid},
      {"runtime_io_failed", UpdateError::runtime_invalid},
      {"", UpdateError::runtime_invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime_error(c.runtime), c.update) << c.runtime;
  // The named constants take the same path as the literals above, so a spelling that differs
  // between the two shows up here.
  EXPECT_EQ(runtime_error(codes::install_in_progress), UpdateError::unavailable);
  EXPECT_EQ(runtime_error(codes::requirement_missing), UpdateError::runtime_invalid);
}

namespace fx = transaction_fixture;
using transaction_state::TransactionStage;

class FailStage : public ::testing::Test {
 protected:
  TransactionStore open() {
    auto store = TransactionStore::open(data_.path(), fx::kOrigins);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  // Starts a new transaction, so the directory must not hold a record yet. Later stages are
  // written as continuing writes.
  void put(const transaction_state::TransactionRecord& record) {
    auto store = open();
    ASSERT_TRUE(store.write_with_installed_app(
        record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  // Opens a store for this one read, so it sees what is on disk and not what an earlier store
  // object held.
  transaction_state::TransactionRecord stored() { return **open().read(); }

  test_support::TempDir data_;
};

TEST_F(FailStage, EndsAStagingOrReadyTransactionWithTheCode) {
  for (auto stage : {TransactionStage::staging, TransactionStage::ready}) {
    auto record = fx::record(stage);
    if (stage == TransactionStage::ready) {
      // A ready transaction reaches there by continuing writes.
      put(fx::record(TransactionStage::staging));
      // The staging record is at revision 1, so the ready record follows it as 2 and the failure
      // becomes 3. In the staging pass the failure goes from 1 to 2.
      record.revision = 2;
      ASSERT_TRUE(open().write_with_installed_app(record, transaction_store::WriteMode::continuing,
                                                  1, std::nullopt));
    } else {
      put(record);
    }
    // fail_stage gets a temporary store that is gone when the statement ends, before stored()
    // opens the next one.
    ASSERT_TRUE(fail_stage(open(), record.id, UpdateError::disk_insufficient));
    const auto after = stored();
    EXPECT_EQ(after.stage, TransactionStage::failed);
    EXPECT_EQ(after.failure_code, "UPDATE_DISK_INSUFFICIENT");
    EXPECT_EQ(after.revision, record.revision + 1);

    // Once failed, a second failure changes nothing.
    ASSERT_TRUE(fail_stage(open(), record.id, UpdateError::cancelled));
    // Whole records are compared, so neither the code nor the revision may have moved.
    EXPECT_EQ(stored(), after);
    // Removes the failed record, because put() in the next pass needs an empty start.
    std::filesystem::remove_all(data_.path() / "app-updates");
  }
}

TEST_F(FailStage, RefusesOtherTransactionsAndInstalledOnes) {
  // No record exists yet, and that is refused with the same error as a wrong id.
  EXPECT_EQ(fail_stage(open(), fx::hex('a'), UpdateError::cancelled),
            std::unexpected(UpdateError::transaction_invalid));
  put(fx::record(TransactionStage::staging));
  EXPECT_EQ(fail_stage(open(), fx::hex('b'), UpdateError::cancelled),
            std::unexpected(UpdateError::transaction_invalid));
  EXPECT_EQ(stored().stage, TransactionStage::staging);

  // Takes the same transaction past preparation, as revision 2 after the staging record's 1.
  auto installing = fx::record(TransactionStage::installing);
  installing.revision = 2;
  ASSERT_TRUE(open().write_with_installed_app(installing, transaction_store::WriteMode::continuing,
                                              1, std::nullopt));
  // The id is right this time, so the error differs: an installing transaction is no longer
  // fail_stage's to end, and its record must stay untouched.
  EXPECT_EQ(fail_stage(open(), installing.id, UpdateError::cancelled),
            std::unexpected(UpdateError::preparation_invalid));
  EXPECT_EQ(stored(), installing);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_prepare
