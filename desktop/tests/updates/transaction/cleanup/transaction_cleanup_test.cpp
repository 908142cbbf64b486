/*
 * Checks how stored update transactions and their staged files are cancelled, cleaned up, replaced
 * and retired, against a real store in a temporary directory. A test usually writes one record,
 * fills stage directories whose names come from record ids, runs one clean-up entry point and then
 * reads back both the record and the disk. Revision numbers reveal how many writes a step made,
 * and comparing whole records shows that a refused or skipped step wrote nothing. The transfer
 * owner is the shared lock: while a test holds it, clean-up of superseded downloads must leave
 * stages alone.
 */
#include "updates/transaction/cleanup/transaction_cleanup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <vector>

#include "release_fixture.hpp"
#include "store_fixture.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/transaction/prepare/transaction_prepare.hpp"

namespace caldermoss::updates::transaction_cleanup {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;
namespace rf = release_fixture;
using catalog_contracts::Environment;
using runtime::update_runtime::RuntimeCandidateKind;
using transaction_state::TransactionStage;

// Fixed clock for the whole file. Selections are accepted with times 60 below and 60 above it, so
// they are current at this instant, and no test depends on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

// The production release the fixture's records replace, with its stage 'b'.
transaction_state::Predecessor predecessor() {
  const auto b = fx::binding("0.9.0", Environment::production, 6, '6');
  // No repair locator is set here. Cases that expect one fill in repair_only on a copy, so
  // equality with the plain value also proves that none was added.
  return {fx::hex('b'), b, fx::reference(b), std::nullopt};
}

// googletest builds a new fixture object for each test, so every test starts with its own data
// directory, an unstopped stop source and no stored record.
class Cleanup : public ::testing::Test {
 protected:
  Cleanup() {
    context_.app_data_directory = data_.path();
    context_.trust = rf::trust();  // production
    context_.origins = fx::kOrigins;
    // This version counts as the running one. The superseded-download test overrides it in a copy
    // of the context to make the stored release the running version.
    context_.built_in = {std::optional<AppRuntimeRequirement>(), "1.0.0"};
  }
  // Opens the store anew on each call, so assertions read what was persisted and not the state of
  // an earlier store object.
  TransactionStore open() { return fx::open_store(data_.path()); }
  void put(const TransactionRecord& record) { fx::put_record(data_.path(), record); }
  // Unwraps both the read result and the optional record without checking, so call it only once a
  // record has been stored.
  TransactionRecord stored() { return **open().read(); }
  // The default 'a' is the id that the fixture's records carry, as the discard calls show; 'b' is
  // the predecessor's stage.
  fs::path stage_path(char id = 'a') { return data_.path() / "app-updates/staging" / fx::hex(id); }
  // A stage of transaction `id` holding the release's files, and a partial one.
  void fill(char id = 'a', const std::string& catalog = "") {
    // A failed ASSERT leaves only this helper, not the calling test, and it needs a function
    // returning void.
    ASSERT_TRUE(staging_paths::OwnedStage::directory(data_.path(), fx::hex(id), true));
    const auto put_file = [&](const char* name, const std::string& bytes) {
      test_support::write_file(stage_path(id) / name, bytes);
      // Replaces the mode instead of adding to it, so each file ends up readable and writable by
      // its owner alone, whatever the umask was.
      fs::permissions(stage_path(id) / name, fs::perms::owner_read | fs::perms::owner_write);
    };
    // An empty argument selects the release's own catalog, so a test that wants a damaged one must
    // pass non-empty bytes.
    put_file("catalog.json", catalog.empty() ? release_.catalog_bytes() : catalog);
    put_file("updater.bin", files_.updater);
    put_file("runtime.manifest.json", files_.manifest);
    put_file("runtime.tar.gz", files_.archive);
    put_file("updater.bin.part", "interrupted");
  }
  // A target is either a transaction id or a release binding; the tests use both. The token is
  // taken at call time, so replacing cancelled_ affects later calls.
  std::expected<bool, UpdateError> discard(const Target& target) {
    return discard_with_installed(context_, cancelled_.get_token(), target, std::nullopt);
  }

