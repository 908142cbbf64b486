/*
 * Exercises the guard folders that record a job's process group, its payload and its end, mostly
 * on real files in a temporary folder. A guard is created in steps, settled once its processes are
 * confirmed stopped, and then cleaned, which removes the payload and leaves the records. The claim
 * tests cover the decision before that: a job is reserved, then either sealed for launch or
 * recorded as never launched. Boot ids are passed in, so a test can play a restart, and sweeps,
 * crashes, copies and restores are judged by the entries and bytes left on disk.
 */
#include "imports/source/guard/guard_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "guard_fixture.hpp"
#include "imports/source/guard/guard_detail.hpp"
#include "test_support/test_support.hpp"
#include "text/ascii.hpp"

namespace source_guard = caldermoss::imports::source_guard;
using Kind = caldermoss::source_fault::SourceFault::Kind;

namespace {

// Stands in for reading the machine's boot id. The id is captured by value, so the reader may
// outlive the argument.
source_guard::BootReader boot(const std::string& id) {
  return [id]() -> std::expected<std::string, source_guard::SourceFault> { return id; };
}

// Lists one level, hidden names included. Comparing the whole set catches a leftover temporary
// file as well as a lost record.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// A file that cannot be opened reads as an empty string, so where a comparison might meet two
// empty texts, existence needs its own check.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test a temporary folder of its own. The root is only named here, not made: creating
// the first guard or claim makes it, and some tests rely on its absence.
class GuardTest : public ::testing::Test {
 protected:
  // Creates under the present value of root_, so a test that sets root_ first gets its guard
  // there. A creation error wraps the fault in a `fault` member, whereas load and the later calls
  // return the fault itself.
  source_guard::GuardDirectory create(const source_guard::GuardBinding& b,
                                      const std::string& boot_id) {
    auto made =
        source_guard::GuardDirectory::create(root_, b, guard_fixture::runtime(), boot(boot_id));
    EXPECT_TRUE(made) << (made ? "" : made.error().fault.user_text());
    return std::move(*made);
  }

  // The order of these three members matters: each is initialised from the one before it.
  caldermoss::test_support::TempDir temp_;
  std::filesystem::path base_ = temp_.path();
  std::filesystem::path root_ = base_ / "processes";
};

// What a finished creation leaves: three records and the payload folder. A guard with any other
// entries is either unfinished or has moved on to settlement.
const std::set<std::string> kCreated = {"intent.json", "payload", "payload-owner.json",
                                        "boot-owner.json"};

// Walks the whole life of one guard. Settling may happen once: the second call is refused and the
// bytes of the first record stay as they were. Cleaning may be repeated and gives the same
// settlement again.
TEST_F(GuardTest, CreateSettleAndCleanLeaveExactlyTheRecords) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  EXPECT_EQ(entries(guard.path()), kCreated);
  EXPECT_EQ(std::filesystem::status(root_).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(guard.path() / "payload").permissions(),
            std::filesystem::perms::owner_all);

  auto payload = guard.held_payload();
  ASSERT_TRUE(payload);
  // A file and nested folders, so that cleanup has a tree to remove and not just an empty folder.
  std::ofstream(guard.path() / "payload" / "work.txt") << "job material";
  std::filesystem::create_directories(guard.path() / "payload" / "a" / "b");

  auto settled = guard.confirm_settlement(false);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->scope, source_guard::GuardSettlementScope::owned_process_group_v1);
  const std::string first = slurp(guard.path() / "settlement.json");
  auto again = guard.confirm_settlement(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(guard.path() / "settlement.json"), first);

  auto cleaned = guard.retry_cleanup();
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(cleaned->cleanupConfirmed);
  // Of the four created entries the payload goes and two settlement records come, which leaves
  // five. The creation records stay as evidence.
  auto expected = kCreated;
  expected.erase("payload");
  expected.insert({"settlement.json", "cleanup-settlement.json"});
  EXPECT_EQ(entries(guard.path()), expected);

  // Idempotent: a cleaned guard returns its cleanup settlement without writing.
  auto repeat = guard.retry_cleanup();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->settlementRef, cleaned->settlementRef);
  EXPECT_EQ(entries(guard.path()), expected);
  auto recovered = source_guard::recover_current(guard);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(*recovered);
}

// Three refusals with the same kind but different causes: a guard folder that exists already, a
// binding with fence 0, and a root whose parent is absent.
TEST_F(GuardTest, CreateRefusesExistingGuardAndBadInput) {
  auto b = guard_fixture::binding();
  std::filesystem::create_directory(root_);
  // Owner-only mode, since a root open to others would be refused for that reason before the taken
  // name came into play.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(root_ / b.processGrant.markerRef);
  auto taken = source_guard::GuardDirectory::create(root_, b, guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().fault.kind(), Kind::EvidenceIncomplete);
  // Even an empty folder of that name counts as taken, and the failed creation must not write into
  // it or remove it.
  EXPECT_TRUE(entries(root_ / b.processGrant.markerRef).empty());

  auto zero_fence = guard_fixture::binding("7f1c2d3e-4b5a-4c6d-8e7f-000000000009");
  zero_fence.fence = 0;
  auto bad =
      source_guard::GuardDirectory::create(root_, zero_fence, guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fault.kind(), Kind::EvidenceIncomplete);
  // The binding is checked before anything is made, so a bad one leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(root_ / zero_fence.processGrant.markerRef));

  // Creation makes the root itself when it is absent, as the other tests show, but not the folders
  // above it.
  auto missing_parent = source_guard::GuardDirectory::create(
      base_ / "no" / "root", guard_fixture::binding(), guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().fault.kind(), Kind::EvidenceIncomplete);
}

