/*
 * Checks how a stored update transaction is settled when the application starts and after an
 * install attempt. The helpers write a record into a temporary data directory, the function under
 * test runs on that directory, and the record is read back to see what was written. A stage,
 * failure code or settlement that changes comes with a revision one higher, so an equal revision
 * shows that nothing was written. The waiting tests add a clock that moves only in pauses, and a
 * second open store that keeps the first one busy.
 */
#include "updates/transaction/outcome/transaction_outcome.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "stepping_clock/stepping_clock.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_outcome {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;
using transaction_state::TransactionRecord;
using transaction_state::TransactionStage;
using transaction_store::TransactionStore;
using Stage = TransactionStage;
using runtime::update_transaction::OwnerSettlement;

// The success value, named so that EXPECT_EQ can compare a whole result with it, as it does with
// an expected error.
const std::expected<void, UpdateError> kDone{};

class ObserveStartup : public ::testing::Test {
 protected:
  // Writes `record` as the only transaction. The store opened here closes on return, which matters
  // because an open store makes a later start wait. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void store(const TransactionRecord& record) {
    auto opened = TransactionStore::open(data_.path(), fx::kOrigins);
    ASSERT_TRUE(opened);
    // The write below starts a new transaction, so the record of an earlier table case has to go
    // first. On the first call there is no file yet, and fs::remove just returns false.
    fs::remove(data_.path() / "app-updates" / "transaction.json");
    ASSERT_TRUE(opened->write_with_installed_app(
        record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  // The file as another writer may have left it.
  void put(const std::string& text) {
    const auto file = data_.path() / "app-updates" / "transaction.json";
    test_support::write_file(file, text);
    // Sets owner read and write only, whatever mode the umask gave the new file.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The first value() unwraps the read result and the second the optional record, so an unreadable
  // or absent record throws and fails the test. The temporary store lives only until the return
  // expression ends.
  TransactionRecord stored() {
    return TransactionStore::open(data_.path(), fx::kOrigins)->read().value().value();
  }
  std::expected<void, UpdateError> observe(const std::optional<AppRuntimeRequirement>& installed) {
    return observe_startup(data_.path(), installed, fx::kOrigins);
  }

  // GoogleTest builds a new fixture for each test, so no test sees the directory of another.
  test_support::TempDir data_;
};

TEST_F(ObserveStartup, WithoutATransactionNothingHappens) {
  EXPECT_EQ(observe(std::nullopt), kDone);
  EXPECT_FALSE(fs::exists(data_.path() / "app-updates")) << "the store is not even created";
}

TEST_F(ObserveStartup, ReconcilesTheRecordWithTheRunningApplication) {
  // `target` is the application the installing record leads to. `other` differs from it in the
  // version alone, which must be enough to count as a different application.
  const auto target = fx::record(Stage::installing).requirement();
  auto other = target;
  other.app_version = "1.4.0";
  // Both fields are set in every case, so std::nullopt also clears whatever the fixture record
  // held there.
  const auto with = [](Stage stage, std::optional<OwnerSettlement> settlement,
                       std::optional<std::string> code) {
    auto r = fx::record(stage);
    r.settlement = settlement;
    r.failure_code = code;
    return r;
  };
  const OwnerSettlement owner{4242, 3, 1};
  const std::string recovery = "UPDATE_INSTALLER_RECOVERY_REQUIRED";
  // An installing record stays whole, owner included, when its target runs. With another or an
  // unknown application it stays installing, loses its owner and gets the recovery code. Activated
  // and healthy records lose only the owner. Records already in their final form are not written
  // again.
  const struct {
    const char* name;
    TransactionRecord record;
    std::optional<AppRuntimeRequirement> installed;
    std::optional<TransactionRecord> written;  // none: left as it was
  } cases[] = {
      {"installing, its target running", with(Stage::installing, owner, std::nullopt), target,
       std::nullopt},
      {"installing, another app running", with(Stage::installing, owner, std::nullopt), other,
       with(Stage::installing, std::nullopt, recovery)},
      {"installing, no requirement known", with(Stage::installing, owner, std::nullopt),
       std::nullopt, with(Stage::installing, std::nullopt, recovery)},
      {"installing, marked but still owned", with(Stage::installing, owner, recovery), other,
       with(Stage::installing, std::nullopt, recovery)},
      {"installing, already marked", with(Stage::installing, std::nullopt, recovery), other,
       std::nullopt},
      {"activated with an owner", with(Stage::activated, owner, std::nullopt), other,
       with(Stage::activated, std::nullopt, std::nullopt)},
      {"healthy with an owner", with(Stage::healthy, owner, std::nullopt), std::nullopt,
       with(Stage::healthy, std::nullopt, std::nullopt)},
      {"activated without an owner", with(Stage::activated, std::nullopt, std::nullopt), other,
       std::nullopt},
      {"ready", fx::record(Stage::ready), other, std::nullopt},
      {"failed", fx::record(Stage::failed), other, std::nullopt},
  };
  for (const auto& c : cases) {
    store(c.record);
    EXPECT_EQ(observe(c.installed), kDone) << c.name;
    if (c.written) {
      // The table holds the fixture's revision, so the one write is added here: a record stored at
      // revision 1 has to come back at 2.
      auto expected = *c.written;
      expected.revision = c.record.revision + 1;
      EXPECT_EQ(stored(), expected) << c.name;
      // The next start finds nothing more to do.
      EXPECT_EQ(observe(c.installed), kDone) << c.name;
      // Comparing the revision catches a second write even if it stored the same content.
      EXPECT_EQ(stored().revision, expected.revision) << c.name;
    } else {
      EXPECT_EQ(stored(), c.record) << c.name;
    }
  }
}

TEST_F(ObserveStartup, FailuresStopTheStart) {
  // No revision is left for the write.
  auto last = fx::record(Stage::installing);
  // This is 9007199254740991. Marking the record for recovery would need 9007199254740992, so the
  // start must fail and leave the record as it is.
  last.revision = (1ull << 53) - 1;
  // This write creates the directory. put() then replaces the file directly, so the record at its
  // last revision doesn't have to pass through a store write.
  store(fx::record(Stage::failed));
  put(*json::write(transaction_state::to_json(last)));
  EXPECT_EQ(observe(std::nullopt), std::unexpected(UpdateError::transaction_invalid));
  EXPECT_EQ(stored(), last);

  // Valid JSON without the fields of a record is an error and must not be taken for "no
  // transaction".
  put("{}");
  EXPECT_EQ(observe(std::nullopt), std::unexpected(UpdateError::transaction_invalid));

  fs::remove_all(data_.path() / "app-updates");
  // A plain file now stands where the store's directory belongs. That is reported as a storage
  // failure, while a missing directory counts as success.
  test_support::write_file(data_.path() / "app-updates", "");
  EXPECT_EQ(observe(std::nullopt), std::unexpected(UpdateError::storage_failed));
}

// Runs the same observation through its waiting form. The stepping clock replaces real time, so a
// wait of seconds costs the test nothing.
class WaitingStart : public ObserveStartup {
 protected:
  // Time moves only when the start pauses; `on_sleep` runs at every pause.
  StartupWait wait(std::function<void()> on_sleep = {}) {
    // Each call replaces the callback, so a call without an argument also drops the one set
    // before.
    clock_.on_sleep = std::move(on_sleep);
    StartupWait w;
    // Only a pointer is handed over, so the returned value must not be used after the fixture is
    // gone.
    w.clock = &clock_;
    return w;
  }
  std::size_t sleeps() const { return clock_.sleeps().size(); }
  // Returns what the start printed and passes its result out through `result`. No installed
  // application is given, so an installing record that is reached gets marked for recovery.
  std::string run(const StartupWait& w, std::expected<void, UpdateError>& result) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = ::open_memstream(&text, &size);
    result = observe_startup_waiting(data_.path(), std::nullopt, fx::kOrigins, w, err);
    // `text` and `size` are only dependable after a flush or close, so the stream is closed before
    // they are read. The buffer then belongs to the caller and has to be freed.
    std::fclose(err);
    std::string out(text, size);
    std::free(text);
    return out;
  }

  test_support::SteppingClock clock_;
};

TEST_F(WaitingStart, GoesOnOnceTheOtherHolderLetsGo) {
  store(fx::record(Stage::installing));
  std::optional<TransactionStore> other = *TransactionStore::open(data_.path(), fx::kOrigins);
  std::expected<void, UpdateError> result;
  // The fifth pause is already counted when its callback runs. The other store closes there, the
  // next try succeeds, and the count stays at 5.
  const std::string err = run(wait([&] {
                                if (sleeps() == 5)
                                  other.reset();
                              }),
                              result);
  EXPECT_EQ(result, kDone);
  EXPECT_EQ(err, "");
  EXPECT_EQ(sleeps(), 5u);
  // The wait ends in the full observation: the record is marked just as it would be without a
  // delay.
  EXPECT_EQ(stored().failure_code, "UPDATE_INSTALLER_RECOVERY_REQUIRED");
}

TEST_F(WaitingStart, GivesUpAfterItsWindowWithOneLine) {
  store(fx::record(Stage::installing));
  std::optional<TransactionStore> other = *TransactionStore::open(data_.path(), fx::kOrigins);
  std::expected<void, UpdateError> result;
  const std::string err = run(wait(), result);
  EXPECT_EQ(result, std::unexpected(UpdateError::unavailable));
  EXPECT_EQ(err, std::string(kStoreBusyLine) + "\n");
  // 60 pauses adding up to 3000 ms make 50 ms a pause on average. The holder never lets go here,
  // so the whole window is used.
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(3000));
  EXPECT_EQ(sleeps(), 60u);

  // Any other failure is not waited for.
  other.reset();
  put("{}");
  // The clock still holds the 60 pauses of the first run, which would hide whether this run
  // paused.
  clock_.clear_sleeps();
  EXPECT_EQ(run(wait(), result), "");
  EXPECT_EQ(result, std::unexpected(UpdateError::transaction_invalid));
  EXPECT_EQ(sleeps(), 0u);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_outcome

namespace caldermoss::updates::transaction_outcome {
namespace {

// Borrows store() and stored() under a suite name of its own. The functions tested here are called
// directly, not through observe().
class InstallOutcome : public ObserveStartup {};

TEST_F(InstallOutcome, AnAttemptEndsTheTransactionOrKeepsItForRecovery) {
  const auto installing = fx::record(Stage::installing);
  const struct {
    UpdateError failure;
    Stage stage;
  } cases[] = {
      {UpdateError::transfer_failed, Stage::failed},
      {UpdateError::signature_invalid, Stage::failed},
      {UpdateError::installer_recovery_required, Stage::installing},
  };
  for (const auto& c : cases) {
    // The record is stored anew for each case, since the attempt before may have ended the
    // transaction.
    store(installing);
    ASSERT_EQ(failed_install(data_.path(), installing.id, c.failure, fx::kOrigins), kDone);
    const auto after = stored();
    EXPECT_EQ(after.stage, c.stage) << error::code(c.failure);
    EXPECT_EQ(after.failure_code, std::string(error::code(c.failure)));
    EXPECT_EQ(after.revision, installing.revision + 1);
    // Unlike observe_startup, which clears the owner when it marks a record, failed_install leaves
    // the settlement alone.
    EXPECT_EQ(after.settlement, installing.settlement) << "the hand-over stays recorded";
  }

  // Not installing: nothing to record. Another transaction, or none: refused.
  store(fx::record(Stage::ready));
  EXPECT_EQ(failed_install(data_.path(), installing.id, UpdateError::transfer_failed, fx::kOrigins),
            kDone);
  EXPECT_EQ(stored(), fx::record(Stage::ready));
  store(installing);
  // The id must match the stored transaction. A late report about another one must not end the
  // current one.
  EXPECT_EQ(failed_install(data_.path(), fx::hex('b'), UpdateError::transfer_failed, fx::kOrigins),
            std::unexpected(UpdateError::transaction_invalid));
  EXPECT_EQ(stored(), installing);
  // Only the record goes and the directory stays, so this is an existing store without a
  // transaction.
  fs::remove(data_.path() / "app-updates" / "transaction.json");
  EXPECT_EQ(failed_install(data_.path(), installing.id, UpdateError::transfer_failed, fx::kOrigins),
            std::unexpected(UpdateError::transaction_invalid));
}

TEST_F(InstallOutcome, RecoveryIsRequiredOnlyWhileInstalling) {
  const auto target = fx::record(Stage::installing).requirement();
  auto other = target;
  other.app_version = "1.4.0";
  using Installed = std::expected<std::optional<AppRuntimeRequirement>, UpdateError>;

  // Nothing has been stored yet. Both questions answer false instead of failing.
  EXPECT_EQ(manual_recovery_required(data_.path(), fx::kOrigins), false);
  EXPECT_EQ(cold_install_recovery_required(data_.path(), fx::kOrigins, Installed(std::nullopt)),
            false);

  store(fx::record(Stage::ready));
  EXPECT_EQ(manual_recovery_required(data_.path(), fx::kOrigins), false);
  EXPECT_EQ(cold_install_recovery_required(data_.path(), fx::kOrigins, Installed(other)), false);

  store(fx::record(Stage::installing));
  // This question takes no installed application, so the installing stage alone makes it true. The
  // cold install question below can still say false, because it also sees whether the target is
  // already there.
  EXPECT_EQ(manual_recovery_required(data_.path(), fx::kOrigins), true);
  EXPECT_EQ(cold_install_recovery_required(data_.path(), fx::kOrigins, Installed(target)), false);
  EXPECT_EQ(cold_install_recovery_required(data_.path(), fx::kOrigins, Installed(other)), true);
  // An unknown application counts like a wrong one: nothing shows that the install reached its
  // target.
  EXPECT_EQ(cold_install_recovery_required(data_.path(), fx::kOrigins, Installed(std::nullopt)),
            true);
  // A runtime being installed right now: ask again later.
  EXPECT_EQ(cold_install_recovery_required(data_.path(), fx::kOrigins,
                                           Installed(std::unexpected(UpdateError::unavailable))),
            std::unexpected(UpdateError::unavailable));
}

}  // namespace
}  // namespace caldermoss::updates::transaction_outcome
