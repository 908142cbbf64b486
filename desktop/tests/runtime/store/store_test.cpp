/*
 * Runs the runtime store against real temporary directories, covering key checks, directory
 * creation, the install lock, the active receipt and the activation of a staged tree. Lock waits
 * take their time from a stepping or manual clock, so windows of seconds or hours pass at once and
 * the pauses can be counted. Activation runs against a journal fake that does the real renames and
 * logs its calls, so a test can compare both the files on disk and the order of the calls. A tree
 * starts at the staging path, activation moves it to the version path, and the receipt is then
 * read back through the store.
 */
#include "runtime/store/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "async_runtime/clock.hpp"
#include "data_folder/data_folder.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"
#include "stepping_clock/stepping_clock.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::store {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using activation_receipt::RuntimeActivationReceipt;
using activation_receipt::StoredActivationReceipt;
using test_support::read_file;
using test_support::SteppingClock;
using test_support::TempDir;
using test_support::write_file;

// A journal that keeps the displaced directory in a slot beside the store and records calls.
class FakeJournal : public ReplacementJournal {
 public:
  explicit FakeJournal(fs::path slots) : slots_(std::move(slots)) {}
  struct Slot : ReplacementSlot {
    // Not owned. The slot appends to this journal's event list, so the journal must outlive the
    // slots it hands out.
    FakeJournal* journal;
    fs::path held;
    explicit Slot(FakeJournal* j, fs::path h) : journal(j), held(std::move(h)) {}
    std::expected<void, RuntimeSetupError> displace(const fs::path& version) override {
      // A plain rename, so the parent of held must exist first, which begin sees to. This overload
      // throws on failure, so a failed move ends the test with an exception and logs no event.
      fs::rename(version, held);
      journal->events.push_back("displace");
      return {};
    }
    std::expected<void, RuntimeSetupError> restore(const fs::path& version) override {
      // The exact reverse of displace. The version path must be free by now, so activation has to
      // move the new tree out of it before it asks for this.
      fs::rename(held, version);
      journal->events.push_back("restore");
      return {};
    }
    std::expected<void, RuntimeSetupError> record_installation(const fs::path&) override {
      journal->events.push_back("installed");
      return {};
    }
  };
  std::expected<bool, RuntimeSetupError> recover(const RuntimeStore&, std::string_view) override {
    // Only logs the call and repairs nothing, so a directory that is back in place after
    // read_active was moved there by the store itself.
    events.push_back("recover");
    return false;
  }
  std::expected<std::unique_ptr<ReplacementSlot>, RuntimeSetupError> begin(
      const RuntimeStore&, std::string_view key, const fs::path&, const fs::path&) override {
    // Made here and not in the constructor, so the slots directory appears only once a replacement
    // begins. The rename in displace needs it as its parent.
    fs::create_directories(slots_);
    events.push_back("begin " + std::string(key));
    // The held path is the same for each slot of a journal. A second displacement would hit the
    // tree already kept there and the rename would fail, so a test can displace only once per
    // journal unless it restores in between.
    return std::make_unique<Slot>(this, slots_ / "runtime");
  }
  std::expected<void, RuntimeSetupError> record_unused_runtime(const RuntimeStore&,
                                                               std::string_view key,
                                                               const fs::path&) override {
    events.push_back("unused " + std::string(key));
    return {};
  }
  std::expected<bool, RuntimeSetupError> has_pending_retirement(const RuntimeStore&,
                                                                std::string_view) override {
    return false;
  }
  // In call order. Public so that a test can clear it just before the activation it looks at and
  // then compare the whole sequence.
  std::vector<std::string> events;

 private:
  fs::path slots_;
};

// The version keys expected in the activation tests are this bundle version with the fixture's
// build suffix appended.
contracts::RuntimeBundleManifest sample_manifest(std::string_view bundle_version = "1.4.2") {
  return runtime_tree_fixture::launch_manifest(bundle_version);
}

