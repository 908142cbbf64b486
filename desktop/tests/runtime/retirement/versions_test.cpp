/*
 * Checks which replaced versions leave the store once the new one has proved healthy, and what
 * makes them stay. Retirement runs either at once through retire or later through a permit used
 * after shutdown. Tests compare the directories on disk with the previous key in the active
 * receipt, because the two must change together: a receipt must not go on naming a version that
 * was removed. The listing of inactive versions and the lookup of an embedded activation are also
 * called directly.
 */
#include "runtime/retirement/versions/versions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "retirement_fixture.hpp"

namespace caldermoss::runtime::retirement {
namespace {

using namespace testing;
namespace codes = error::codes;
using repair_fixture::kOtherBoot;

// The activation names only 1.4.1, yet 1.4.0 goes too: every unused version other than the active
// one is retired.
TEST_F(VersionRetirement, RetiresEveryUnusedVersionAndForgetsThePrevious) {
  ASSERT_EQ(receipt_previous(), previous);
  // Worked out before retiring, because the identity can only be read while the directory exists.
  const fs::path previous_receipt =
      *runtime_ownership::receipt_path(store.root(), identity(previous));

  auto outcome = retire();
  ASSERT_TRUE(outcome) << outcome.error().code();
  EXPECT_TRUE(outcome->previous_removed);
  // Nothing is left over, so shutdown gets no permit.
  EXPECT_FALSE(outcome->permit);
  EXPECT_FALSE(fs::exists(version(previous)));
  EXPECT_FALSE(fs::exists(version(oldest)));
  EXPECT_TRUE(fs::is_directory(version(key)));
  EXPECT_EQ(receipt_previous(), std::nullopt);
  // Receipts of retired directories stay where they are.
  EXPECT_TRUE(fs::exists(previous_receipt));

  // The activation still names the previous version, the receipt no longer does: nothing to do.
  outcome = retire();
  ASSERT_TRUE(outcome);
  // The flag tells what this call did; false does not mean that the previous version is still
  // there.
  EXPECT_FALSE(outcome->previous_removed);
}

TEST_F(VersionRetirement, AUserOfThisBootKeepsItsVersionAReceiptOfAnotherBootDoesNot) {
  const auto boot = boot_identity::current();
  ASSERT_TRUE(boot) << "this machine reports no boot identity";
  use(previous, boot);

  auto outcome = retire();
  ASSERT_TRUE(outcome) << outcome.error().code();
  EXPECT_TRUE(fs::is_directory(version(previous)));
  // One version in use does not hold back the others.
  EXPECT_FALSE(fs::exists(version(oldest)));
  EXPECT_FALSE(outcome->previous_removed);
  EXPECT_EQ(receipt_previous(), previous);
  // The previous version may be free at shutdown.
  EXPECT_TRUE(outcome->permit);

  // Replaces the receipt written above, as the directory is the same. Only the boot differs
  // between the two calls.
  use(previous, std::string(kOtherBoot));
  outcome = retire();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->previous_removed);
  EXPECT_FALSE(fs::exists(version(previous)));
}

TEST_F(VersionRetirement, AReceiptUnderAnotherDigestStopsEveryRemoval) {
  // This is the receipt of the active version, which is never up for removal. It still blocks the
  // other two, because a misplaced receipt leaves open whose use it records.
  const fs::path receipt = *runtime_ownership::receipt_path(store.root(), identity(key));
  ASSERT_TRUE(fs::exists(receipt));
  fs::rename(receipt, *runtime_ownership::receipt_path(store.root(), {1, 2, std::nullopt}));

  ::testing::internal::CaptureStderr();
  auto outcome = retire();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Runtime ownership could not be confirmed (RUNTIME_USE_RECEIPT_INVALID).\n");
  // The problem is reported on stderr and the call still succeeds with nothing removed, unlike the
  // cases where the proof or the activation is refused.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->previous_removed);
  EXPECT_TRUE(fs::is_directory(version(previous)));
  EXPECT_TRUE(fs::is_directory(version(oldest)));
  EXPECT_EQ(receipt_previous(), previous);
}

TEST_F(VersionRetirement, NothingIsRemovedUntilProofActivationAndLiveDirectoryAgree) {
  struct Case {
    const char* name;
    // Gets the fixture as an argument and changes it from outside, which works because
    // VersionRetirement keeps its members public.
    std::function<void(VersionRetirement&)> change;
    std::optional<RuntimeSetupError> error;  // none: a quiet answer without removal
  };
  const Case cases[] = {
      {"proof lapsed", [](VersionRetirement& t) { t.clock.advance(std::chrono::seconds(601)); },
       codes::health_unconfirmed},
      {"supervisor no longer confirms", [](VersionRetirement& t) { t.confirmations = 0; },
       codes::health_unconfirmed},
      {"activation of another key",
       [](VersionRetirement& t) { t.activation.active_key = t.previous; },
       codes::health_unconfirmed},
      {"previous key the receipt does not name",
       [](VersionRetirement& t) { t.activation.previous_key = t.oldest; }, std::nullopt},
      {"previous key equal to the active key",
       [](VersionRetirement& t) { t.activation.previous_key = t.key; }, codes::path_invalid},
      {"another manifest file",
       [](VersionRetirement& t) {
         t.activation.requirement.runtime.manifest_sha256 = std::string(64, 'e');
       },
       codes::requirement_mismatch},
      {"update waits",
       [](VersionRetirement& t) { t.transaction.answer = RuntimeRetirement::wait(); },
       std::nullopt},
      {"update store busy",
       [](VersionRetirement& t) {
         t.transaction.answer = std::unexpected(UpdateError::unavailable);
       },
       codes::update_store_busy},
      {"update storage failed",
       [](VersionRetirement& t) {
         t.transaction.answer = std::unexpected(UpdateError::storage_failed);
       },
       codes::update_storage_unavailable},
      {"update record invalid",
       [](VersionRetirement& t) {
         t.transaction.answer = std::unexpected(UpdateError::transaction_invalid);
       },
       codes::update_state_invalid},
  };
  // All cases share one store, so each must leave both older versions and the receipt untouched
  // for the next. The two quiet ones are an update that asks to wait and an activation that names
  // 1.4.0 as previous while the receipt names 1.4.1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved_activation = activation;
    const auto saved_answer = transaction.answer;
    c.change(*this);
    auto outcome = retire();
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().code();
      EXPECT_FALSE(outcome->previous_removed);
    }
    EXPECT_TRUE(fs::is_directory(version(previous)));
    EXPECT_TRUE(fs::is_directory(version(oldest)));
    EXPECT_EQ(receipt_previous(), previous);
    activation = saved_activation;
    transaction.answer = saved_answer;
    // The first case leaves the clock 601 seconds ahead. With the old starting point, the deadline
    // at 600 seconds would have passed for every later case, and each would fail as
    // health_unconfirmed whatever it meant to test.
    issued = clock.now();
    // Undoes the case that sets the count to 0, and makes up for confirmations used along the way.
    confirmations = 1000;
  }

  // An activation for a runtime this build does not require is refused before anything else.
  EXPECT_FALSE(retire_after_health(data.path(), activation, proof(), identity(key), transaction));
  EXPECT_TRUE(fs::is_directory(version(previous)));

  // A live directory made again under the same name is not the one setup recorded.
  auto recorded = permit();
  // Changes a single field of the identity while path and key stay the same, so only the identity
  // comparison can refuse it.
  recorded.live_identity.inode += 1;
  auto active = store.read_active_receipt();
  EXPECT_EQ(confirm_live_directory(store, recorded, *active).error(), codes::requirement_mismatch);
  // Without a receipt there is no active version to compare with, which has its own code.
  EXPECT_EQ(confirm_live_directory(store, permit(), std::nullopt).error(),
            codes::active_receipt_invalid);
}

