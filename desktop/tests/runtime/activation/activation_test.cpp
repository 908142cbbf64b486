/*
 * Runs activation against a real extracted bundle and checks the result, the directories, the
 * receipt and the journal's events. Apart from the key test, a test builds its own StagedData,
 * brings the store into a state such as installed, damaged or staged again, and then activates or
 * reuses a version. Whether files were hashed is not directly visible, so tests change one byte,
 * or stop the run at a known point, and read the error code. Those points come from the journal's
 * event hook and the manifest reader passed in.
 */
#include "runtime/activation/activation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "activation_fixture.hpp"
#include "async_runtime/clock.hpp"

namespace caldermoss::runtime::activation {
namespace {

namespace codes = error::codes;
namespace fs = std::filesystem;
using activation_receipt::StoredActivationReceipt;
using testing::damage;
using testing::inode_of;
using testing::kInertFile;
using testing::StagedData;
using update_runtime::RuntimeActivation;
using update_runtime::RuntimeCandidateKind;

// Names both an active and a previous version, so a test can tell which of the two keys was
// carried over.
constexpr std::string_view kOldReceipt =
    R"({"schemaVersion":1,"bundleVersion":"0.8.0","buildId":"old","versionKey":"0.8.0-old",)"
    R"("previousVersionKey":"0.7.0-older"})";

StoredActivationReceipt receipt(std::string_view bytes) {
  auto parsed = StoredActivationReceipt::parse(bytes);
  if (!parsed)
    throw std::runtime_error(std::string(parsed.error().code()));
  return *parsed;
}

TEST(PreviousKey, NamesWhatWasActiveOrKeepsItsOwnOnReactivation) {
  const auto old = receipt(kOldReceipt);
  EXPECT_EQ(previous_key(std::nullopt, "0.9.0-new"), std::nullopt);
  // A different new key makes the active 0.8.0-old the previous one. Activating 0.8.0-old again
  // keeps 0.7.0-older, since otherwise a version would become its own predecessor and the older
  // key would be lost.
  EXPECT_EQ(previous_key(old, "0.9.0-new"), "0.8.0-old");
  EXPECT_EQ(previous_key(old, "0.8.0-old"), "0.7.0-older");
  const auto first = receipt(
      R"({"schemaVersion":1,"bundleVersion":"0.8.0","buildId":"old","versionKey":"0.8.0-old",)"
      R"("previousVersionKey":null})");
  // With no earlier version on record, reactivation leaves the key empty and does not name the
  // version itself.
  EXPECT_EQ(previous_key(first, "0.8.0-old"), std::nullopt);
}

TEST(ActivateForStartup, AFreshCopyMovesIntoPlaceAndBecomesActive) {
  StagedData d;
  const auto result = d.install();

  EXPECT_EQ(result.activation,
            (RuntimeActivation{1, d.requirement, d.key, std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::exists(d.stage_dir()));
  ASSERT_TRUE(fs::is_directory(d.version_dir()));
  EXPECT_EQ(result.launch.root, fs::canonical(d.version_dir()));
  // The interpreter must lie exactly three levels below the root, in the shape root/a/b/python.
  EXPECT_EQ(result.launch.python.parent_path().parent_path().parent_path(), result.launch.root);
  EXPECT_EQ(result.identity, *repair_journal::mac_identity(d.version_dir()));
  const auto active = receipt(test_support::read_file(d.store.active_receipt_path()));
  ASSERT_NE(active.current(), nullptr);
  EXPECT_EQ(active.version_key(), d.key);
}

TEST(ActivateForStartup, AnInstalledCandidateWithoutItsDirectoryFailsAndChangesNothing) {
  StagedData d;
  auto result =
      activate_for_startup(d.run(), d.requirement, d.candidate(RuntimeCandidateKind::installed),
                           ActivationReason::startup, false);
  ASSERT_FALSE(result);
  // An installed candidate does not fall back on the staged copy, which stays where it was. Its
  // missing directory counts as an integrity failure, whereas a staged candidate whose copy is
  // gone gives candidate_unavailable.
  EXPECT_EQ(result.error(), codes::active_integrity_failed);
  EXPECT_FALSE(fs::exists(d.store.active_receipt_path()));
  EXPECT_FALSE(fs::exists(d.version_dir()));
  EXPECT_TRUE(fs::is_directory(d.stage_dir()));
}

TEST(ActivateForStartup, AStagedCandidatePrefersAnIntactVersionDirectory) {
  StagedData d;
  d.install();
  // Now a version directory and a staged copy both exist, so the surviving stage directory and the
  // absence of a begin event show which one was used.
  d.stage();
  auto result =
      activate_for_startup(d.run(), d.requirement, d.candidate(RuntimeCandidateKind::staged),
                           ActivationReason::startup, false);
  ASSERT_TRUE(result) << result.error().code();
  EXPECT_TRUE(fs::is_directory(d.stage_dir()));
  EXPECT_EQ(std::count_if(d.journal.events.begin(), d.journal.events.end(),
                          [](const std::string& e) { return e.starts_with("begin"); }),
            0);
}

TEST(ActivateForStartup, AStagedCopyReplacesAVersionDirectoryThatFailsVerification) {
  StagedData d;
  d.install();
  damage(d.version_dir() / std::string(kInertFile));
  const std::string damaged = test_support::read_file(d.version_dir() / std::string(kInertFile));
  d.stage();
  // Drops the events of the first install so that the exact list below covers the replacement
  // alone.
  d.journal.events.clear();

  auto result =
      activate_for_startup(d.run(), d.requirement, d.candidate(RuntimeCandidateKind::staged),
                           ActivationReason::startup, false);
  ASSERT_TRUE(result) << result.error().code();
  EXPECT_FALSE(fs::exists(d.stage_dir()));
  EXPECT_NE(test_support::read_file(d.version_dir() / std::string(kInertFile)), damaged);
  EXPECT_EQ(test_support::read_file(d.slots / ("runtime/" + std::string(kInertFile))), damaged);
  // The order counts: a slot is begun before the old version is displaced into it, and the
  // installation is recorded last. No restore appears, because the new copy took its place and
  // nothing had to be put back.
  const std::vector<std::string> expected{"recover " + d.key, "recover " + d.key, "begin " + d.key,
                                          "displace",         "unused " + d.key,  "installed"};
  EXPECT_EQ(d.journal.events, expected);
}

TEST(ActivateForStartup, AStagedCopyThatIsGoneIsReportedUnavailable) {
  StagedData d;
  fs::remove_all(d.stage_dir());
  auto result =
      activate_for_startup(d.run(), d.requirement, d.candidate(RuntimeCandidateKind::staged),
                           ActivationReason::startup, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::candidate_unavailable);
}

TEST(ActivateForStartup, OnlyThePackagedRequirementIsActivated) {
  StagedData d;
  auto other = d.requirement;
  other.runtime.installed_bytes += 1;
  // The candidate carries the same altered requirement, so the two arguments agree and the
  // mismatch arises against the packaged one.
  const RuntimeCandidate candidate{1, RuntimeCandidateKind::staged, d.key, other};
  auto result = activate_for_startup(d.run(), other, candidate, ActivationReason::startup, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::requirement_mismatch);
  EXPECT_TRUE(fs::is_directory(d.stage_dir()));
}

// Whether the files are hashed shows in whether a changed byte is noticed.
TEST(ActivateForStartup, PayloadIsHashedByReasonAndOrigin) {
  struct Case {
    const char* name;
    RuntimeCandidateKind kind;
    ActivationReason reason;
    bool from_embedded;
    bool hashed;
  };
  // Hashing is skipped in two cases, both with reason startup: a staged copy from the embedded
  // bundle and an installed version. Repair and pending update hash even when from_embedded is
  // true.
  const Case cases[] = {
      {"fresh copy from the embedded bundle", RuntimeCandidateKind::staged,
       ActivationReason::startup, true, false},
      {"repair copy from the embedded bundle", RuntimeCandidateKind::staged,
       ActivationReason::repair, true, true},
      {"copy from elsewhere", RuntimeCandidateKind::staged, ActivationReason::startup, false, true},
      {"never-activated update, origin ignored", RuntimeCandidateKind::staged,
       ActivationReason::pending_update, true, true},
      {"installed version", RuntimeCandidateKind::installed, ActivationReason::startup, false,
       false},
      {"installed never-activated update", RuntimeCandidateKind::installed,
       ActivationReason::pending_update, false, true},
  };
  for (const auto& c : cases) {
    StagedData d;
    // The byte must be changed where the candidate will be read: after installation for an
    // installed one, in staging for a staged one, which has no version directory here to be
    // preferred over it.
    if (c.kind == RuntimeCandidateKind::installed) {
      d.install();
      damage(d.version_dir() / std::string(kInertFile));
    } else {
      damage(d.stage_dir() / std::string(kInertFile));
    }
    auto result = activate_for_startup(d.run(), d.requirement, d.candidate(c.kind), c.reason,
                                       c.from_embedded);
    if (c.hashed) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), codes::active_integrity_failed) << c.name;
    } else {
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().code();
    }
  }
}

TEST(ActivateForStartup, ACancelDuringVerificationIsNotAnIntegrityFailure) {
  StagedData d;
  d.install();
  // Reading the active receipt comes right before the version is hashed.
  d.journal.on_event = [&](const std::string& event) {
    if (event.starts_with("recover"))
      d.cancelled.request_stop();
  };
  // pending_update makes even an installed version be hashed; with startup there would be no
  // hashing for the cancel to interrupt.
  auto result =
      activate_for_startup(d.run(), d.requirement, d.candidate(RuntimeCandidateKind::installed),
                           ActivationReason::pending_update, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::setup_cancelled);
}

TEST(ActivateForStartup, ReactivationKeepsThePreviousKeyAndLeavesAnIdenticalReceipt) {
  StagedData d;
  // Written before installing, so that the first activation finds an older version to name as
  // previous.
  test_support::write_file(d.store.active_receipt_path(), std::string(kOldReceipt));
  const auto first = d.install();
  EXPECT_EQ(first.activation.previous_key, "0.8.0-old");
  const std::string bytes = test_support::read_file(d.store.active_receipt_path());
  const auto inode = inode_of(d.store.active_receipt_path());

  auto again =
      activate_for_startup(d.run(), d.requirement, d.candidate(RuntimeCandidateKind::installed),
                           ActivationReason::startup, false);
  ASSERT_TRUE(again) << again.error().code();
  EXPECT_EQ(again->activation.previous_key, "0.8.0-old");
  EXPECT_EQ(again->activation.active_key, d.key);
  // The same inode means the receipt was not replaced by a new file, which equal bytes alone would
  // not reveal.
  EXPECT_EQ(inode_of(d.store.active_receipt_path()), inode);
  EXPECT_EQ(test_support::read_file(d.store.active_receipt_path()), bytes);
}

TEST(ActivateForStartup, TheReplacementKeyNamesAPendingRetirementOrAKeptBackup) {
  StagedData d;
  d.install();
  auto activate = [&] {
    return activate_for_startup(d.run(), d.requirement,
                                d.candidate(RuntimeCandidateKind::installed),
                                ActivationReason::startup, false);
  };
  const std::string backup = "." + d.key + ".replacement";
  fs::create_directory(d.store.versions_root() / backup);
  auto kept = activate();
  ASSERT_TRUE(kept) << kept.error().code();
  EXPECT_EQ(kept->activation.replacement_key, backup);

  // The backup directory still exists, so this also shows that a pending retirement takes
  // precedence over it.
  d.journal.pending_retirement = true;
  auto pending = activate();
  ASSERT_TRUE(pending) << pending.error().code();
  EXPECT_EQ(pending->activation.replacement_key, "recorded-repair");

  // A backup that is not a directory cannot be trusted as one.
  d.journal.pending_retirement = false;
  fs::remove(d.store.versions_root() / backup);
  test_support::write_file(d.store.versions_root() / backup, "x");
  EXPECT_EQ(activate().error(), codes::path_invalid);
}

TEST(ReuseInstalledForRepair, ReusesOnlyAnIntactInstalledVersion) {
  StagedData d;
  auto reuse = [&] {
    return reuse_installed_for_repair(d.run(), d.requirement,
                                      manifest::read_verified_manifest_file);
  };
  // The outer result reports errors, the inner optional whether a version can be reused. A missing
  // or altered version is therefore an empty optional and not an error.
  auto absent = reuse();
  ASSERT_TRUE(absent) << absent.error().code();
  EXPECT_FALSE(*absent);

  d.install();
  auto intact = reuse();
  ASSERT_TRUE(intact) << intact.error().code();
  ASSERT_TRUE(*intact);
  EXPECT_EQ((*intact)->activation.active_key, d.key);
  EXPECT_EQ((*intact)->launch.root, fs::canonical(d.version_dir()));

  damage(d.version_dir() / std::string(kInertFile));
  auto altered = reuse();
  ASSERT_TRUE(altered) << altered.error().code();
  EXPECT_FALSE(*altered);
}

TEST(ReuseInstalledForRepair, StopsWhenCancelledOrPastTheDeadlineWhileVerifying) {
  StagedData d;
  d.install();
  async_runtime::ManualClock clock;
  const auto deadline = async_runtime::Deadline::after(clock, std::chrono::minutes(30));
  // The reader runs right before the files are hashed.
  auto late = [&](const fs::path& path, std::string_view version) {
    // The manual clock moves when the test advances it, so 31 minutes against a limit of 30
    // overshoots without waiting. The manifest returned is still valid, which leaves the deadline
    // as the reason to stop.
    clock.advance(std::chrono::minutes(31));
    return manifest::read_verified_manifest_file(path, version);
  };
  auto timed_out = reuse_installed_for_repair(d.run(deadline), d.requirement, late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), codes::verification_timed_out);

  auto cancelling = [&](const fs::path& path, std::string_view version) {
    d.cancelled.request_stop();
    return manifest::read_verified_manifest_file(path, version);
  };
  // This case comes second because the stop request on d cannot be undone. It runs without a
  // deadline, so the cancel is what ends it.
  auto cancelled = reuse_installed_for_repair(d.run(), d.requirement, cancelling);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), codes::setup_cancelled);
}

}  // namespace
}  // namespace caldermoss::runtime::activation