// Both refusals concern the root itself. The link points to a folder with the right mode, so the
// link alone is the cause; the second root is reached directly, but at mode 0750 its group can
// read it.
TEST_F(GuardTest, RootReachedThroughLinkOrOpenToOthersIsRefused) {
  std::filesystem::create_directory(base_ / "real");
  std::filesystem::permissions(base_ / "real", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(base_ / "real", root_);
  auto linked = source_guard::GuardDirectory::create(root_, guard_fixture::binding(),
                                                     guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().fault.kind(), Kind::UnsafePath);
  // Shows that the link was refused before anything was made through it.
  EXPECT_TRUE(entries(base_ / "real").empty());

  std::filesystem::permissions(base_ / "real", std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec);
  auto open = source_guard::GuardDirectory::create(base_ / "real", guard_fixture::binding(),
                                                   guard_fixture::runtime(), boot("x"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().fault.kind(), Kind::UnsafePath);
}

TEST_F(GuardTest, SweepSettlesEarlierBootAndLeavesEverythingElse) {
  // The sweep below runs as boot B. The first guard is then from an earlier boot, whose processes
  // cannot have survived, while the second belongs to the running boot and may still be in use.
  auto old_guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto live_guard = create(guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a",
                                                  "9b1c2d3e-4b5a-4c6d-9e7f-00000000000b"),
                           guard_fixture::kBootB);
  // An escaped process left a link in the payload pointing out of it.
  std::filesystem::create_directory(base_ / "outside");
  std::ofstream(base_ / "outside" / "keep.txt") << "keep";
  // Removing the payload must remove this link and not follow it. The text of keep.txt is checked
  // afterwards for that.
  std::filesystem::create_directory_symlink(base_ / "outside",
                                            old_guard.path() / "payload" / "escape");
  // Entries in the root that are not guards, a folder and a file, must neither be touched nor make
  // the sweep fail.
  std::filesystem::create_directory(root_ / "not-a-guard");
  std::ofstream(root_ / "notes.txt") << "n";

  ASSERT_TRUE(source_guard::sweep(root_, boot(guard_fixture::kBootB)));

  auto settled = kCreated;
  settled.erase("payload");
  settled.insert({"settlement.json", "cleanup-settlement.json"});
  EXPECT_EQ(entries(old_guard.path()), settled);
  EXPECT_EQ(entries(live_guard.path()), kCreated);
  EXPECT_EQ(slurp(base_ / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(std::filesystem::exists(root_ / "not-a-guard"));
  EXPECT_EQ(slurp(root_ / "notes.txt"), "n");

  // An absent root means nothing to sweep, which is success, and a sweep does not create it.
  auto sweep_missing = source_guard::sweep(base_ / "absent", boot(guard_fixture::kBootB));
  EXPECT_TRUE(sweep_missing);
  EXPECT_FALSE(std::filesystem::exists(base_ / "absent"));
}

// A sweep that runs while a guard is being made (here from its creator's own progress callback)
// must neither remove it nor stamp it: the creator finishes it with every record its own.
TEST_F(GuardTest, SweepLeavesAGuardBeingCreatedToItsCreator) {
  // The last step, the boot stamp, is left out because the guard is complete by then. The sweep
  // runs inside the creator's call on the same thread, so it has to return without waiting for the
  // creator; otherwise this test would hang.
  for (const auto step :
       {source_guard::CreateStep::directory_made, source_guard::CreateStep::intent_written,
        source_guard::CreateStep::payload_made, source_guard::CreateStep::payload_owner_written}) {
    SCOPED_TRACE(static_cast<int>(step));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    // Three outcomes are kept apart: empty if the callback never saw the step, false if the sweep
    // failed, true if it succeeded.
    std::optional<bool> swept;
    auto made = source_guard::GuardDirectory::create(
        root_, guard_fixture::binding(), guard_fixture::runtime(), boot(guard_fixture::kBootA),
        [&](source_guard::CreateStep done) {
          if (done == step)
            swept = source_guard::sweep(root_, boot(guard_fixture::kBootA)).has_value();
        });
    ASSERT_TRUE(made) << made.error().fault.user_text();
    EXPECT_EQ(swept, true);
    EXPECT_EQ(entries(made->path()), kCreated);
    auto previous = source_guard::previous_boot(*made);
    ASSERT_TRUE(previous);
    // The guard carries the creator's stamp for boot A, so to a reader in that boot it is not from
    // a previous one.
    EXPECT_FALSE(*previous);
  }
}

// A guard whose records cannot be read makes the sweep report a fault, but only after the others
// are dealt with. The broken one keeps its payload, because nothing readable says that it may be
// removed.
TEST_F(GuardTest, SweepFailsForABrokenGuardButHandlesTheOthers) {
  auto broken = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto other = create(guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a",
                                             "9b1c2d3e-4b5a-4c6d-9e7f-00000000000b"),
                      guard_fixture::kBootA);
  // The record is replaced by an empty JSON object: it is present and it parses, but it lacks its
  // fields.
  std::filesystem::remove(broken.path() / "payload-owner.json");
  std::ofstream(broken.path() / "payload-owner.json") << "{}";
  std::filesystem::permissions(broken.path() / "payload-owner.json",
                               std::filesystem::perms::owner_read);
  auto swept = source_guard::sweep(root_, boot(guard_fixture::kBootB));
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(std::filesystem::exists(other.path() / "cleanup-settlement.json"));
  EXPECT_TRUE(std::filesystem::exists(broken.path() / "payload"));
}

// A stamp is written once, and a second attempt leaves the bytes alone even for another boot. The
// rest loads the same folder with different boot readers and compares the two questions that can
// be asked of the stamp.
TEST_F(GuardTest, BootStamps) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootB);
  const std::string stamp = slurp(guard.path() / "boot-owner.json");
  auto twice = source_guard::stamp_for_boot(guard, guard_fixture::kBootA);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(guard.path() / "boot-owner.json"), stamp);

  // Comparing the result with a bool holds only if there is a value and it is equal, so a fault
  // does not pass for false.
  EXPECT_EQ(source_guard::previous_boot(guard), false);
  EXPECT_TRUE(source_guard::require_current_boot(guard));

  // The same id in other letter case is still the same boot for previous_boot, so the guard is not
  // taken for an old one. require_current_boot is stricter and wants the exact spelling.
  const std::string upper = caldermoss::text::ascii_upper(guard_fixture::kBootB);
  auto as_upper = source_guard::GuardDirectory::load(guard.path(), guard.binding(), boot(upper));
  ASSERT_TRUE(as_upper);
  EXPECT_EQ(source_guard::previous_boot(*as_upper), false);
  EXPECT_EQ(source_guard::require_current_boot(*as_upper).error().kind(), Kind::EvidenceIncomplete);

  auto later = source_guard::GuardDirectory::load(guard.path(), guard.binding(),
                                                  boot(guard_fixture::kBootA));
  ASSERT_TRUE(later);
  EXPECT_EQ(source_guard::previous_boot(*later), true);
  EXPECT_EQ(source_guard::require_current_boot(*later).error().kind(), Kind::EvidenceIncomplete);
}