TEST_F(VersionRetirement, AnUpdateKeepsTheVersionsItProtects) {
  // Protects the active and the previous key. The oldest version is not named and is removed as
  // usual, while the receipt goes on naming the previous one.
  transaction.answer = RuntimeRetirement{RuntimeRetirement::Kind::protect, key, previous};
  auto outcome = retire();
  ASSERT_TRUE(outcome) << outcome.error().code();
  EXPECT_FALSE(outcome->previous_removed);
  EXPECT_TRUE(fs::is_directory(version(previous)));
  EXPECT_FALSE(fs::exists(version(oldest)));
  EXPECT_EQ(receipt_previous(), previous);
}

TEST_F(VersionRetirement, ALapsedProofStopsTheRemovalsThatFollow) {
  // The first check before the lock passes; the supervisor stops confirming right after.
  confirmations = 1;
  // With confirmations at 0, as in the table above, the very first check fails. With 1 it is a
  // later check that does, and even then neither a directory nor the receipt has been changed.
  auto outcome = retire();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), codes::health_unconfirmed);
  EXPECT_TRUE(fs::is_directory(version(previous)));
  EXPECT_TRUE(fs::is_directory(version(oldest)));
  EXPECT_EQ(receipt_previous(), previous);
}

TEST_F(VersionRetirement, ABusyLockLeavesAPermitThatShutdownFinishes) {
  {
    // Lives only in this block, so the lock is free again for the shutdown at the end.
    auto held = store.acquire_lock();
    ASSERT_TRUE(held);
    auto outcome = retire();
    // A busy lock is no error at this point: the work is put off and handed to the caller as a
    // permit.
    ASSERT_TRUE(outcome) << outcome.error().code();
    EXPECT_FALSE(outcome->previous_removed);
    ASSERT_TRUE(outcome->permit);
    EXPECT_TRUE(fs::is_directory(version(previous)));
    // Using a permit consumes it, hence the move. At shutdown there is no later occasion to put
    // the work off to, so a busy lock is now an error.
    EXPECT_EQ(std::move(*outcome->permit).after_shutdown(data.path(), transaction).error(),
              codes::install_in_progress);

    // Nothing was replaced: nothing to finish later.
    const auto saved = activation;
    // With no previous key in the activation, the same busy lock yields no permit.
    activation.previous_key.reset();
    outcome = retire();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->permit);
    activation = saved;
  }

  ASSERT_TRUE(permit().after_shutdown(data.path(), transaction));
  EXPECT_FALSE(fs::exists(version(previous)));
  EXPECT_FALSE(fs::exists(version(oldest)));
  EXPECT_EQ(receipt_previous(), std::nullopt);
  // One entry in all: neither the postponed calls nor the shutdown that found the lock busy
  // recorded health. The value true says that retirement was done.
  EXPECT_EQ(transaction.healthy, std::vector<bool>{true});
}

