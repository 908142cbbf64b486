/*
 * Exercises the retirement of repair backups on a real store: a completed repair leaves the
 * directory it displaced as a backup in its journal slot, and retirement deletes that backup once
 * nobody uses it. Tests build the state through repair and stage, read the journal back as slots,
 * then call retire, which scans for unsettled users and hands them on with a removal step. A
 * result of true means that something has to wait, false that nothing does, and an error that
 * removal stopped. The boot read in SetUp goes to both the scan and the retirement, so both judge
 * receipts against the same boot.
 */
#include "runtime/retirement/backups.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "repair_fixture/repair_fixture.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::retirement {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using repair_fixture::ActiveStore;
using runtime_ownership::ActiveOwner;
using runtime_ownership::RuntimeUseReceipt;

using repair_fixture::kOtherBoot;

// gtest builds a new object of this class for each test, so every test starts from its own store
// and journal.
class BackupRetirement : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so boot stays empty, and the test body is then not run at
    // all.
    if (!repair_fixture::creation_times_reported())
      GTEST_SKIP() << "directories here report no creation time";
    boot = boot_identity::current();
  }

  // Reads the journal anew on each call, so a test sees the slots as they are on disk at that
  // moment. A failed read marks the test as failed without stopping it; the empty vector returned
  // then makes slots().at(0) throw instead of reading out of range.
  std::vector<RepairSlot> slots() {
    auto journal = repair_journal::read_journal(fixture.store(), fixture.key());
    EXPECT_TRUE(journal);
    return journal ? journal->slots : std::vector<RepairSlot>{};
  }

  // As storage housekeeping retires a key: every unsettled user of the store, then the backups.
  std::expected<bool, RuntimeSetupError> retire(const RemovalStep& removal = plain_removal()) {
    // An error from this scan ends retire before retire_backups is called, so no backup is touched
    // when ownership cannot be read.
    CALDERMOSS_TRY(users,
                   runtime_ownership::unsettled_users(fixture.store().root(), std::nullopt, boot));
    return retire_backups(fixture.store(), fixture.key(), boot, users, removal);
  }

  // Marks the directory as used by a running process of the given boot.
  void use(const DirectoryIdentity& directory, std::optional<std::string> in_boot) {
    // Receipts are filed by directory, so a second call for the same directory replaces the first
    // receipt. That is how a test moves one user from this boot to another.
    RuntimeUseReceipt receipt;
    receipt.key = fixture.key();
    receipt.directory = directory;
    receipt.boot_id = std::move(in_boot);
    receipt.owner = ActiveOwner{std::string(32, 'c')};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(runtime_ownership::write_receipt(fixture.store().root(), receipt));
  }

  ActiveStore fixture;
  std::optional<std::string> boot;
};

TEST_F(BackupRetirement, NothingToRetireWithoutAJournal) {
  auto plan = retirement_plan(fixture.store(), fixture.key(), boot, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->slots.empty());
  EXPECT_FALSE(plan->pending);
  EXPECT_EQ(has_pending_retirement(fixture.store(), fixture.key()), false);
  EXPECT_EQ(recovery_pending(fixture.store(), fixture.key()), false);
  // A key that is not well formed gives an error, not false, so it cannot be mistaken for a key
  // with nothing to retire.
  EXPECT_EQ(has_pending_retirement(fixture.store(), ".bad").error(), codes::active_receipt_invalid);

  // A staged copy or a set-aside version still waits for recovery.
  fixture.stage();
  // The staged copy alone turns the answer from false to true, though no repair was begun in the
  // journal.
  EXPECT_EQ(recovery_pending(fixture.store(), fixture.key()), true);
}

TEST_F(BackupRetirement, ACompletedRepairsBackupGoesOnceNobodyOfThisBootUsesIt) {
  fixture.repair();
  const auto slot = slots().at(0);
  ASSERT_TRUE(fs::is_directory(slot.backup_path()));
  EXPECT_EQ(has_pending_retirement(fixture.store(), fixture.key()), true);

  // A process of this boot still runs from the displaced directory.
  if (boot) {
    // Without a boot identity the receipt would carry no boot, so this half runs only where the
    // machine reports one.
    use(slot.intent().displaced, boot);
    EXPECT_EQ(retire(), true);
    EXPECT_TRUE(fs::is_directory(slot.backup_path()));
  }
  // That receipt is from before a reboot: it no longer protects anything.
  use(slot.intent().displaced, std::string(kOtherBoot));
  EXPECT_EQ(retire(), false);
  EXPECT_FALSE(fs::exists(slot.backup_path()));
  // Only the backup goes. Both records stay in the slot, which still reads as a completed repair,
  // and the two checks below show that it counts neither as pending retirement nor as pending
  // recovery.
  EXPECT_TRUE(fs::exists(slot.path() / "intent.json"));
  EXPECT_TRUE(fs::exists(slot.path() / "complete.json"));
  EXPECT_EQ(has_pending_retirement(fixture.store(), fixture.key()), false);
  EXPECT_EQ(recovery_pending(fixture.store(), fixture.key()), false);
}