// The folder name is compared with the binding's marker, and the stored intent with the rest of
// the binding. The second case keeps the marker and changes only the fence, so the name alone
// would have let it through.
TEST_F(GuardTest, LoadChecksNameAndIntent) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto other = guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a");
  EXPECT_EQ(source_guard::GuardDirectory::load(guard.path(), other).error().kind(),
            Kind::EvidenceIncomplete);
  auto same_marker = guard_fixture::binding();
  same_marker.fence = 9;
  EXPECT_EQ(source_guard::GuardDirectory::load(guard.path(), same_marker).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_TRUE(source_guard::GuardDirectory::load(guard.path(), guard_fixture::binding()));
}

// Cleanup before settlement is refused, because nothing confirms yet that the processes have
// stopped.
TEST_F(GuardTest, SettlementReadingRules) {
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  EXPECT_EQ(guard.retry_cleanup().error().kind(), Kind::ShutdownUnconfirmed);
  // Having no settlement is an ordinary answer: the call succeeds with an empty optional. Faults
  // are kept for records that cannot be trusted, so callers must test both layers.
  auto none = guard.read_settlement(false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(guard.confirm_settlement(false));
  auto done = guard.completed_for_maintenance();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);  // settled but not cleaned

  // A payload beside a cleanup settlement (a restore brought it back) goes with the settlement:
  // its group was confirmed stopped before.
  auto s = guard.read_settlement(false);
  ASSERT_TRUE(s && *s);
  // Builds the cleanup record from the real settlement, so that its identities and binding fit and
  // only the payload still standing contradicts it.
  auto cleaned = **s;
  cleaned.cleanupConfirmed = true;
  ASSERT_TRUE(caldermoss::file_access::private_records::write_record_new(
      guard.path(), "cleanup-settlement.json", cleaned));
  // Reading is not free of effects: with a cleanup settlement present it also removes the payload
  // that came back.
  auto again = guard.read_settlement(false);
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().user_text());
  EXPECT_TRUE((*again)->cleanupConfirmed);
  EXPECT_FALSE(std::filesystem::exists(guard.path() / "payload"));
}

// A guard folder that comes back under other numbers (copied, restored, mounted again) is read as
// of where it is now; a folder whose parts no longer hold together is not.
namespace records = caldermoss::file_access::private_records;

// Copies `from` to `to` as `cp -a` would for our private files: modes kept, new inodes.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  // `to` becomes the copy itself when it does not exist, but its parent must exist already.
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// Rewrites a record in place, as a later version or a job of the user could.
template <class T, class Edit>
void rewrite(const std::filesystem::path& dir, std::string_view name, Edit edit) {
  // The old file is removed first because write_record_new makes a new one. A failed ASSERT ends
  // this helper only, not the test that called it.
  auto record = records::read_record<T>(dir, name);
  ASSERT_TRUE(record) << name;
  edit(*record);
  std::filesystem::remove(dir / name);
  ASSERT_TRUE(records::write_record_new(dir, name, *record)) << name;
}

// The device numbers the records were written on, moved by one: the folder as its file system
// comes back mounted again, same inodes, other device.
void as_if_mounted_again(const std::filesystem::path& guard) {
  // Any other device number would do. The inodes are left alone, since the real folder does not
  // change; the records are altered to look as if written under another mount.
  const auto other = [](source_guard::DirectoryPair& p) { p.device += 1; };
  rewrite<source_guard::PayloadOwner>(guard, "payload-owner.json", [&](auto& owner) {
    other(owner.identity);
    if (owner.folder)
      other(*owner.folder);
  });
  // Which settlements exist depends on how far the guard had come, so absent ones are skipped.
  for (const char* name : {"settlement.json", "cleanup-settlement.json"}) {
    if (!std::filesystem::exists(guard / name))
      continue;
    rewrite<source_guard::GuardSettlement>(guard, name, [&](auto& settled) {
      other(*settled.markerIdentity);
      other(*settled.payloadIdentity);
    });
  }
}

enum class Stage { created, settled, cleaned };