TEST_F(VersionRetirement, ShutdownThatCannotRecordHealthStillRewritesTheReceipt) {
  transaction.healthy_answer = std::unexpected(UpdateError::storage_failed);
  // The versions are already gone when recording fails, so the receipt has to be rewritten
  // regardless, or it would name a directory that no longer exists. The caller still gets the
  // error.
  EXPECT_EQ(permit().after_shutdown(data.path(), transaction).error(), codes::update_state_invalid);
  EXPECT_FALSE(fs::exists(version(previous)));
  EXPECT_EQ(receipt_previous(), std::nullopt);
}

TEST_F(VersionRetirement, OnlySettledDirectoriesWithAConfirmedIdentityAreListed) {
  // Not version keys, or no directory of their own.
  fs::create_directory(version(".hidden"));
  // The link leads to a real version directory, so following it would list the oldest version a
  // second time under another name.
  fs::create_directory_symlink(version(oldest), version("1.3.9-link"));

  const auto keys = [](const std::vector<versions::InactiveVersion>& listed) {
    std::vector<std::string> out;
    for (const auto& v : listed)
      out.push_back(v.key);
    return out;
  };
  auto listed = versions::inactive_versions(store, permit());
  ASSERT_TRUE(listed) << listed.error().code();
  // The active version is missing from the list as well, and the comparison includes the order.
  EXPECT_EQ(keys(*listed), (std::vector<std::string>{oldest, previous}));

  // A file system without creation times cannot tell a directory made again from the one
  // recorded: nothing there is listed.
  const versions::IdentityProbe no_birth = [](const fs::path& path) {
    // Returns the real identity with only the creation time taken out, so nothing else can be the
    // reason for the empty list.
    auto found = repair_journal::identity_if_present(path);
    if (found && *found)
      (*found)->created.reset();
    return found;
  };
  listed = versions::inactive_versions(store, permit(), no_birth);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // A directory replaced after it was listed is another directory and stays.
  listed = versions::inactive_versions(store, permit());
  ASSERT_TRUE(listed);
  fs::remove_all(version(oldest));
  // The new directory may be given the inode number just freed, and then only the creation time
  // tells the two apart.
  fs::create_directory(version(oldest));
  const auto users = runtime_ownership::unsettled_users(store.root(), std::nullopt, std::nullopt);
  ASSERT_TRUE(users);
  // Each entry is consumed by its retirement. The replaced directory is passed over without an
  // error, so the call succeeds for both entries and the result alone does not show what was
  // removed.
  for (auto& v : *listed)
    ASSERT_TRUE(std::move(v).retire(store, std::nullopt, *users, plain_removal()));
  EXPECT_TRUE(fs::is_directory(version(oldest)));
  EXPECT_FALSE(fs::exists(version(previous)));
}

