/*
 * Exercises the receipts that record who uses a runtime directory, from reading a single file up
 * to beginning and finishing a use. A receipt is named after the directory's identity and carries
 * a key, an owner and, optionally, a boot id. The owner is active, awaiting the exit of a process,
 * or settled; together with the boot id it decides whether a use still counts. A new use gets a
 * lease only if the one before it was settled, and finishing changes the receipt only while it is
 * still the lease's own. Several tests are skipped where the machine gives no boot identity.
 */
#include "runtime/ownership/runtime_ownership.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "repair_fixture/repair_fixture.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "stepping_clock/stepping_clock.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::runtime_ownership {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using repair_fixture::ActiveStore;
using repair_journal::CreationTime;
using test_support::TempDir;
using test_support::write_file;

using repair_fixture::kOtherBoot;
// A token must be 32 hex digits; the tests below show 31 digits or a "g" being refused.
const std::string kToken(32, 'a');

// Gives "" when the boot identity can't be read, which a test can turn into a skip.
std::string current_boot() {
  auto boot = boot_identity::current();
  return boot ? *boot : std::string();
}

RuntimeUseReceipt receipt_of(std::string key, DirectoryIdentity directory, RuntimeUseOwner owner,
                             std::optional<std::string> boot) {
  RuntimeUseReceipt r;
  r.key = std::move(key);
  r.directory = directory;
  r.boot_id = std::move(boot);
  r.owner = std::move(owner);
  return r;
}

// A process id that no longer exists: a child that has already been reaped.
std::uint32_t gone_pid() {
  // An exited child keeps its process id until its parent waits for it, so the id is gone only
  // after waitpid returns.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(UseReceipt, OnlyWellFormedSmallRegularFilesAreReceipts) {
  const DirectoryIdentity id{7, 42, CreationTime{1700000000, 5}};
  // The rows that edit this valid receipt change one member each, so a refusal can be traced to
  // that member.
  const json::Value base =
      receipt_json(receipt_of("1.4.2-b1", id, ActiveOwner{kToken}, std::string(kOtherBoot)));
  const auto with = [&](auto change) {
    json::Value v = base;
    change(v);
    return v.dump(2);
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // In the array form the values stand in member order: schema version, key, directory, boot id,
  // owner. The last row pads a valid receipt with spaces to 8193 bytes; it is still valid JSON, so
  // its size alone is the reason for the refusal.
  const Case cases[] = {
      {"as written", base.dump(2), true},
      {"array form", R"([1,"1.4.2-b1",[7,42,null],null,"settled"])", true},
      {"no boot id", with([](json::Value& v) { v.erase("boot_id"); }), true},
      {"upper-case token",
       with([](json::Value& v) { v["owner"]["active"] = std::string(32, 'F'); }), true},
      {"awaiting exit", with([](json::Value& v) {
         // Replaces the whole owner object, since adding to it would leave two kinds of owner side
         // by side.
         v["owner"] = {{"awaiting_exit", 1234}};
       }),
       true},
      {"schema 2", with([](json::Value& v) { v["schema_version"] = 2; }), false},
      {"token of 31", with([](json::Value& v) { v["owner"]["active"] = std::string(31, 'a'); }),
       false},
      {"token not hex", with([](json::Value& v) { v["owner"]["active"] = std::string(32, 'g'); }),
       false},
      {"awaiting exit 0", with([](json::Value& v) {
         // Zero does not name a single process; kill, for one, reads it as the caller's process
         // group.
         v["owner"] = {{"awaiting_exit", 0}};
       }),
       false},
      {"negative as signed", with([](json::Value& v) {
         // 2147483648 is 2^31, the first value that turns negative in a signed 32-bit process id.
         v["owner"] = {{"awaiting_exit", 2147483648u}};
       }),
       false},
      {"unknown owner", with([](json::Value& v) { v["owner"] = "gone"; }), false},
      {"extra member", with([](json::Value& v) { v["note"] = 1; }), false},
      {"bad boot id", with([](json::Value& v) { v["boot_id"] = "boot"; }), false},
      {"no owner", with([](json::Value& v) { v.erase("owner"); }), false},
      {"member twice",
       R"({"schema_version":1,"schema_version":1,"key":"k",)"
       R"("directory":[7,42,null],"owner":"settled"})",
       false},
      {"8193 bytes", base.dump(2) + std::string(8193 - base.dump(2).size(), ' '), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "receipt.json", c.text);
    EXPECT_EQ(read_receipt(dir / "receipt.json").has_value(), c.accepted) << c.name;
  }
  write_file(dir / "target.json", base.dump(2));
  // The link's target holds a receipt that would be accepted by itself, so the refusal comes from
  // the link.
  fs::create_symlink(dir / "target.json", dir / "link.json");
  EXPECT_FALSE(read_receipt(dir / "link.json"));
  EXPECT_FALSE(read_receipt(dir / "missing.json"));
}

TEST(UseReceipt, NameIsTheDigestOfTheCompactIdentity) {
  const DirectoryIdentity id{7, 42, std::nullopt};
  // sha256 of {"device":7,"inode":42,"created":null}
  auto path = receipt_path("/store", id);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), fs::path("/store"));
  // The name is "runtime-use-" (12 characters), 64 hex digits of SHA-256 and ".json" (5).
  EXPECT_EQ(path->filename().string().size(), 12u + 64u + 5u);
  // An unknown creation time differs from a creation time of zero, so the two identities get
  // different names.
  EXPECT_NE(*path, *receipt_path("/store", {7, 42, CreationTime{0, 0}}));

  TempDir dir;
  const auto receipt = receipt_of("k-1", id, SettledOwner{}, std::nullopt);
  ASSERT_TRUE(write_receipt(dir.path(), receipt));
  EXPECT_EQ(read_receipt(*receipt_path(dir.path(), id)), receipt);
  // The file ends with the closing brace, without a line feed.
  EXPECT_EQ(test_support::read_file(*receipt_path(dir.path(), id)).back(), '}');
}