// Crosses three stages of a guard's life with two ways of coming back. In all six rows
// finish_stopped must complete what is left, whether that is settling and cleaning, cleaning
// alone, or nothing more than returning the result.
TEST_F(GuardTest, AFolderThatCameBackIsSettledLikeTheOriginal) {
  struct Row {
    const char* name;
    Stage stage;
    bool copied;  // else mounted again
  };
  const Row rows[] = {
      {"copied while running", Stage::created, true},
      {"copied once settled", Stage::settled, true},
      {"copied once cleaned", Stage::cleaned, true},
      {"mounted again while running", Stage::created, false},
      {"mounted again once settled", Stage::settled, false},
      {"mounted again once cleaned", Stage::cleaned, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new root for each row, because the binding, and so the folder name, is the same in all of
    // them and creation refuses a name already taken.
    root_ = base_ / ("processes-" + std::to_string(n++));
    auto original = create(guard_fixture::binding(), guard_fixture::kBootA);
    std::ofstream(original.path() / "payload" / "work.txt") << "job material";
    if (row.stage != Stage::created) {
      ASSERT_TRUE(original.confirm_settlement(false));
    }
    if (row.stage == Stage::cleaned) {
      ASSERT_TRUE(original.retry_cleanup());
    }
    std::filesystem::path at = original.path();
    // A copied row continues in the copy, for example under "processes-0-copy", and leaves the
    // original beside it. A remounted row continues in the original folder with changed records.
    if (row.copied) {
      const auto copy_root = root_.string() + "-copy";
      copy_tree(root_, copy_root);
      at = std::filesystem::path(copy_root) / original.path().filename();
    } else {
      as_if_mounted_again(at);
    }
    auto guard = source_guard::GuardDirectory::load(at, guard_fixture::binding(),
                                                    boot(guard_fixture::kBootA));
    ASSERT_TRUE(guard);
    auto read = guard->read_settlement(false);
    ASSERT_TRUE(read) << read.error().user_text();
    // A guard that was still running has no settlement after it came back, and reading it must say
    // so without a fault.
    EXPECT_EQ(read->has_value(), row.stage != Stage::created);
    // Before cleanup the payload must be accepted under its new numbers, or a guard that came back
    // could not be finished.
    if (row.stage != Stage::cleaned) {
      EXPECT_TRUE(guard->payload());
    }
    auto finished = guard->finish_stopped(std::chrono::milliseconds(100));
    ASSERT_TRUE(finished) << finished.error().user_text();
    EXPECT_TRUE(finished->cleanupConfirmed);
    EXPECT_FALSE(std::filesystem::exists(at / "payload"));
    auto done = guard->completed_for_maintenance();
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    // The copy's own records read back at a later load, and a copy of the copy reads them too.
    auto again = source_guard::GuardDirectory::load(at, guard_fixture::binding(),
                                                    boot(guard_fixture::kBootA));
    ASSERT_TRUE(again && again->read_settlement(false));
    const auto second = root_.string() + "-second";
    copy_tree(at.parent_path(), second);
    auto twice = source_guard::GuardDirectory::load(std::filesystem::path(second) / at.filename(),
                                                    guard_fixture::binding());
    ASSERT_TRUE(twice);
    auto twice_read = twice->read_settlement(false);
    ASSERT_TRUE(twice_read && *twice_read);
    // The original still has its payload in just these rows: in a cleaned row it was removed
    // beforehand, and in a remounted row the guard finished above is the original.
    if (row.copied && row.stage != Stage::cleaned) {
      EXPECT_EQ(slurp(original.path() / "payload" / "work.txt"), "job material")
          << "the copy's cleanup reached the original";
    }
  }
}

// What the numbers guarded against still holds once they are read as of the folder.
TEST_F(GuardTest, WhatDoesNotHoldTogetherIsRefusedWhereverTheFolderIs) {
  // Puts a new folder with the right name and mode in place of the payload. The old one is kept
  // under another name, so its inode cannot be reused and the two are sure to differ. keep.txt
  // shows whether the stranger's content was deleted.
  const auto swap_payload = [](const std::filesystem::path& guard, const std::filesystem::path&) {
    std::filesystem::rename(guard / "payload", guard / "payload-old");
    std::filesystem::create_directory(guard / "payload");
    std::filesystem::permissions(guard / "payload", std::filesystem::perms::owner_all);
    std::ofstream(guard / "payload" / "keep.txt") << "keep";
  };
  // Each row names a change and the fault it must lead to. With `after_load` the guard has already
  // taken note of the folder, and the change must be noticed against that.
  struct Row {
    const char* name;
    bool copied;  // the folder is a copy before the change below
    std::function<void(const std::filesystem::path& guard, const std::filesystem::path& base)>
        change;
    Kind fault;
    bool after_load = false;  // the change is made while the guard is loaded
  };
  const Row rows[] = {
      {"payload swapped in a copy after it was loaded", true, swap_payload, Kind::SourceChanged,
       true},
      {"payload a link", false,
       [](const auto& guard, const auto& base) {
         // The link leads to the guard's own payload, with the very inode that was recorded, and
         // is refused all the same: the payload must be a real folder inside the guard.
         std::filesystem::rename(guard / "payload", base / "moved-payload");
         std::filesystem::create_directory_symlink(base / "moved-payload", guard / "payload");
       },
       Kind::UnsafePath},
      {"payload a link in a copy", true,
       [](const auto& guard, const auto& base) {
         // In a copy the recorded numbers differ anyway, so the link has to be refused for being a
         // link.
         std::filesystem::remove_all(guard / "payload");
         std::filesystem::create_directory(base / "elsewhere");
         std::filesystem::create_directory_symlink(base / "elsewhere", guard / "payload");
       },
       Kind::UnsafePath},
      {"guard folder swapped after it was loaded", true,
       [](const auto& guard, const auto& base) {
         // The replacement has the same names and contents as the loaded folder. Only its identity
         // differs, which is what a loaded guard must hold on to.
         std::filesystem::rename(guard, base / "swapped-out");
         copy_tree(base / "swapped-out", guard);
       },
       Kind::SourceChanged, true},
      {"payload owner moved in from another guard", true,
       [](const auto& guard, const auto& base) {
         // The record moved in is complete and valid, but for another guard. It is refused because
         // it does not belong to this binding, not because it cannot be read.
         auto other = source_guard::GuardDirectory::create(
             base / "others", guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a"),
             guard_fixture::runtime(), boot(guard_fixture::kBootA));
         ASSERT_TRUE(other);
         std::filesystem::remove(guard / "payload-owner.json");
         std::filesystem::copy_file(other->path() / "payload-owner.json",
                                    guard / "payload-owner.json");
       },
       Kind::EvidenceIncomplete},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto here = base_ / ("case-" + std::to_string(n++));
    std::filesystem::create_directory(here);
    root_ = here / "processes";
    auto original = create(guard_fixture::binding(), guard_fixture::kBootA);
    std::filesystem::path at = original.path();
    if (row.copied) {
      copy_tree(root_, here / "copy");
      at = here / "copy" / at.filename();
    }
    // Changes made before loading may be refused by load or by finish_stopped. Either is accepted,
    // as long as the fault is the one in the row.
    if (!row.after_load)
      row.change(at, here);
    auto guard = source_guard::GuardDirectory::load(at, guard_fixture::binding(),
                                                    boot(guard_fixture::kBootA));
    if (!guard) {
      // Unchanged, a copy holds together: a row that changes it once loaded must load.
      EXPECT_FALSE(row.after_load) << guard.error().user_text();
      EXPECT_EQ(guard.error().kind(), row.fault);
      continue;
    }
    if (row.after_load)
      row.change(at, here);
    auto finished = guard->finish_stopped(std::chrono::milliseconds(100));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), row.fault) << finished.error().user_text();
    // A refused guard must not hand out its payload either, so a caller cannot go on working in a
    // folder that was not accepted.
    EXPECT_FALSE(guard->payload());
    if (std::filesystem::exists(at / "payload" / "keep.txt")) {
      EXPECT_EQ(slurp(at / "payload" / "keep.txt"), "keep");
    }
  }
}