TEST_F(VersionRetirement, EmbeddedActivationOnlyForBackupsWaitingToBeRetired) {
  const std::stop_token cancel;
  contracts::RuntimeLaunchMaterial launch;
  launch.root = version(key);
  launch.bundle_version = current.bundle_version;
  launch.build_id = current.build.id;
  // Far enough away that the deadline plays no part while the real clock is used.
  const auto far = Clock::now() + std::chrono::hours(1);
  auto none = embedded_activation(data.path(), launch, cancel, far, async_runtime::steady_clock(),
                                  reader());
  ASSERT_TRUE(none) << none.error().code();
  // The lookup succeeded and found nothing: two older versions in the store are not enough, it
  // takes a backup.
  EXPECT_FALSE(*none);
  EXPECT_EQ(embedded_activation(std::nullopt, launch, cancel, far).error(),
            codes::app_data_unavailable);

  // A repair of the active version leaves its displaced directory as a backup.
  activate(current);
  // Activating the version that is already live made the backup, so the same lookup now has an
  // answer.
  auto found = embedded_activation(data.path(), launch, cancel, far, async_runtime::steady_clock(),
                                   reader());
  ASSERT_TRUE(found) << found.error().code();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->active_key, key);
  // Neither a previous nor a replacement key is set, so the activation speaks of the active key
  // alone.
  EXPECT_EQ((*found)->previous_key, std::nullopt);
  EXPECT_EQ((*found)->replacement_key, std::nullopt);
  // This digest comes from the reader passed in, not from the manifest file on disk.
  EXPECT_EQ((*found)->requirement.runtime.manifest_sha256, std::string(64, 'd'));
  EXPECT_EQ((*found)->requirement.app_version, requirements::build::app_version());
}

TEST_F(VersionRetirement, EmbeddedActivationWaitsForABusyLockWithinItsWindow) {
  // Held to the end of the test, so both lookups can end only by running out of time.
  auto held = store.acquire_lock();
  ASSERT_TRUE(held);
  const std::stop_token cancel;
  contracts::RuntimeLaunchMaterial launch;
  launch.root = version(key);
  launch.bundle_version = current.bundle_version;
  launch.build_id = current.build.id;

  // The lock's own window ends first; then the caller's deadline.
  const auto start = clock.now();
  EXPECT_EQ(embedded_activation(data.path(), launch, cancel, start + std::chrono::hours(1), clock,
                                reader())
                .error(),
            codes::install_in_progress);
  // The clock has moved by exactly the lock window, so the wait ended neither early nor late, long
  // before the deadline an hour away.
  EXPECT_EQ(clock.now() - start, store::kSetupLockWindow);
  const auto second = clock.now();
  // Three seconds end before the lock window does. The caller's deadline now decides, and the
  // different code tells the two limits apart.
  EXPECT_EQ(embedded_activation(data.path(), launch, cancel, second + std::chrono::seconds(3),
                                clock, reader())
                .error(),
            codes::verification_timed_out);
  EXPECT_EQ(clock.now() - second, std::chrono::seconds(3));
}

}  // namespace
}  // namespace caldermoss::runtime::retirement