TEST_F(BackupRetirement, AReceiptUnderAnotherDigestStopsEverything) {
  fixture.repair();
  const auto slot = slots().at(0);
  const fs::path receipt =
      *runtime_ownership::receipt_path(fixture.store().root(), slot.intent().displaced);
  ASSERT_TRUE(fs::exists(receipt));
  // The file name is derived from the directory, so under the name for {1, 2} the receipt's
  // content and its name disagree. The scan can no longer tell which directory is in use, and a
  // single such receipt is enough to stop the removal.
  fs::rename(receipt,
             *runtime_ownership::receipt_path(fixture.store().root(), {1, 2, std::nullopt}));

  EXPECT_EQ(retire().error(), codes::use_receipt_invalid);
  EXPECT_TRUE(fs::is_directory(slot.backup_path()));
}

TEST_F(BackupRetirement, RepairsInARowAreRetiredOldestFirst) {
  fixture.repair();
  fixture.repair();
  auto journal = slots();
  ASSERT_EQ(journal.size(), 2u);
  // The older repair installed what the newer one displaced.
  const bool first_older = journal[0].intent().installed == journal[1].intent().displaced;
  const RepairSlot& older = first_older ? journal[0] : journal[1];
  const RepairSlot& newer = first_older ? journal[1] : journal[0];
  // When the first slot is not the older one, this proves the link in the other direction. Without
  // it two unrelated slots would pass as a chain.
  ASSERT_EQ(older.intent().installed, newer.intent().displaced);

  auto plan = retirement_plan(fixture.store(), fixture.key(), boot, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->pending);
  ASSERT_EQ(plan->slots.size(), 2u);

  std::vector<fs::path> removed;
  // Records the path and then really removes it, so the run takes its normal course while the
  // order is noted.
  const RemovalStep recording = [&](const fs::path& path) {
    removed.push_back(path);
    return remove_retired(path);
  };
  EXPECT_EQ(retire(recording), false);
  // Compares the sequence and not just the final state: the older backup must go first, and one
  // call must remove both.
  EXPECT_EQ(removed, (std::vector<fs::path>{older.backup_path(), newer.backup_path()}));
}

TEST_F(BackupRetirement, AnUnfinishedRepairKeepsEveryBackupOfTheKey) {
  fixture.repair();
  const auto done = slots().at(0);
  const fs::path staged = fixture.stage();
  // Beginning a repair and displacing the live directory without completing it leaves the journal
  // as a process stopped halfway would.
  auto open = repair_journal::begin(fixture.store(), fixture.key(), fixture.live(), staged);
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->displace(fixture.live()));

  // An unfinished repair shows as nullopt here, which is different from a list of completed
  // repairs that happens to be empty. The finished repair beside it is held back as well.
  EXPECT_EQ(completed_repairs(fixture.store(), fixture.key(), boot), std::nullopt);
  EXPECT_EQ(retire(), true);
  EXPECT_TRUE(fs::is_directory(done.backup_path()));
  EXPECT_EQ(has_pending_retirement(fixture.store(), fixture.key()), true);
  // Leftover staging would be enough to make recovery pending. With it gone, the answer has to
  // come from the open repair.
  fs::remove_all(staged);
  EXPECT_EQ(recovery_pending(fixture.store(), fixture.key()), true);
}

TEST_F(BackupRetirement, ProtectedDirectoriesAndDamagedBackups) {
  fixture.repair();
  const auto slot = slots().at(0);

  // Users the journal cannot place: keep everything.
  runtime_ownership::UnsettledUsers users{{fixture.key(), {DirectoryIdentity{1, 2, std::nullopt}}}};
  // Passes the users by hand instead of scanning. The directory {1, 2} belongs to no slot, so
  // nobody can say which backup it depends on, and the answer is true with nothing removed.
  EXPECT_EQ(retire_backups(fixture.store(), fixture.key(), boot, users, plain_removal()), true);
  EXPECT_TRUE(fs::is_directory(slot.backup_path()));

  // A backup replaced by a link in the live chain is an error, not a removal.
  const fs::path aside = fixture.store().root() / "aside";
  fs::rename(slot.backup_path(), aside);
  // The link leads to a real directory, so a check that follows links would accept it. The backup
  // path itself must be a directory.
  fs::create_directory_symlink(aside, slot.backup_path());
  EXPECT_EQ(retire().error(), codes::path_invalid);
  EXPECT_TRUE(fs::is_directory(aside));
}