// Settlements are taken only for the folder whose records they are.
TEST_F(GuardTest, ASettlementForAnotherFolderIsNotTaken) {
  // Two checks on one record. The first settlement comes from another guard and has the wrong
  // binding; the second has the right binding but names an inode one higher than the guard's
  // folder.
  auto guard = create(guard_fixture::binding(), guard_fixture::kBootA);
  auto other =
      create(guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a"), guard_fixture::kBootA);
  ASSERT_TRUE(other.confirm_settlement(false));
  // Moved in from another guard: another binding.
  std::filesystem::copy_file(other.path() / "settlement.json", guard.path() / "settlement.json");
  EXPECT_EQ(guard.read_settlement(false).error().kind(), Kind::EvidenceIncomplete);
  // The foreign record is taken away so that this guard can write a settlement of its own, which
  // is then altered.
  std::filesystem::remove(guard.path() / "settlement.json");
  // With this guard's binding, for a folder its records do not name.
  ASSERT_TRUE(guard.confirm_settlement(false));
  rewrite<source_guard::GuardSettlement>(guard.path(), "settlement.json",
                                         [](auto& s) { s.markerIdentity->inode += 1; });
  EXPECT_EQ(guard.read_settlement(false).error().kind(), Kind::EvidenceIncomplete);
  // A fresh load succeeds, since the name and intent are in order, but reading the settlement is
  // still refused. The refusal does not depend on what the first object remembered.
  auto loaded = source_guard::GuardDirectory::load(guard.path(), guard_fixture::binding());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->read_settlement(false).error().kind(), Kind::EvidenceIncomplete);
}

// Records of an earlier version name no folder: they are read as before in their own folder, and
// on another device they follow the payload's mount; a payload that came back on its own device
// is the guard's, as in a folder of this version.
TEST_F(GuardTest, RecordsWithoutTheirFolderAreReadAsBefore) {
  // Takes out the optional folder identity, leaving the payload's identity as the one thing the
  // record says about location.
  const auto drop_folder = [](const std::filesystem::path& guard) {
    rewrite<source_guard::PayloadOwner>(guard, "payload-owner.json",
                                        [](auto& owner) { owner.folder.reset(); });
  };
  int n = 0;
  for (const char* row : {"in place", "mounted again", "payload swapped"}) {
    SCOPED_TRACE(row);
    root_ = base_ / ("old-" + std::to_string(n++));
    auto made = create(guard_fixture::binding(), guard_fixture::kBootA);
    drop_folder(made.path());
    // The key must be absent from the JSON, not present with a null, for the record to look like
    // an earlier one.
    EXPECT_EQ(slurp(made.path() / "payload-owner.json").find("folder"), std::string::npos);
    // A string_view compares the text, where comparing the char pointers would compare addresses.
    const std::string_view which = row;
    if (which == "mounted again")
      as_if_mounted_again(made.path());
    // Same device, other inode: what a restored payload looks like. It is swapped before loading
    // and accepted, unlike the swaps after loading in the test above.
    if (which == "payload swapped") {
      std::filesystem::rename(made.path() / "payload", made.path() / "payload-old");
      std::filesystem::create_directory(made.path() / "payload");
      std::filesystem::permissions(made.path() / "payload", std::filesystem::perms::owner_all);
    }
    auto guard = source_guard::GuardDirectory::load(made.path(), guard_fixture::binding());
    ASSERT_TRUE(guard);
    auto finished = guard->finish_stopped(std::chrono::milliseconds(100));
    ASSERT_TRUE(finished) << finished.error().user_text();
    EXPECT_FALSE(std::filesystem::exists(made.path() / "payload"));
    // The settlements written for such a guard have to be readable by a later load too, not just
    // by the object that wrote them.
    auto again = source_guard::GuardDirectory::load(made.path(), guard_fixture::binding());
    ASSERT_TRUE(again);
    auto read = again->read_settlement(false);
    ASSERT_TRUE(read && *read && (*read)->cleanupConfirmed);
  }
}