// Builds the smallest tree the tests need at the staging path of the manifest. The marker text
// tells one tree from another after the moves, and the manifest file holds only an empty object,
// so a test can see whether it was replaced.
fs::path stage(const RuntimeStore& store, const contracts::RuntimeBundleManifest& m,
               const std::string& marker) {
  // Dereferenced without a check, so the manifest must have a version the store accepts. The
  // version ../x used below yields an error here instead of a path.
  const fs::path staged = *store.staging_root(m);
  fs::create_directories(staged);
  write_file(staged / "marker", marker);
  write_file(staged / std::string(kManifestFileName), "{}");
  return staged;
}

TEST(RuntimeStore, KeysAreCheckedBeforeTheyBecomePaths) {
  // Only paths are computed in this test, so /data need not exist.
  const RuntimeStore store("/data");
  EXPECT_EQ(*store.version_root("1.4.2-b"), fs::path("/data/managed-runtime/versions/1.4.2-b"));
  EXPECT_EQ(*store.replacement_backup_root("1.4.2-b"),
            fs::path("/data/managed-runtime/versions/.1.4.2-b.replacement"));
  // The longest key accepted is 180 bytes, and 181 is the first length refused. The backup name
  // adds a leading dot and the 12 bytes of .replacement, so the longest one is 193 bytes.
  EXPECT_TRUE(store.version_root(std::string(180, 'a')));
  // Refusing a leading dot keeps a version key from naming a backup directory, since those start
  // with one. A slash or two dots would lead out of the versions directory.
  for (const std::string& key : {std::string(181, 'a'), std::string(), std::string(".x"),
                                 std::string("a/b"), std::string("..")}) {
    EXPECT_EQ(store.version_root(key).error(), codes::active_receipt_invalid) << key;
    EXPECT_EQ(store.replacement_backup_root(key).error(), codes::active_receipt_invalid) << key;
  }
  // The same sort of bad text gets another code here, because it comes from a manifest and not
  // from a stored key.
  auto manifest = sample_manifest("../x");
  EXPECT_EQ(store.staging_root(manifest).error(), codes::manifest_invalid);
}

TEST(RuntimeStore, EnsureMakesOwnerOnlyDirectoriesAndRefusesLinks) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  ASSERT_TRUE(store.ensure());
  for (const auto& p : {store.root(), store.versions_root(), store.staging_root()}) {
    // lstat does not follow links, so a link to a directory would fail the directory check below.
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the nine permission bits, which must be exactly
    // read, write and search for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // remove deletes a directory only when it is empty, which holds because ensure has just made it.
  // The link then points to a real directory, so a check that followed links would let it through.
  fs::remove(store.versions_root());
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", store.versions_root());
  EXPECT_EQ(store.ensure().error(), codes::path_invalid);
}

TEST(RuntimeStore, LockIsExclusiveAndNamesItsHolder) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  {
    auto lock = store.acquire_lock();
    ASSERT_TRUE(lock);
    // The lock file carries the holder's process id as one line of text, with the line feed
    // included.
    EXPECT_EQ(read_file(store.install_lock_path()), "pid=" + std::to_string(::getpid()) + "\n");
    // Being the process named in the file is no pass: a second lock is refused while the first
    // object lives.
    EXPECT_EQ(store.acquire_lock().error(), codes::install_in_progress);
  }
  // The end of the block destroyed the lock object, and that alone released the lock.
  EXPECT_TRUE(store.acquire_lock());
}