TEST(RuntimeUse, LeaseOnlyWhenTheUseBeforeWasSettled) {
  if (!boot_identity::current())
    GTEST_SKIP() << "no boot identity on this machine";
  ActiveStore fixture;
  const auto& store = fixture.store();
  const DirectoryIdentity live = fixture.live_identity();

  // Activation recorded the version as used by nobody.
  EXPECT_EQ(runtime_use_was_settled(store, fixture.key(), live), true);
  // The directory's receipt is settled, but it was written for another key and so does not vouch
  // for this one.
  EXPECT_EQ(runtime_use_was_settled(store, "other-key", live), false);
  auto first = begin_use(store, fixture.key(), fixture.live());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->boot_id, current_boot());

  // The first process crashed without settling: the next one uses the directory but gets no
  // lease, so the directory stays counted as used for the rest of this boot.
  EXPECT_EQ(runtime_use_was_settled(store, fixture.key(), live), false);
  auto second = begin_use(store, fixture.key(), fixture.live());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  const auto written = read_receipt(*receipt_path(store.root(), live));
  ASSERT_TRUE(written);
  // Even without a lease, the second use has put its own owner in the receipt, so the first lease
  // no longer matches the file.
  EXPECT_NE(written->owner, (*first)->owner);
  EXPECT_TRUE(std::holds_alternative<ActiveOwner>(written->owner));

  // A reboot ends every use.
  auto rebooted = *written;
  // Only the boot id changes. The owner is still active, yet a receipt from another boot counts as
  // settled.
  rebooted.boot_id = std::string(kOtherBoot);
  ASSERT_TRUE(write_receipt(store.root(), rebooted));
  EXPECT_EQ(runtime_use_was_settled(store, fixture.key(), live), true);
  auto third = begin_use(store, fixture.key(), fixture.live());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());

  // A directory that never had a receipt is not settled either.
  const fs::path staged = fixture.stage();
  auto fresh = begin_use(store, fixture.key(), staged);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->has_value());
}

TEST(RuntimeUse, TraceOfAnInterruptedWriteCountsAsInUse) {
  if (!boot_identity::current())
    GTEST_SKIP() << "no boot identity on this machine";
  ActiveStore fixture;
  const auto& store = fixture.store();
  const DirectoryIdentity live = fixture.live_identity();
  const fs::path path = *receipt_path(store.root(), live);
  const fs::path previous = fs::path(path).replace_extension("previous");
  // Leaves the state of a write that was cut short: the receipt's own name is missing and only the
  // ".previous" file remains.
  fs::rename(path, previous);

  // Even a settled owner is not believed when only the previous file is left.
  EXPECT_EQ(runtime_use_was_settled(store, fixture.key(), live), false);
  auto users = unsettled_users(store.root(), std::nullopt, current_boot());
  ASSERT_TRUE(users);
  // The scan reports the key as in use, although the owner inside the remaining file is settled.
  EXPECT_EQ(users->count(fixture.key()), 1u);
  // Nor is it replaced by a fresh "settled" receipt.
  ASSERT_TRUE(record_unused_runtime(store, fixture.key(), fixture.live()));
  // The call above reports success but writes nothing, so the trace stays visible to later checks.
  EXPECT_FALSE(fs::exists(path));

  // Both present: the previous file is only a leftover.
  auto active = *read_receipt(previous);
  active.owner = ActiveOwner{kToken};
  ASSERT_TRUE(write_receipt(store.root(), active));
  // The leftover says settled while the receipt itself says active. The result below is false, so
  // the receipt decides.
  write_file(previous,
             receipt_json(receipt_of(fixture.key(), live, SettledOwner{}, current_boot())).dump(2));
  EXPECT_EQ(runtime_use_was_settled(store, fixture.key(), live), false);
  // An existing receipt is never overwritten as unused.
  ASSERT_TRUE(record_unused_runtime(store, fixture.key(), fixture.live()));
  EXPECT_EQ(read_receipt(path)->owner, RuntimeUseOwner{ActiveOwner{kToken}});
}