// A backup taken while the job ran, restored into the folder once the guard was settled: rsync
// with --delete brings back the unsettled records and a new "payload" under the same guard
// folder, tar over it brings back "payload" beside the settlements. Either payload, and the
// secret's file in it, goes once the guard is settled; what it links to outside stays.
TEST_F(GuardTest, APayloadARestoreBroughtBackIsRemovedWithTheGuardsSettlement) {
  for (const bool kept_settlements : {false, true}) {
    SCOPED_TRACE(kept_settlements ? "written over, settlements kept" : "synced, settlements gone");
    root_ = base_ / (kept_settlements ? "tar" : "rsync");
    auto made = create(guard_fixture::binding(), guard_fixture::kBootA);
    const auto at = made.path();
    std::ofstream(at / "payload" / "claude-env.sh") << "export API_KEY=s3cr3t\n";
    // The backup is taken before the guard is finished, so it holds the payload and no settlement.
    const auto backup = base_ / (kept_settlements ? "tar-backup" : "rsync-backup");
    copy_tree(at, backup);
    ASSERT_TRUE(made.finish_stopped(std::chrono::milliseconds(100)));
    ASSERT_FALSE(std::filesystem::exists(at / "payload"));
    // Dropping the two settlements by hand gives the result of a sync that deletes what the backup
    // lacks. The creation records have not changed since the backup, so they need no copying.
    if (!kept_settlements) {
      std::filesystem::remove(at / "settlement.json");
      std::filesystem::remove(at / "cleanup-settlement.json");
    }
    copy_tree(backup / "payload", at / "payload");
    std::filesystem::create_directory(base_ / "outside");
    std::ofstream(base_ / "outside" / "keep.txt") << "keep";
    // The link is added after the restore and points out of the guard, to show that the removal
    // takes the link and leaves its target.
    std::filesystem::create_directory_symlink(base_ / "outside", at / "payload" / "out");

    auto guard = source_guard::GuardDirectory::load(at, guard_fixture::binding(),
                                                    boot(guard_fixture::kBootA));
    ASSERT_TRUE(guard) << guard.error().user_text();
    // The same call has to serve both cases: without settlements it settles and cleans again, with
    // them it removes the payload beside an existing cleanup settlement.
    auto finished = guard->finish_stopped(std::chrono::milliseconds(100));
    ASSERT_TRUE(finished) << finished.error().user_text();
    EXPECT_TRUE(finished->cleanupConfirmed);
    EXPECT_FALSE(std::filesystem::exists(at / "payload"));
    EXPECT_EQ(slurp(base_ / "outside" / "keep.txt"), "keep");
    // Each round plants its own outside folder, so the check on keep.txt cannot be met by a file
    // from the round before.
    std::filesystem::remove_all(base_ / "outside");
  }
}

// Adds nothing to the fixture; it gives the claim tests a suite name of their own.
class ClaimTest : public GuardTest {};

// Follows one claim from reservation to decision. Preparing again with the same generation changes
// nothing, and another generation for the same job is refused. Once the claim is decided as never
// launched, asking again returns the same decision, and a launch can no longer be sealed, so a job
// cannot be both.
TEST_F(ClaimTest, ClaimLifecycle) {
  const auto b = guard_fixture::binding();
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  const auto claim = root_ / "claims" / b.jobRef;
  const std::string reserved = slurp(claim / "reserved.json");
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  EXPECT_EQ(slurp(claim / "reserved.json"), reserved);
  EXPECT_EQ(entries(claim), std::set<std::string>{"reserved.json"});
  EXPECT_EQ(source_guard::claims::prepare(root_, b.jobRef, b.sidecarGeneration).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_EQ(
      source_guard::claims::prepare("relative/root", b.jobRef, b.nativeGeneration).error().kind(),
      Kind::PolicyUnavailable);
  // A relative root would be resolved against the working folder of the test, so this looks there
  // for anything made by mistake.
  EXPECT_FALSE(std::filesystem::exists("relative"));

  auto other_generation = b;
  other_generation.nativeGeneration = b.sidecarGeneration;
  EXPECT_EQ(source_guard::claims::path(root_, other_generation).error().kind(),
            Kind::EvidenceIncomplete);

  auto first = source_guard::claims::never_launched(root_, b);
  ASSERT_TRUE(first && *first);
  auto second = source_guard::claims::never_launched(root_, b);
  ASSERT_TRUE(second && *second);
  // Two layers are unwrapped, the expected and the optional inside it, so the decision records
  // themselves are compared.
  EXPECT_EQ(**first, **second);
  const std::string decision = slurp(claim / "decision.json");
  EXPECT_EQ(source_guard::claims::seal_launch(root_, b).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(slurp(claim / "decision.json"), decision);
}

// Jobs requested together prepare their claims at once on a root that does not exist yet; none
// may fail because another made the root or the claims directory first.
TEST_F(ClaimTest, ClaimsPreparedSideBySideOnAFreshRootAllSucceed) {
  const auto b = guard_fixture::binding();
  // Whether the threads collide is a matter of timing, so the race is tried 20 times on a fresh
  // root. With four jobs a round, 80 claims have to succeed.
  for (int round = 0; round < 20; ++round) {
    const auto root = base_ / ("round-" + std::to_string(round));
    std::vector<std::string> jobs;
    for (int j = 0; j < 4; ++j)
      jobs.push_back("6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2" + std::to_string(j));
    // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
    // needed. A default element already counts as success, which is why the reservation file is
    // looked for as well.
    std::vector<std::expected<void, source_guard::SourceFault>> results(jobs.size());
    {
      // The threads join when this block ends, so the results are complete before they are read
      // below.
      std::vector<std::jthread> threads;
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        // j is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, j] {
          results[j] = source_guard::claims::prepare(root, jobs[j], b.nativeGeneration);
        });
      }
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      ASSERT_TRUE(results[j]) << "round " << round << ", job " << j;
      EXPECT_TRUE(std::filesystem::exists(root / "claims" / jobs[j] / "reserved.json"));
    }
  }
}