TEST_F(BackupRetirement, AnEarlierChainThatCannotBeVerifiedIsReportedAndKept) {
  // The repaired version was later removed and activated afresh without a journal: the older
  // repair now heads a chain of its own beside the live one.
  fixture.repair();
  const auto slot = slots().at(0);
  // With no live directory there is nothing to displace, so the next repair call adds no slot; the
  // count of 1 below confirms that.
  fs::remove_all(fixture.live());
  fixture.repair();
  ASSERT_EQ(slots().size(), 1u);

  const fs::path aside = fixture.store().root() / "aside";
  fs::rename(slot.backup_path(), aside);
  fs::create_directory_symlink(aside, slot.backup_path());
  ::testing::internal::CaptureStderr();
  auto pending = retire();
  // The same damage in the live chain makes retire fail with path_invalid. In a chain beside it,
  // the code is only reported, and the result says that something still waits.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "An earlier repair could not be verified (RUNTIME_PATH_INVALID).\n");
  EXPECT_EQ(pending, true);
  EXPECT_TRUE(fs::is_symlink(slot.backup_path()));
  EXPECT_TRUE(fs::is_directory(aside));

  // Once it verifies again, that chain is retired like any other.
  fs::remove(slot.backup_path());
  fs::rename(aside, slot.backup_path());
  EXPECT_EQ(retire(), false);
  EXPECT_FALSE(fs::exists(slot.backup_path()));
}

TEST(RemoveRetired, RemovesOnlyARealDirectoryAndNothingItLinksTo) {
  test_support::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "keep", "x");
  const fs::path retired = dir / "retired";
  fs::create_directories(retired / "sub");
  fs::create_directory_symlink(outside, retired / "sub" / "link");
  fs::create_directory_symlink(retired, dir / "to-retired");

  // Here the path to remove is itself a link and is refused. The link further down inside retired
  // is no obstacle: it is removed as an entry and its target keeps its file.
  EXPECT_EQ(remove_retired(dir / "to-retired").error(), codes::path_invalid);
  EXPECT_TRUE(fs::exists(retired / "sub"));
  ASSERT_TRUE(remove_retired(retired));
  EXPECT_FALSE(fs::exists(retired));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A missing directory counts as removed, so a removal can be repeated.
  EXPECT_TRUE(remove_retired(dir / "missing"));
}

TEST_F(BackupRetirement, SlotsThatClaimTheSameDirectoryAreRefused) {
  fixture.repair();
  const auto slot = slots().at(0);
  struct Case {
    const char* name;
    bool same_displaced;
  };
  for (const Case& c : {Case{"same displaced", true}, Case{"same installed", false}}) {
    const fs::path copy = fixture.journal_directory() / ".tmpCOPY00";
    fs::create_directory(copy);
    // The copy keeps one identity of the original and gets {9, 9} for the other, so each case has
    // exactly one clash. For "same displaced", installed becomes {9, 9} and displaced stays
    // shared. The slot name is set to the copy's own directory, so that a wrong name is not what
    // gets refused.
    auto intent = slot.intent();
    intent.slot = copy.filename().string();
    (c.same_displaced ? intent.installed : intent.displaced) = {9, 9, std::nullopt};
    test_support::write_file(copy / "intent.json", repair_journal::intent_json(intent).dump(2));
    test_support::write_file(copy / "complete.json", "1");
    EXPECT_EQ(retirement_plan(fixture.store(), fixture.key(), boot, std::nullopt).error(),
              codes::repair_journal_invalid)
        << c.name;
    EXPECT_TRUE(fs::is_directory(slot.backup_path()));
    // The next case must again start with the original slot alone.
    fs::remove_all(copy);
  }
}

TEST_F(BackupRetirement, ALapsedHealthProofStopsTheRemovalsThatFollow) {
  fixture.repair();
  fixture.repair();
  async_runtime::ManualClock clock;
  int confirmations = 0;
  RuntimeHealthProof proof;
  proof.runtime_key = fixture.key();
  proof.deadline = clock.now() + std::chrono::seconds(600);
  proof.clock = &clock;
  // Confirms the first time it is asked and refuses from then on. The first of the two backups is
  // removed, the check before the second fails, and one backup is left.
  proof.confirmation = [&] { return ++confirmations == 1; };

  EXPECT_EQ(retire(guarded_removal(proof)).error(), codes::health_unconfirmed);
  std::size_t kept = 0;
  for (const RepairSlot& slot : slots())
    kept += fs::exists(slot.backup_path()) ? 1u : 0u;
  EXPECT_EQ(kept, 1u);

  proof.confirmation = [] { return true; };
  EXPECT_TRUE(proof.current());
  // At 599 of 600 seconds the proof still holds. One second more makes now equal to the deadline,
  // and that already counts as lapsed.
  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(proof.current());
  proof.confirmation = nullptr;
  EXPECT_FALSE(proof.current());
  // Confirmation is put back so that the last check can fail only because of the deadline.
  proof.confirmation = [] { return true; };
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(proof.current());
}

}  // namespace
}  // namespace caldermoss::runtime::retirement