TEST(RuntimeStore, AHeldLockAnswersTheWaitsOfItsOwnThreadOnly) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  SteppingClock clock;
  // An hour ahead, so that no answer below comes from this deadline unless a wait fails to stop on
  // its own.
  const auto far = clock.now() + std::chrono::hours(1);
  auto taken = store.wait_for_lock({}, far, clock);
  ASSERT_TRUE(taken);
  // Asks from a fresh thread and blocks until it has answered, so the result is that of a thread
  // that does not have the hold. A lock it might get comes back as a temporary and is dropped at
  // the end of the expression.
  const auto other_thread = [&] {
    return std::async(std::launch::async, [&] { return store.acquire_lock(); }).get();
  };
  {
    // Takes over the lock and makes it the held one for this thread until the end of the block.
    const HeldInstallLock held(store, std::move(*taken));
    {
      // Borrowed at once, without a poll; dropping it releases nothing.
      auto borrowed = store.wait_for_lock({}, far, clock);
      ASSERT_TRUE(borrowed);
      EXPECT_TRUE(clock.sleeps().empty());
    }
    // The hold answers wait_for_lock alone. A direct acquire_lock is refused from another thread
    // and from the holding thread too.
    EXPECT_EQ(other_thread().error(), codes::install_in_progress);
    EXPECT_EQ(store.acquire_lock().error(), codes::install_in_progress);
    // A stop request and a passed deadline both win over the hold, so even a wait that could
    // borrow at once reports them. A deadline equal to the current time counts as passed.
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_EQ(store.wait_for_lock(cancel.get_token(), far, clock).error(), codes::setup_cancelled);
    EXPECT_EQ(store.wait_for_lock({}, clock.now(), clock).error(), codes::verification_timed_out);

    // Another store's lock is not the held one.
    TempDir elsewhere;
    const RuntimeStore other(elsewhere.path());
    ASSERT_TRUE(other.ensure());
    test_support::OtherProcessLock holder(other.install_lock_path());
    // If the hold were looked up without regard to the store, this wait would borrow it and
    // succeed. Instead it polls the other store's own lock file and gives up.
    EXPECT_EQ(other.wait_for_lock({}, far, clock).error(), codes::install_in_progress);
  }
  // The held lock was released with its holder at the end of the block, so another thread can take
  // it now.
  EXPECT_TRUE(other_thread());
}

TEST(RuntimeStore, LockFileThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* name;
    // Puts the wrong kind of entry at the lock path. The parent directory must exist already,
    // hence the call to ensure before it.
    std::function<void(const fs::path&)> make;
    // The refusal is not one code for all: a link or a directory gives io_failed, while a FIFO
    // gives path_invalid.
    RuntimeSetupError code;
  };
  const Case cases[] = {
      {"link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "x", p); },
       codes::io_failed},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, codes::io_failed},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, codes::path_invalid},
  };
  // Each case has its own store, since the entry it makes stays at the lock path.
  for (const auto& c : cases) {
    TempDir dir;
    const RuntimeStore store(dir.path());
    ASSERT_TRUE(store.ensure());
    c.make(store.install_lock_path());
    EXPECT_EQ(store.acquire_lock().error(), c.code) << c.name;
  }
}

TEST(RuntimeStore, WaitGivesUpOnALockHeldByAnotherProcessAfterItsWindow) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  ASSERT_TRUE(store.ensure());
  test_support::OtherProcessLock holder(store.install_lock_path());
  // Shows that the other process really has the lock before any waiting is measured.
  EXPECT_EQ(store.acquire_lock().error(), codes::install_in_progress);

  SteppingClock clock;
  const auto start = clock.now();
  // The deadline is an hour away, so the ten-second window is what ends this wait.
  auto lock = store.wait_for_lock({}, start + std::chrono::hours(1), clock);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), codes::install_in_progress);
  // 100 pauses of 100 ms add up to exactly the 10 s window. The clock's time comes from those
  // pauses, so no real time is spent.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
  EXPECT_EQ(clock.sleeps().size(), 100u);
  for (auto d : clock.sleeps())
    EXPECT_EQ(d, std::chrono::milliseconds(100));

  // The update window is longer; a nearer deadline ends it early with the deadline's code.
  SteppingClock update;
  // With 250 ms left the final pause is cut to the 50 ms that remain, so the wait ends on the
  // deadline and not after it. Pauses of 100 ms, for example, run 100, 100, 50.
  lock = store.wait_for_update_lock({}, update.now() + std::chrono::milliseconds(250), update);
  EXPECT_EQ(lock.error(), codes::verification_timed_out);
  EXPECT_EQ(update.sleeps().back(), std::chrono::milliseconds(50));
}