TEST(RuntimeUse, BeginAndFinishWithTheActiveVersion) {
  ActiveStore fixture;
  const auto data = std::optional<fs::path>(fixture.data_directory());
  const fs::path root = fs::canonical(fixture.live());
  const DirectoryIdentity live = fixture.live_identity();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::stop_token cancel;
  auto& journal = fixture.journal();

  EXPECT_EQ(begin_runtime_use(std::nullopt, journal, root, live, cancel, deadline).error(),
            codes::app_data_unavailable);
  // The path and the identity must both belong to the active version. This call pairs another
  // directory with the right identity, and the next pairs the right directory with a wrong
  // identity.
  EXPECT_EQ(begin_runtime_use(data, journal, fixture.stage(), live, cancel, deadline).error(),
            codes::requirement_mismatch);
  EXPECT_EQ(begin_runtime_use(data, journal, root, {1, 2, std::nullopt}, cancel, deadline).error(),
            codes::requirement_mismatch);

  auto lease = begin_runtime_use(data, journal, root, live, cancel, deadline);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->has_value());
  const fs::path path = *receipt_path(fixture.store().root(), live);
  // The lease keeps a copy of the receipt as written; finishing relies on it to tell its own use
  // from a later one.
  EXPECT_EQ(read_receipt(path), (*lease)->receipt);
  {
    // The install lock is held by someone else: the wait gives up with the lock's own code.
    auto held = fixture.store().acquire_lock();
    ASSERT_TRUE(held);
    std::stop_source cancelled;
    cancelled.request_stop();
    const test_support::SteppingClock clock(std::chrono::steady_clock::now());
    EXPECT_EQ(finish_runtime_use(data, **lease, false, 0, deadline, clock).error(),
              codes::install_in_progress);
    // The lock is still held here too, but the stop request decides the code, well before the
    // deadline of thirty seconds.
    EXPECT_EQ(begin_runtime_use(data, journal, root, live, cancelled.get_token(), deadline).error(),
              codes::setup_cancelled);
  }

  // An update hand-off: the use ends once the application process has exited.
  const std::uint32_t exited = gone_pid();
  // With true, the receipt passes to the given process id. With false, as in the calls below that
  // pass 0, a matching receipt becomes settled.
  ASSERT_TRUE(finish_runtime_use(data, **lease, true, exited, deadline));
  EXPECT_EQ(read_receipt(path)->owner, RuntimeUseOwner{AwaitingExitOwner{exited}});
  // The lease is spent: its receipt is no longer the one on disk.
  ASSERT_TRUE(finish_runtime_use(data, **lease, false, 0, deadline));
  EXPECT_EQ(read_receipt(path)->owner, RuntimeUseOwner{AwaitingExitOwner{exited}});

  // The receipt still awaits the exited process. As that process is gone, the earlier use counts
  // as settled and a lease is granted.
  auto mine = begin_runtime_use(data, journal, root, live, cancel, deadline);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->has_value());
  ASSERT_TRUE(finish_runtime_use(data, **mine, false, 0, deadline));
  EXPECT_EQ(read_receipt(path)->owner, RuntimeUseOwner{SettledOwner{}});

  // Another process began a use since: its receipt is left alone.
  mine = begin_runtime_use(data, journal, root, live, cancel, deadline);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->has_value());
  // The earlier use is still active, so this one gets no lease, but it does replace the receipt
  // with its own.
  ASSERT_TRUE(begin_use(fixture.store(), fixture.key(), fixture.live()));
  const auto theirs = read_receipt(path);
  // Finishing with an outdated lease succeeds without writing. Settling the receipt here would
  // hide the other process's use.
  ASSERT_TRUE(finish_runtime_use(data, **mine, false, 0, deadline));
  EXPECT_EQ(read_receipt(path), theirs);
}