// The other order from the lifecycle test: the launch is sealed first. never_launched then
// succeeds with an empty result, which tells the caller that the process may have run.
TEST_F(ClaimTest, SealedLaunchAndNilJob) {
  const auto b = guard_fixture::binding("6f1c2d3e-4b5a-4c6d-8e7f-000000000001",
                                        "00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  ASSERT_TRUE(source_guard::claims::seal_launch(root_, b));
  auto after = source_guard::claims::never_launched(root_, b);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  // The same job with another fence is a fault, not an empty answer, so a caller with a differing
  // binding learns nothing it could take for a decision.
  auto foreign = b;
  foreign.fence = 7;
  EXPECT_EQ(source_guard::claims::never_launched(root_, foreign).error().kind(),
            Kind::EvidenceIncomplete);
}

// Asks after each stage whether anything is outstanding. An absent root, a bare reservation, a
// finished guard and a job recorded as never launched all count as settled; a sealed launch does
// not until its guard is finished.
TEST_F(ClaimTest, MaintenanceSettled) {
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);
  const auto b = guard_fixture::binding();
  ASSERT_TRUE(source_guard::claims::prepare(root_, b.jobRef, b.nativeGeneration));
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);

  // Sealed but the guard was never created: unsettled until the job worker settles it.
  ASSERT_TRUE(source_guard::claims::seal_launch(root_, b));
  // From the seal on, a process may have started, so the absence of a guard folder proves nothing.
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), false);

  auto guard = create(b, guard_fixture::kBootA);
  // Creating the guard does not settle the job either. Its stamp is from the boot that asks, so
  // its processes may still be running.
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), false);
  ASSERT_TRUE(guard.finish_stopped());
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);

  const auto never = guard_fixture::binding("8f1c2d3e-4b5a-4c6d-8e7f-00000000000a",
                                            "9b1c2d3e-4b5a-4c6d-9e7f-00000000000b");
  ASSERT_TRUE(source_guard::claims::prepare(root_, never.jobRef, never.nativeGeneration));
  ASSERT_TRUE(source_guard::claims::never_launched(root_, never));
  EXPECT_EQ(source_guard::maintenance_settled(root_, boot(guard_fixture::kBootA)), true);
}

// A claim that an earlier run left behind is removed only when nothing of that run can still hold
// it; afterwards this run reserves the job as if it were new.
TEST_F(ClaimTest, AnEarlierRunsClaimIsReleasedOnlyWhenNoProcessCanHoldIt) {
  const std::string current = "7b1c2d3e-4b5a-4c6d-8e7f-00000000000c";
  const auto earlier = guard_fixture::binding();
  // Differs from the earlier binding only in its native generation, which is how a claim of this
  // run is told from one left by an earlier run.
  auto ours = earlier;
  ours.nativeGeneration = current;
  // The order carries meaning: the loop compares with >=, so each value from `sealed` on includes
  // the steps of those before it. `never_launched` stands before `sealed` because it is the other
  // decision and must not be combined with it.
  enum class Then { nothing, never_launched, sealed, running, earlier_boot, settled };
  const struct {
    const char* what;
    const source_guard::GuardBinding& binding;
    Then then;
    bool released;
  } cases[] = {
      {"this run's own reservation", ours, Then::nothing, false},
      {"an earlier run's reservation", earlier, Then::nothing, true},
      {"a command that never launched", earlier, Then::never_launched, true},
      {"a sealed launch that made no guard", earlier, Then::sealed, true},
      {"a guard still owned in this boot", earlier, Then::running, false},
      {"a guard of an earlier boot", earlier, Then::earlier_boot, true},
      {"a settled guard", earlier, Then::settled, true},
  };
  const auto claim = root_ / "claims" / earlier.jobRef;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(source_guard::claims::prepare(root_, c.binding.jobRef, c.binding.nativeGeneration));
    if (c.then == Then::never_launched) {
      ASSERT_TRUE(source_guard::claims::never_launched(root_, c.binding));
    }
    // For `earlier_boot`, say, the launch is sealed here, the guard is created below as boot B,
    // and the release is then asked for as boot A.
    if (c.then >= Then::sealed) {
      ASSERT_TRUE(source_guard::claims::seal_launch(root_, c.binding));
    }
    if (c.then >= Then::running) {
      auto guard = create(
          c.binding, c.then == Then::earlier_boot ? guard_fixture::kBootB : guard_fixture::kBootA);
      if (c.then == Then::settled) {
        ASSERT_TRUE(guard.finish_stopped());
      }
    }
    auto released = source_guard::claims::release_stale(root_, earlier.jobRef, current,
                                                        boot(guard_fixture::kBootA));
    ASSERT_TRUE(released) << released.error().user_text();
    EXPECT_EQ(*released, c.released);
    EXPECT_EQ(std::filesystem::exists(claim), !c.released);
    // Releasing removes the job's own claim and leaves the common claims folder. The proof that
    // the job is free again is that the present run can reserve it, which a claim of another
    // generation would prevent.
    if (c.released) {
      EXPECT_TRUE(std::filesystem::exists(root_ / "claims"));
      EXPECT_TRUE(source_guard::claims::prepare(root_, earlier.jobRef, current));
    }
  }
  std::filesystem::remove_all(root_);
  // With no root there is nothing to release, and the answer is false, not a fault.
  EXPECT_EQ(source_guard::claims::release_stale(root_, earlier.jobRef, current), false);
}