TEST(RuntimeStore, WaitTakesTheLockOnceTheOtherProcessLetsGo) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  ASSERT_TRUE(store.ensure());
  test_support::OtherProcessLock holder(store.install_lock_path());
  SteppingClock clock;
  // Runs inside the sleep, after that sleep has been counted. The lock is let go during the third
  // pause, so the poll that follows it succeeds and no fourth pause is made.
  clock.on_sleep = [&] {
    if (clock.sleeps().size() == 3)
      holder.release();
  };
  auto lock = store.wait_for_update_lock({}, clock.now() + std::chrono::hours(1), clock);
  ASSERT_TRUE(lock);
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST(RuntimeStore, WaitObservesCancelAndDeadlineBeforeTouchingTheLock) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  // ensure is deliberately absent from this test: the last check relies on the store's root not
  // existing yet.
  SteppingClock clock;
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_EQ(
      store.wait_for_lock(cancel.get_token(), clock.now() + std::chrono::hours(1), clock).error(),
      codes::setup_cancelled);
  EXPECT_EQ(store.wait_for_lock({}, clock.now(), clock).error(), codes::verification_timed_out);
  // Taking the lock would have created the root, so its absence shows that both waits returned
  // before they touched the disk.
  EXPECT_FALSE(fs::exists(store.root()));
}

TEST(RuntimeStore, ACancelEndsThePauseBetweenTwoPolls) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  ASSERT_TRUE(store.ensure());
  test_support::OtherProcessLock holder(store.install_lock_path());
  // Time moves on this clock only when advance is called, so the wait cannot run out by itself.
  async_runtime::ManualClock clock;
  std::stop_source cancel;
  // An hour between polls: only the cancel can end the pause while the time stands still.
  const LockWindow window{std::chrono::hours(2), 2, std::chrono::hours(1)};
  // The deadline of three hours lies beyond the two-hour window, and neither can be reached while
  // the clock stands still. The wait needs its own thread because it blocks in the pause.
  auto waited = std::async(std::launch::async, [&] {
    return store.wait_for_lock_in(window, cancel.get_token(), clock.now() + std::chrono::hours(3),
                                  clock);
  });
  // Parked in its pause (or, wrongly, already over).
  (void)test_support::eventually([&] {
    // The second condition stops the polling early when the wait has already ended, in which case
    // there will be no waiter to see.
    return clock.waiters() == 1 ||
           waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Read before the stop request, because that request ends the pause and the waiter would be gone
  // from the count.
  const std::size_t parked = clock.waiters();
  // Requested before the assertion on purpose. A failed assertion returns from the test, and the
  // destructor of a future made by std::async blocks until its thread is done.
  cancel.request_stop();
  ASSERT_EQ(parked, 1u);
  const bool ended = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // For the same reason a stuck wait must be freed before the next assertion. Four hours pass both
  // the two-hour window and the three-hour deadline.
  if (!ended)
    clock.advance(std::chrono::hours(4));  // lets the stuck wait run out
  ASSERT_TRUE(ended);
  EXPECT_EQ(waited.get().error(), codes::setup_cancelled);
}

TEST(RuntimeStore, ActiveReceiptFallsBackToItsBackup) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  // A store with no files at all yields an empty value, not an error.
  EXPECT_EQ(*store.read_active_receipt(), std::nullopt);
  ASSERT_TRUE(store.ensure());
  const auto receipt = *RuntimeActivationReceipt::from_manifest(sample_manifest(), "1.4.1-old");
  // Only the backup exists at this point, with no receipt at the main path.
  write_file(state_file::backup_path(store.active_receipt_path()), to_json(receipt).dump());
  auto read = store.read_active_receipt();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->form, StoredActivationReceipt{receipt}.form);

  // Cut-off JSON in the main file, while the backup is still good. The read fails anyway: the
  // backup stands in for a missing receipt, not for a damaged one, so damage is not hidden behind
  // older data.
  write_file(store.active_receipt_path(), "{\"schemaVersion\": 2");
  EXPECT_EQ(store.read_active_receipt().error(), codes::active_receipt_invalid);
}