  test_support::TempDir data_;
  CleanupContext context_;
  rf::Files files_;
  // Built from files_, so it must stay declared after it: members are initialised in declaration
  // order.
  catalog::VerifiedRelease release_ = rf::release(files_);
  std::stop_source cancelled_;
};

TEST_F(Cleanup, WhatEachStoredTransactionAllows) {
  // False means that the target names nothing stored, which is not an error; true means that the
  // target is settled.
  EXPECT_EQ(discard(fx::hex('a')), false) << "no transaction";
  EXPECT_TRUE(discard_superseded(context_));

  auto evidence = fx::record(TransactionStage::failed, release_.binding());
  evidence.failure_code = "UPDATE_ARTIFACT_INVALID";
  evidence.candidate = fx::record(TransactionStage::ready, release_.binding()).candidate;
  const struct {
    const char* name;
    TransactionRecord record;
    std::expected<bool, UpdateError> result;
  } cases[] = {
      {"installing", fx::record(TransactionStage::installing, release_.binding()),
       std::unexpected(UpdateError::installer_recovery_required)},
      {"activated for another application",
       fx::record(TransactionStage::activated, release_.binding()),
       std::unexpected(UpdateError::preparation_invalid)},
      {"healthy in this environment", fx::record(TransactionStage::healthy, release_.binding()),
       true},
      {"failed, kept for its integrity code", evidence, true},
  };
  // Each put replaces the previous case's record in the same store. No stage is filled, so the
  // result depends on the record alone.
  for (const auto& c : cases) {
    put(c.record);
    // A foreign id gives false even while the stored transaction is installing, so the id is
    // compared before the stage can produce an error.
    EXPECT_EQ(discard(fx::hex('b')), false) << c.name << ": another transaction";
    EXPECT_EQ(discard(fx::hex('a')), c.result) << c.name;
    EXPECT_EQ(stored(), c.record) << c.name;
  }
}

TEST_F(Cleanup, AReadyTransactionIsCancelledThenItsStageAndCandidateGo) {
  const auto ready = fx::record(TransactionStage::ready, release_.binding());
  put(ready);
  fill();
  ASSERT_EQ(discard(fx::hex('a')), true);
  const auto after = stored();
  EXPECT_EQ(after.stage, TransactionStage::failed);
  EXPECT_EQ(after.failure_code, "UPDATE_CANCELLED");
  EXPECT_FALSE(after.candidate);
  // Two writes: one marks the transaction failed and cancelled, the other drops the candidate.
  // From revision r the record therefore ends at r + 2.
  EXPECT_EQ(after.revision, ready.revision + 2);
  EXPECT_FALSE(fs::exists(stage_path()));
  // Only the transaction's own directory goes; the staging area that holds it remains for other
  // stages.
  EXPECT_TRUE(fs::is_directory(stage_path().parent_path()));

  // Settled once; a second settlement finds nothing left to do.
  EXPECT_EQ(discard(fx::hex('a')), true);
  EXPECT_EQ(stored(), after);
}

TEST_F(Cleanup, ADamagedStageIsKeptWithTheReasonRecorded) {
  std::string catalog = release_.catalog_bytes();
  // Flips one bit in the middle, so the length stays the same but the content is certain to differ
  // from the release's catalog.
  catalog[catalog.size() / 2] ^= 1;
  auto cancelled = fx::record(TransactionStage::failed, release_.binding());
  cancelled.candidate = fx::record(TransactionStage::ready, release_.binding()).candidate;
  put(cancelled);
  fill('a', catalog);

  ASSERT_EQ(discard(fx::hex('a')), true);
  const auto after = stored();
  EXPECT_EQ(after.failure_code, "UPDATE_CATALOG_INVALID");
  EXPECT_EQ(after.candidate, cancelled.candidate);
  // The record had already failed, so only the new reason is written. The candidate stays with it,
  // and so do the stage files, even the partial one.
  EXPECT_EQ(after.revision, cancelled.revision + 1);
  EXPECT_EQ(test_support::read_file(stage_path() / "catalog.json"), catalog);
  EXPECT_TRUE(fs::exists(stage_path() / "updater.bin.part"));

  // From now on every clean-up leaves the record alone.
  EXPECT_EQ(discard(fx::hex('a')), true);
  EXPECT_TRUE(fs::exists(stage_path() / "catalog.json"));
  EXPECT_TRUE(discard_superseded(context_));
  EXPECT_EQ(stored(), after);
}

// Nothing installs or settles a transaction that failed on damaged content again, so the next
// check removes what its stage still holds; the record keeps its reason and candidate.
TEST_F(Cleanup, TheNextCheckRemovesTheStageOfADamagedTransaction) {
  auto evidence = fx::record(TransactionStage::failed, release_.binding());
  evidence.failure_code = "UPDATE_ARTIFACT_INVALID";
  evidence.candidate = fx::record(TransactionStage::ready, release_.binding()).candidate;
  put(evidence);
  fill();
  {
    // A download owns the transfer: it is left for the next check.
    auto owner = open().try_transfer_owner();
    // The outer check is for an error, the inner for a transfer that is already taken. The
    // enclosing braces matter: owner must be destroyed before the next clean-up, or that call
    // would skip the stage too.
    ASSERT_TRUE(owner && *owner);
    ASSERT_TRUE(discard_superseded(context_));
    EXPECT_TRUE(fs::exists(stage_path() / "runtime.tar.gz"));
  }
  ASSERT_TRUE(discard_superseded(context_));
  EXPECT_FALSE(fs::exists(stage_path()));
  // Removing the files costs no revision: the failure code and candidate are compared as part of
  // the whole record.
  EXPECT_EQ(stored(), evidence);

  // A stage that holds anything not ours stays whole.
  fill();
  test_support::write_file(stage_path() / "notes.md", "mine");
  ASSERT_TRUE(discard_superseded(context_));
  EXPECT_TRUE(fs::exists(stage_path() / "catalog.json"));
  EXPECT_EQ(stored(), evidence);
}

TEST_F(Cleanup, AnInstalledCandidateWithNothingLeftIsCleared) {
  auto cancelled = fx::record(TransactionStage::failed, release_.binding());
  auto candidate = *fx::record(TransactionStage::ready, release_.binding()).candidate;
  // No stage is filled here, so with an installed candidate there is nothing to remove. A single
  // write clears the candidate, unlike the ready case, which also has to record the cancellation.
  candidate.kind = RuntimeCandidateKind::installed;
  cancelled.candidate = candidate;
  put(cancelled);
  ASSERT_EQ(discard(fx::hex('a')), true);
  EXPECT_FALSE(stored().candidate);
  EXPECT_EQ(stored().revision, cancelled.revision + 1);
}

TEST_F(Cleanup, ANewReleaseMustBeTheSelectedOneAndNotOlderThanTheFloor) {
  const auto staging = fx::record(TransactionStage::staging, release_.binding());
  put(staging);
  auto newer = release_.binding();
  // One generation higher with a different catalog hash. Once this is the floor, the release under
  // test lies one below it and is refused as a replay.
  newer.generation += 1;
  newer.catalog_sha256 = fx::hex('9');
  ASSERT_TRUE(open().accept_floor(newer));
  EXPECT_EQ(discard(release_.binding()), std::unexpected(UpdateError::replay_rejected));

  ASSERT_TRUE(open().accept_selection(
      {Environment::production, 3, fx::hex('e'), kNow - 60, kNow + 60},
      {newer.app_version, newer.source_commit, newer.catalog_sha256}, [] { return kNow; }));
  // The floor still stands above the release, yet the error changes, so a mismatch with the
  // selected release is reported ahead of a replay.
  EXPECT_EQ(discard(release_.binding()), std::unexpected(UpdateError::requirement_mismatch));
  EXPECT_EQ(stored(), staging);
}

TEST_F(Cleanup, ASupersededDownloadIsCancelledUnlessItIsTheRunningVersion) {
  auto other = release_.binding();
  other.app_version = "9.9.9";
  other.catalog_sha256 = fx::hex('9');
  const auto staging = fx::record(TransactionStage::staging, release_.binding());
  put(staging);
  fill();
  // Nothing pinned yet: the download may go on.
  ASSERT_TRUE(discard_superseded(context_));
  EXPECT_EQ(stored(), staging);

  ASSERT_TRUE(open().accept_selection(
      {Environment::production, 3, fx::hex('e'), kNow - 60, kNow + 60},
      {other.app_version, other.source_commit, other.catalog_sha256}, [] { return kNow; }));
  auto running = context_;
  running.built_in.app_version = release_.binding().app_version;
  // The selection now names 9.9.9, which would supersede the download, but the download's version
  // equals the running one and so it is kept.
  ASSERT_TRUE(discard_superseded(running));
  EXPECT_EQ(stored(), staging);

  {
    // Another download owns the transfer: nothing changes.
    auto owner = open().try_transfer_owner();
    ASSERT_TRUE(owner && *owner);
    ASSERT_TRUE(discard_superseded(context_));
    EXPECT_EQ(stored(), staging);
  }
  ASSERT_TRUE(discard_superseded(context_));
  const auto after = stored();
  EXPECT_EQ(after.stage, TransactionStage::failed);
  EXPECT_EQ(after.failure_code, "UPDATE_CANCELLED");
  // Cancelling takes one write here, against two for a ready transaction, because no second write
  // is needed to clear a candidate.
  EXPECT_EQ(after.revision, staging.revision + 1);
  EXPECT_FALSE(fs::exists(stage_path()));
}

// A download killed mid-way leaves its partial files; the next check removes them, and only them,
// once no download holds the transfer.
TEST_F(Cleanup, PartialFilesOfADownloadThatDiedGoWithTheNextCheck) {
  const auto staging = fx::record(TransactionStage::staging, release_.binding());
  put(staging);
  fill();
  // Adds a second partial file beside the complete archive, to show that removal of the partial
  // one leaves its finished namesake in place.
  test_support::write_file(stage_path() / "runtime.tar.gz.part", "cut short");
  fs::permissions(stage_path() / "runtime.tar.gz.part",
                  fs::perms::owner_read | fs::perms::owner_write);
  {
    auto owner = open().try_transfer_owner();
    ASSERT_TRUE(owner && *owner);
    ASSERT_TRUE(discard_superseded(context_));
    EXPECT_TRUE(fs::exists(stage_path() / "updater.bin.part"));
  }
  ASSERT_TRUE(discard_superseded(context_));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(stage_path()))
    left.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before they are compared
  // with the list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"catalog.json", "runtime.manifest.json",
                                            "runtime.tar.gz", "updater.bin"}));
  EXPECT_EQ(stored(), staging);
}