TEST(UnsettledUsers, CountsLiveUsersOfThisBootOnly) {
  const std::string boot = current_boot();
  if (boot.empty())
    GTEST_SKIP() << "no boot identity on this machine";
  TempDir dir;
  const auto id = [](std::uint64_t inode) {
    return DirectoryIdentity{7, inode, CreationTime{1700000000, 0}};
  };
  const auto put = [&](std::uint64_t inode, std::string key, RuntimeUseOwner owner,
                       std::optional<std::string> receipt_boot) {
    ASSERT_TRUE(write_receipt(dir.path(), receipt_of(std::move(key), id(inode), std::move(owner),
                                                     std::move(receipt_boot))));
  };
  // Directories 1, 2 and 6 count as in use: an active owner of this boot, a process that is still
  // running (this test), and an active owner without a boot id. Directory 3 awaits a process that
  // is gone, 4 belongs to another boot and 5 is settled. "Mixed-1" and "mixed-1" are gathered
  // under one lower-case key.
  put(1, "Mixed-1", ActiveOwner{kToken}, boot);
  put(2, "mixed-1", AwaitingExitOwner{static_cast<std::uint32_t>(::getpid())}, boot);
  put(3, "mixed-1", AwaitingExitOwner{gone_pid()}, boot);
  put(4, "mixed-1", ActiveOwner{kToken}, std::string(kOtherBoot));
  put(5, "mixed-1", SettledOwner{}, boot);
  put(6, "other-2", ActiveOwner{kToken}, std::nullopt);
  // Neither name has the form of a receipt, the second for want of a 64-digit digest, so the scan
  // passes over both. Read as a receipt, "{}" would make it fail.
  write_file(dir / "active.json", "{}");
  write_file(dir / "runtime-use-short.json", "{}");

  auto users = unsettled_users(dir.path(), std::nullopt, boot);
  ASSERT_TRUE(users);
  const UnsettledUsers expected{{"mixed-1", {id(1), id(2)}}, {"other-2", {id(6)}}};
  auto sorted = *users;
  // The order within a key is not part of what is tested, so the identities are sorted by inode
  // before the comparison.
  for (auto& [key, ids] : sorted)
    std::sort(ids.begin(), ids.end(),
              [](const auto& a, const auto& b) { return a.inode < b.inode; });
  EXPECT_EQ(sorted, expected);

  // Left out: exactly that directory, unsettled or not.
  users = unsettled_users(dir.path(), id(6), boot);
  ASSERT_TRUE(users);
  // The key disappears altogether when its only directory is left out; no empty entry remains.
  EXPECT_EQ(users->count("other-2"), 0u);
  EXPECT_EQ(users->count("mixed-1"), 1u);
  // Without a current boot, every receipt is judged by its owner alone.
  users = unsettled_users(dir.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(users);
  // Directory 4 now joins 1 and 2, because its boot id can't be compared with anything.
  // Directories 3 and 5 still drop out by their owners.
  EXPECT_EQ(users->at("mixed-1").size(), 3u);
}

TEST(UnsettledUsers, OneReceiptThatContradictsItsNameFailsTheScan) {
  const DirectoryIdentity id{7, 1, CreationTime{1700000000, 0}};
  const auto fresh_dir = [&](TempDir& dir) {
    EXPECT_TRUE(write_receipt(dir.path(), receipt_of("k-1", id, SettledOwner{}, std::nullopt)));
    return *receipt_path(dir.path(), id);
  };
  const auto scan = [](const TempDir& dir) {
    // Passing no current boot keeps these checks independent of the machine, so this test needs no
    // skip.
    return unsettled_users(dir.path(), std::nullopt, std::nullopt);
  };
  {
    TempDir dir;
    const fs::path path = fresh_dir(dir);
    // The scan succeeds before the rename, so the failure afterwards comes from the name alone.
    ASSERT_TRUE(scan(dir));
    // Renamed to the name of another directory's receipt.
    fs::rename(path, *receipt_path(dir.path(), {7, 2, std::nullopt}));
    EXPECT_EQ(scan(dir).error(), codes::use_receipt_invalid);
  }
  {
    TempDir dir;
    const fs::path path = fresh_dir(dir);
    std::string upper = path.filename().string();
    // Skips the 12-character prefix and changes only the 64 digest digits. The digest keeps its
    // value, but a name in upper case is still refused.
    for (std::size_t i = 12; i < 12 + 64; ++i)
      if (upper[i] >= 'a' && upper[i] <= 'f')
        upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    fs::rename(path, dir / upper);
    EXPECT_EQ(scan(dir).error(), codes::use_receipt_invalid);
  }
  {
    TempDir dir;
    const fs::path path = fresh_dir(dir);
    // The name is right but the JSON is cut off. The whole scan fails, since leaving the file out
    // could hide a directory that is in use.
    write_file(path, "{");
    EXPECT_EQ(scan(dir).error(), codes::use_receipt_invalid);
  }
  {
    TempDir dir;
    // Writing accepts the key ".hidden" and the name matches the identity; it is the scan that
    // refuses the key.
    ASSERT_TRUE(write_receipt(dir.path(), receipt_of(".hidden", id, SettledOwner{}, std::nullopt)));
    EXPECT_EQ(scan(dir).error(), codes::use_receipt_invalid);
  }
}

}  // namespace
}  // namespace caldermoss::runtime::runtime_ownership