TEST(RuntimeStore, ReadActiveMovesAnInterruptedReplacementBack) {
  TempDir dir;
  const RuntimeStore store(dir.path());
  ASSERT_TRUE(store.ensure());
  const auto receipt = *RuntimeActivationReceipt::from_manifest(sample_manifest(), std::nullopt);
  // Sets up a replacement that stopped halfway: the receipt names a version, its directory is
  // absent, and the old tree sits under the backup name.
  ASSERT_TRUE(state_file::atomic_write_json(store.active_receipt_path(), to_json(receipt)));
  const fs::path backup = *store.replacement_backup_root(receipt.version_key);
  fs::create_directory(backup);
  write_file(backup / "marker", "kept");

  FakeJournal journal(dir / "slots");
  auto read = store.read_active(journal);
  ASSERT_TRUE(read && *read);
  // The marker shows that the tree was moved back whole and not made anew.
  EXPECT_EQ(read_file(*store.version_root(receipt.version_key) / "marker"), "kept");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(journal.events, std::vector<std::string>{"recover"});
}

// A store that exists, with a journal that records what activation asks of it.
class Activation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.ensure()); }
  TempDir dir;
  // Declared after dir, because members are initialised in order of declaration and this one, like
  // the journal, uses its path.
  const RuntimeStore store{dir.path()};
  FakeJournal journal{dir / "slots"};
};

TEST_F(Activation, MovesTheStagedTreeAndRecordsIt) {
  const auto old_manifest = sample_manifest("1.4.1");
  const fs::path staged_old = stage(store, old_manifest, "old");
  // This manifest lies outside the staged tree and has other text than the one staged, so the
  // check on the installed file shows which of the two was kept.
  write_file(dir / "manifest.json", "signed manifest");
  auto first =
      store.activate(old_manifest, staged_old, dir / "manifest.json", std::nullopt, journal);
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_EQ(first->previous_version_key, std::nullopt);
  const fs::path old_version = *store.version_root("1.4.1-build-20260101");
  EXPECT_EQ(read_file(old_version / std::string(kManifestFileName)), "signed manifest");
  EXPECT_FALSE(fs::exists(staged_old));

  const auto manifest = sample_manifest("1.4.2");
  const fs::path staged = stage(store, manifest, "new");
  // The receipt in force is passed in by the caller, and the previous key of the new receipt comes
  // from it.
  auto active = *store.read_active_receipt();
  auto second =
      store.activate(manifest, staged, staged / std::string(kManifestFileName), active, journal);
  ASSERT_TRUE(second);
  // The version that was active until now becomes the previous one.
  EXPECT_EQ(second->previous_version_key, "1.4.1-build-20260101");
  EXPECT_EQ((*store.read_active_receipt())->version_key(), "1.4.2-build-20260101");

  // The same version again: its directory is replaced through a slot and the previous key stays.
  journal.events.clear();
  const fs::path again = stage(store, manifest, "again");
  active = *store.read_active_receipt();
  auto third =
      store.activate(manifest, again, again / std::string(kManifestFileName), active, journal);
  ASSERT_TRUE(third);
  // The active key is already the one being installed, so taking it as the previous key would make
  // the version its own predecessor. The earlier 1.4.1 key is carried over instead.
  EXPECT_EQ(third->previous_version_key, "1.4.1-build-20260101");
  EXPECT_EQ(read_file(*store.version_root("1.4.2-build-20260101") / "marker"), "again");
  // The displaced tree is still whole in the slot after success; activation does not delete it
  // here.
  EXPECT_EQ(read_file(dir / "slots" / "runtime" / "marker"), "new");
  // The old tree must leave the version path before the new one can take it, and the installation
  // is recorded last. No restore appears on a run that succeeds.
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"recover", "begin 1.4.2-build-20260101", "displace",
                                      "unused 1.4.2-build-20260101", "installed"}));
  // A leftover backup would matter later, since read_active_receipt turns to it when the main
  // receipt is missing.
  EXPECT_FALSE(fs::exists(state_file::backup_path(store.active_receipt_path())));
}