// Creation killed after each durable step: a sweep in the same boot and one in the next leave
// every guard settled, and records that were complete are never lost or changed.
TEST_F(GuardTest, CrashAtEachCreationStepRecovers) {
  // The helper is a separate program because SIGKILL cannot be caught: no destructor or handler
  // runs, so the disk holds exactly what the steps had written by then.
  const std::string helper = std::string(CALDERMOSS_BIN_DIR) + "/guard_crash_helper";
  for (int step = 0; step <= 4; ++step) {
    SCOPED_TRACE(step);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string stop = std::to_string(step);
      ::execl(helper.c_str(), helper.c_str(), root_.c_str(), stop.c_str(), guard_fixture::kBootA,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // Polling without blocking puts a limit of 20 seconds on a helper that hangs.
    ASSERT_TRUE(caldermoss::test_support::eventually(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
    // The signal must be the cause of death. An ordinary exit means that the step was not reached,
    // that creation failed, or, with status 127, that the helper could not be started.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const auto guard_path = root_ / guard_fixture::binding().processGrant.markerRef;
    // The bytes of each record are taken before the sweeps, so that they can be compared
    // afterwards. The payload is a folder and is left out.
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(guard_path)) {
      if (e.is_regular_file())
        before[e.path().filename().string()] = slurp(e.path());
    }

    // The order follows real life: first a sweep while the boot is unchanged, then one after a
    // restart. The outcome is judged after both, since the first may have to leave a guard that
    // still looks owned.
    ASSERT_TRUE(source_guard::sweep(root_, boot(guard_fixture::kBootA)));
    ASSERT_TRUE(source_guard::sweep(root_, boot(guard_fixture::kBootB)));
    auto settled = source_guard::maintenance_settled(root_, boot(guard_fixture::kBootB));
    ASSERT_TRUE(settled);
    EXPECT_TRUE(*settled);

    if (step == 0) {
      EXPECT_FALSE(std::filesystem::exists(guard_path));  // never got an intent: removed
      continue;
    }
    for (const auto& [name, bytes] : before) {
      // A temporary file was not finished when the helper died, so it is no record and may be
      // gone.
      if (name.starts_with(".tmp"))
        continue;
      EXPECT_EQ(slurp(guard_path / name), bytes) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(guard_path / "cleanup-settlement.json"));
    EXPECT_FALSE(std::filesystem::exists(guard_path / "payload"));
  }
}

// The data folder this process holds moved aside and another folder put at its path: the guard
// root a creator holds shared against a sweep, and what a sweep lists and finds in it, are the
// folder held, not the one now at the path.
TEST(HeldDataFolder, TheGuardRootsLockAndEntriesAreTheFolderHeld) {
  namespace fs = std::filesystem;
  namespace detail = source_guard::detail;
  const caldermoss::test_support::TempDir tmp;
  // The canonical form has no links in it, so the path held is the real one even if the temporary
  // folder is reached through a link.
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path root = data / "project-imports-native";
  // Makes the data folder, the guard root in it and one entry, all with owner-only access. Run
  // twice at the same path, it gives two trees that differ in the entry's name alone, and that
  // name tells which of them was read.
  const auto plant = [&](const char* entry) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root / entry).c_str(), 0700), 0);
  };
  plant("held");
  // An open descriptor stays with the folder through a rename, while the path below comes to mean
  // another folder.
  caldermoss::data_folder::hold(
      data, caldermoss::unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  const fs::path aside = tmp.path() / "aside";
  fs::rename(data, aside);
  plant("at-the-path");

  // The fallback is a name that neither tree has, so a failed listing shows up as a mismatch.
  EXPECT_EQ(detail::list(root).value_or(std::vector<std::string>{"(unread)"}),
            std::vector<std::string>{"held"});
  // The fallbacks are opposite on purpose: a fault counts as absent in the first check and as
  // present in the second, so it fails either one.
  EXPECT_TRUE(source_guard::entry_exists(root / "held").value_or(false));
  EXPECT_FALSE(source_guard::entry_exists(root / "at-the-path").value_or(true));

  // The lock has to live until the end of the test, since both checks below ask whether it is in
  // the way.
  const auto creating = detail::RootLock::shared(root);
  ASSERT_TRUE(creating);
  // flock belongs to an open file description, so a fresh open conflicts with the creator's lock
  // even within one process. An exclusive lock conflicts with a shared one, LOCK_NB turns waiting
  // into a failure, and a lock gained here goes when the descriptor closes on return.
  const auto free_for_a_sweep = [](const fs::path& folder) {
    const caldermoss::unique_fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  };
  EXPECT_FALSE(free_for_a_sweep(aside / "project-imports-native")) << "the held root is not locked";
  EXPECT_TRUE(free_for_a_sweep(root)) << "the root at the path was locked";
}

}  // namespace