TEST_F(Cleanup, StagesNoRecordNamesGoUnlessTheyHoldSomethingElse) {
  auto record = fx::record(TransactionStage::staging, release_.binding());
  record.predecessor = predecessor();  // stage 'b'
  put(record);
  std::string damaged = release_.catalog_bytes();
  // Every stage gets a damaged catalog, which shows that an unnamed stage is removed without its
  // catalog having to verify.
  damaged[0] ^= 1;
  for (char id : {'a', 'b', 'c', 'd'})
    fill(id, damaged);
  test_support::write_file(stage_path('d') / "notes.md", "mine");

  // The record names 'a' and its predecessor names 'b'. Of the two unnamed stages, 'd' holds a
  // foreign file, so only 'c' is removed and counted.
  EXPECT_EQ(remove_unnamed_stages(open()), 1u);
  EXPECT_TRUE(fs::exists(stage_path('a')));
  EXPECT_TRUE(fs::exists(stage_path('b')));
  EXPECT_FALSE(fs::exists(stage_path('c')));
  EXPECT_TRUE(fs::exists(stage_path('d') / "notes.md"));
}

TEST_F(Cleanup, BeginningADownloadReplacesAnEndedTransaction) {
  namespace tp = transaction_prepare;
  const auto unix_now = []() -> std::expected<std::uint64_t, UpdateError> { return kNow; };
  const auto id = fx::hex('7');
  // A failed transaction kept for its integrity code; its stage becomes nobody's.
  auto evidence = fx::record(TransactionStage::failed, release_.binding());
  evidence.failure_code = "UPDATE_ARTIFACT_INVALID";
  evidence.candidate = fx::record(TransactionStage::ready, release_.binding()).candidate;
  evidence.predecessor = predecessor();
  put(evidence);
  fill();

  cancelled_.request_stop();
  EXPECT_EQ(
      tp::begin_download(context_, id, release_, std::nullopt, cancelled_.get_token(), unix_now),
      std::unexpected(UpdateError::cancelled));
  // A stop request cannot be withdrawn, so the source is replaced; otherwise the calls below would
  // also end as cancelled.
  cancelled_ = std::stop_source();
  EXPECT_EQ(
      tp::begin_download(context_, "7", release_, std::nullopt, cancelled_.get_token(), unix_now),
      std::unexpected(UpdateError::transaction_invalid));
  const auto late = []() -> std::expected<std::uint64_t, UpdateError> { return 4'000'000'000; };
  EXPECT_EQ(tp::begin_download(context_, id, release_, std::nullopt, cancelled_.get_token(), late),
            std::unexpected(UpdateError::expired));
  // All three refusals, for cancellation, a malformed id and an expired release, happen before
  // anything is written.
  EXPECT_EQ(stored(), evidence);

  const auto begun =
      tp::begin_download(context_, id, release_, std::nullopt, cancelled_.get_token(), unix_now);
  ASSERT_TRUE(begun) << error::code(begun.error());
  EXPECT_EQ(stored(), *begun);
  EXPECT_EQ(begun->id, id);
  // The new transaction starts its own count and does not continue that of the record it replaces.
  EXPECT_EQ(begun->revision, 1u);
  EXPECT_EQ(begun->stage, TransactionStage::staging);
  EXPECT_EQ(begun->binding, release_.binding());
  EXPECT_EQ(begun->reference, fx::reference(release_.binding()));
  EXPECT_EQ(begun->predecessor, evidence.predecessor) << "a failed release replaced nothing";
  EXPECT_FALSE(begun->candidate);
  // Beginning the download also raises the floor to this release's generation, so older releases
  // are refused from here on.
  EXPECT_EQ(open().floor(Environment::production)->generation, release_.binding().generation);
  EXPECT_FALSE(fs::exists(stage_path()));
}

TEST_F(Cleanup, WhatANewTransactionInherits) {
  namespace tp = transaction_prepare;
  EXPECT_EQ(tp::inherit(std::nullopt, fx::kOrigins).value(), std::nullopt);
  auto healthy = fx::record(TransactionStage::healthy, release_.binding());
  // What a healthy transaction without a retained transport hands on: itself, with no repair
  // locator.
  const transaction_state::Predecessor self{healthy.id, healthy.binding, healthy.reference,
                                            std::nullopt};
  EXPECT_EQ(tp::inherit(healthy, fx::kOrigins).value(), self);
  healthy.retained_transport = predecessor();
  // A retained transport takes precedence over the transaction itself.
  EXPECT_EQ(tp::inherit(healthy, fx::kOrigins).value(), predecessor());
  healthy.retained_transport.reset();
  healthy.predecessor = predecessor();
  // A healthy record that still has its predecessor has not been retired yet, and nothing can be
  // inherited from it until it has.
  EXPECT_EQ(tp::inherit(healthy, fx::kOrigins).error(), UpdateError::preparation_invalid);
  EXPECT_EQ(
      tp::inherit(fx::record(TransactionStage::ready, release_.binding()), fx::kOrigins).error(),
      UpdateError::preparation_invalid);

  // An activated installation hands its own stage on as the repair place.
  auto activated = fx::record(TransactionStage::activated, release_.binding());
  EXPECT_EQ(tp::inherit_activated(data_.path(), activated), self);
  activated.predecessor = predecessor();
  auto expected = predecessor();
  // With a predecessor present, that predecessor is handed on, and the locator adds the activated
  // transaction's id and runtime. Without one, as above, the transaction hands on itself.
  expected.repair_only =
      transaction_predecessor::RepairLocator{activated.id, activated.binding.runtime};
  EXPECT_EQ(tp::inherit_activated(data_.path(), activated), expected);
}

TEST_F(Cleanup, RetirementKeepsOnePlaceToRepairTheRuntimeFrom) {
  context_.trust_of =
      [](Environment) -> std::expected<catalog_contracts::CatalogTrust, UpdateError> {
    return rf::trust();
  };
  auto healthy = fx::record(TransactionStage::healthy, release_.binding());
  healthy.predecessor = predecessor();
  auto located = predecessor();
  located.repair_only = transaction_predecessor::RepairLocator{healthy.id, healthy.binding.runtime};
  // Writes a single file, unlike fill, so that a case can build a stage that is incomplete in one
  // chosen way.
  const auto file = [&](char id, const char* name, const std::string& bytes) {
    ASSERT_TRUE(staging_paths::OwnedStage::directory(data_.path(), fx::hex(id), true));
    test_support::write_file(stage_path(id) / name, bytes);
    fs::permissions(stage_path(id) / name, fs::perms::owner_read | fs::perms::owner_write);
  };
  using Kept = std::optional<transaction_state::Predecessor>;
  // Stage 'b' belongs to the predecessor and 'a' to the current transaction. The retained value is
  // empty when the current stage can repair the runtime itself or the predecessor has no runtime
  // files, and otherwise names the predecessor. Stage 'b' survives wherever a case creates it.
  const struct {
    const char* name;
    std::function<void()> arrange;
    Kept retained;
    bool old_stage_left;
    bool current_stage_left;
  } cases[] = {
      {"no predecessor stage", [] {}, Kept(), false, false},
      {"a predecessor stage without runtime files", [&] { file('b', "updater.bin", "old"); },
       Kept(), true, false},
      {"predecessor runtime files, no current stage",
       [&] { file('b', "runtime.manifest.json", "old"); }, Kept(predecessor()), true, false},
      {"the current stage holds the pair but no catalog",
       [&] {
         file('b', "runtime.manifest.json", "old");
         file('a', "runtime.manifest.json", files_.manifest);
         // Manifest and archive are both there but no catalog vouches for them, so the predecessor
         // is retained and a locator to this stage is added.
         file('a', "runtime.tar.gz", files_.archive);
       },
       Kept(located), true, true},
      {"the current stage holds its verified pair",
       [&] {
         file('b', "runtime.manifest.json", "old");
         fill('a');
       },
       Kept(), true, true},
      {"the current stage lacks the pair",
       [&] {
         file('b', "runtime.manifest.json", "old");
         file('a', "catalog.json", release_.catalog_bytes());
         // Catalog and updater alone cannot repair the runtime. The predecessor is retained
         // without a locator, and this stage is removed.
         file('a', "updater.bin", files_.updater);
       },
       Kept(predecessor()), true, false},
  };
  for (const auto& c : cases) {
    // Clears both the store and the stages, so that no case sees files or revisions from the one
    // before.
    fs::remove_all(data_.path() / "app-updates");
    put(healthy);
    // create_directory makes only the last path component, so the record must be stored first to
    // bring its parent directory into being.
    fs::create_directory(stage_path('a').parent_path());
    fs::permissions(stage_path('a').parent_path(), fs::perms::owner_all);
    c.arrange();
    ASSERT_TRUE(retire_archives(open(), context_, healthy, true)) << c.name;
    const auto after = stored();
    EXPECT_FALSE(after.predecessor) << c.name;
    EXPECT_EQ(after.retained_transport, c.retained) << c.name;
    // Dropping the predecessor and setting the retained transport happen in one write, so no
    // stored revision has lost the first without having the second.
    EXPECT_EQ(after.revision, healthy.revision + 1) << c.name;
    EXPECT_EQ(fs::exists(stage_path('b')), c.old_stage_left) << c.name;
    EXPECT_EQ(fs::exists(stage_path('a')), c.current_stage_left) << c.name;
  }

  // A stage area others may write to is not trusted with removals; nothing changes.
  fs::remove_all(data_.path() / "app-updates");
  put(healthy);
  file('b', "updater.bin", "old");
  fs::permissions(stage_path('b').parent_path(), fs::perms(0755));
  EXPECT_EQ(retire_archives(open(), context_, healthy, true),
            std::unexpected(UpdateError::stage_invalid));
  EXPECT_EQ(stored(), healthy);

  // Without a predecessor there is nothing to retire and nothing is written.
  auto alone = fx::record(TransactionStage::healthy, release_.binding());
  put(alone);
  EXPECT_TRUE(retire_archives(open(), context_, alone, true));
  EXPECT_EQ(stored(), alone);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_cleanup