TEST_F(Activation, UndoesTheMoveWhenTheReceiptCannotBeWritten) {
  const auto manifest = sample_manifest();
  const fs::path first = stage(store, manifest, "installed");
  ASSERT_TRUE(store.activate(manifest, first, first / std::string(kManifestFileName), std::nullopt,
                             journal));
  // Kept as raw text, so the comparison after the failure notices even a change in formatting.
  const std::string receipt_before = read_file(store.active_receipt_path());

  // A backup name that cannot be cleared makes the receipt write fail.
  const fs::path blocker = state_file::backup_path(store.active_receipt_path());
  fs::create_directory(blocker);
  write_file(blocker / "keep", "x");
  journal.events.clear();
  const fs::path staged = stage(store, manifest, "replacement");
  auto result = store.activate(manifest, staged, staged / std::string(kManifestFileName),
                               *store.read_active_receipt(), journal);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::io_failed);
  // The new tree is back at its staging path, so the caller still has it after the failure.
  EXPECT_EQ(read_file(staged / "marker"), "replacement");
  EXPECT_EQ(read_file(*store.version_root("1.4.2-build-20260101") / "marker"), "installed");
  EXPECT_EQ(read_file(store.active_receipt_path()), receipt_before);
  // The slot gives the old tree back, and no installation is recorded. Without the restore the
  // receipt would name a version whose directory is gone.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"recover", "begin 1.4.2-build-20260101",
                                                      "displace", "restore"}));
}

TEST_F(Activation, WithoutAStagedTreeChangesNothing) {
  const auto manifest = sample_manifest();
  // staging_root only computes the path, so nothing lies there; stage was not called.
  auto result = store.activate(manifest, *store.staging_root(manifest), dir / "m.json",
                               std::nullopt, journal);
  EXPECT_EQ(result.error(), codes::activation_failed);
  EXPECT_FALSE(fs::exists(store.active_receipt_path()));
}

// The data folder this process holds moved away from its path, then another folder put there:
// the store and its state files are written in the folder held, never made again at the path, and
// in the folder now held once the hold has moved to it.
TEST(HeldDataFolder, TheStoreWritesInTheFolderHeldWhereverItIs) {
  const TempDir tmp;
  // Resolved first, so that no link in the temporary path lies between the name given to hold and
  // the folder.
  const fs::path data = fs::canonical(tmp.path()) / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // An open directory descriptor refers to the folder itself and not to its name, so it still
  // leads there after a rename.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  const RuntimeStore store(data);
  // A failed assertion in this lambda returns only from the lambda, and the test then goes on to
  // its own checks.
  const auto write_status = [&] {
    ASSERT_TRUE(store.ensure());
    ASSERT_TRUE(state_file::atomic_write_json(store.setup_status_path(), json::Value("ready")));
  };

  fs::rename(data, tmp.path() / "aside");
  write_status();
  EXPECT_FALSE(fs::exists(data)) << "the folder was made again at its path";
  // The quotes are part of the content, because the value is written as a JSON string.
  EXPECT_EQ(read_file(tmp.path() / "aside/managed-runtime/setup-state.json"), "\"ready\"");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "aside/managed-runtime/staging"));

  // A new folder now has the old name, but the descriptor held still leads to the one moved aside.
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  write_status();
  EXPECT_FALSE(fs::exists(data / "managed-runtime")) << "written by path, not in the folder held";
  // A second hold for the same path takes the place of the first, and writes go to the new folder
  // from here on.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  write_status();
  EXPECT_EQ(read_file(data / "managed-runtime/setup-state.json"), "\"ready\"");
}

}  // namespace
}  // namespace caldermoss::runtime::store
