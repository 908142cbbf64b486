/*
 * Tests opening the store, its two locks, bounded file reads and the catalog kept in a stage,
 * against real directories, modes, links and processes. An open store holds store.lock until it is
 * destroyed, so blocks in these tests decide when the next open can succeed; the transfer lock is
 * a separate object that may live longer than the store it came from. The store checks its
 * directory and lock again while open, which is why several tests change them behind its back and
 * then call validate(). Stages are opened on their own and handed to the store, which takes only
 * those under its own data directory.
 */
#include "updates/transaction/store/transaction_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/transaction/store/locks.hpp"

namespace caldermoss::updates::transaction_store {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;

// Uses lstat, so a symbolic link would show its own mode and not that of its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Narrows the file to 0600 after writing, since a bounded read refuses a file with wider
// permissions whatever it contains.
void write_private(const fs::path& path, const std::string& text) {
  test_support::write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// The returned store keeps the lock for as long as the caller holds it, so a test that wants to
// open again must end its scope first.
TransactionStore open_store(const fs::path& data) {
  auto store = TransactionStore::open(data, fx::kOrigins);
  EXPECT_TRUE(store) << (store ? "" : error::code(store.error()));
  return std::move(*store);
}

// A child process that takes the lock file's flock and keeps it until it is killed.
class ForeignHolder {
 public:
  // Returns only once the child has reported over the pipe, so the lock is already held when the
  // test goes on. Without that wait, a store opened next could win the race for the lock.
  explicit ForeignHolder(const fs::path& lock_file) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The child opens the file itself because an flock belongs to the open file description; a
      // descriptor inherited from the parent would share the parent's lock.
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // Keeps the child from ever returning into the test code it was forked from.
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(ready[0]);
  }
  // Killing the child closes its descriptor, which releases the flock; waiting for it reaps the
  // process.
  ~ForeignHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(TransactionStoreOpen, CreatesThePrivateStoreAndLock) {
  test_support::TempDir data;
  auto store = open_store(data.path());
  EXPECT_EQ(mode_of(data.path() / "app-updates"), 0700u);
  EXPECT_EQ(mode_of(data.path() / "app-updates" / "store.lock"), 0600u);
  // The store path is reported in canonical form, so the temporary directory's path is resolved
  // before comparing.
  EXPECT_EQ(store.store_path(), fs::canonical(data.path()) / "app-updates");
  EXPECT_TRUE(store.validate());
}

TEST(TransactionStoreOpen, OneOpenStoreAtATime) {
  test_support::TempDir data;
  {
    auto first = open_store(data.path());
    // The lock shuts out a second store within the same process too, not just one in another
    // process.
    auto second = TransactionStore::open(data.path(), fx::kOrigins);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), UpdateError::unavailable);
  }
  // This store is a temporary, gone by the end of the statement, so the child below can take the
  // lock.
  EXPECT_TRUE(TransactionStore::open(data.path(), fx::kOrigins));

  ForeignHolder holder(data.path() / "app-updates" / "store.lock");
  auto busy = TransactionStore::open(data.path(), fx::kOrigins);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), UpdateError::unavailable);
}

TEST(TransactionStoreOpen, RefusesADataDirectoryItCannotTrust) {
  test_support::TempDir data;
  fs::create_directory(data / "sub");
  fs::create_directory_symlink(data.path(), data / "link");
  fs::create_directory(data / "shared");
  fs::permissions(data / "shared", fs::perms(0775));
  // One reason for refusal per path: not absolute, a ".." inside although it leads to an existing
  // directory, a symbolic link, writable by the group, and absent.
  for (const fs::path& path : {fs::path("relative"), data / "sub" / ".." / "sub", data / "link",
                               data / "shared", data / "missing"}) {
    auto store = TransactionStore::open(path, fx::kOrigins);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error(), UpdateError::storage_failed) << path;
  }
  // The refusal must come before anything is created in the directory.
  EXPECT_FALSE(fs::exists(data / "shared" / "app-updates"));
}

TEST(TransactionStoreOpen, ALooseStoreOrLockFailsEveryOperation) {
  const struct {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*spoil)(const fs::path& store);
  } cases[] = {
      {"store 0755", [](const fs::path& s) { fs::permissions(s, fs::perms(0755)); }},
      {"lock 0644", [](const fs::path& s) { fs::permissions(s / "store.lock", fs::perms(0644)); }},
      {"lock with two links",
       [](const fs::path& s) { fs::create_hard_link(s / "store.lock", s / "second"); }},
  };
  for (const auto& c : cases) {
    test_support::TempDir data;
    {
      // The block closes the store before it is reopened; otherwise the held lock could give
      // unavailable and hide the storage failure looked for.
      auto store = open_store(data.path());
      c.spoil(store.store_path());
      EXPECT_EQ(store.validate().error(), UpdateError::storage_failed) << c.name;
      EXPECT_EQ(store.try_transfer_owner().error(), UpdateError::storage_failed) << c.name;
    }
    // Opening again does not repair the loose mode or the extra link; it refuses them just as the
    // open store did.
    auto reopened = TransactionStore::open(data.path(), fx::kOrigins);
    ASSERT_FALSE(reopened) << c.name;
    EXPECT_EQ(reopened.error(), UpdateError::storage_failed) << c.name;
  }
}

TEST(TransactionStoreOpen, AStoreReplacedWhileOpenIsNoLongerValid) {
  test_support::TempDir data;
  auto store = open_store(data.path());
  fs::rename(data / "app-updates", data / "moved");
  fs::create_directory(data / "app-updates");
  fs::permissions(data / "app-updates", fs::perms(0700));
  fs::copy_file(data / "moved" / "store.lock", data / "app-updates" / "store.lock");
  EXPECT_EQ(store.validate().error(), UpdateError::storage_failed);
}

// The data directory is shared with the rest of the application, whose files come and go while
// the store is open: only a directory that is no longer the one opened makes the store invalid.
TEST(TransactionStoreOpen, EntriesMadeBesideItWhileOpenLeaveItValid) {
  test_support::TempDir data;
  auto store = open_store(data.path());
  std::atomic<bool> done{false};
  std::thread beside([&] {
    // Eight names are made and removed in turn, both beside the store and inside it, so the
    // entries of both directories keep changing while validate() runs.
    for (int i = 0; !done.load(); ++i) {
      const auto name = "other-" + std::to_string(i % 8);
      test_support::write_file(data / name, "x");
      test_support::write_file(data / "app-updates" / name, "x");
      fs::remove(data / name);
      fs::remove(data / "app-updates" / name);
    }
  });
  int failed = 0;
  // Failures are counted and checked once after the loop, so a broken check gives one message and
  // not thousands.
  for (int i = 0; i < 20000; ++i)
    failed += store.validate() ? 0 : 1;
  done = true;
  // The thread uses locals of this test by reference and must end before they do; destroying a
  // joinable std::thread would also terminate the process.
  beside.join();
  EXPECT_EQ(failed, 0);
}

// The store, its locks, a stage and its catalog are opened, made and written in the data folder
// the running copy holds, after it was moved aside and then swapped for another folder: nothing is
// made at the path, and the other folder's own store is left as it was.
TEST(HeldDataFolder, TheUpdateStoreAndItsStagesAreWrittenInTheFolderHeld) {
  test_support::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path aside = fs::canonical(tmp.path()) / "aside";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // An open descriptor follows the directory itself, not its path, so it still leads to the same
  // folder after a rename.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  (void)open_store(data);  // made while the folder is in its place, as a running copy has it
  struct Case {
    const char* name;
    bool another_folder;
    char stage;
  };
  for (const Case c :
       {Case{"moved aside", false, 'a'}, Case{"another folder at its path", true, 'b'}}) {
    SCOPED_TRACE(c.name);
    // From here the held folder is found at `aside`, and its old path is either empty or taken by
    // the other folder.
    fs::rename(data, aside);
    if (c.another_folder) {
      fs::create_directories(data / "app-updates");
      fs::permissions(data, fs::perms::owner_all);
      // Both directories get owner-only modes, so a store opened by path would find nothing to
      // object to and its files would show up in the listing below.
      fs::permissions(data / "app-updates", fs::perms::owner_all);
      test_support::write_file(data / "app-updates" / "theirs", "another copy's");
    }
    {
      auto store = TransactionStore::open(data, fx::kOrigins);
      ASSERT_TRUE(store) << error::code(store.error());
      auto transfer = store->try_transfer_owner();
      ASSERT_TRUE(transfer && *transfer);
      // Each case needs an id of its own, because the same held folder serves both and keeps the
      // stage of the first.
      const std::string id(64, c.stage);
      auto stage = OwnedStage::directory(data, id, true);
      ASSERT_TRUE(stage) << error::code(stage.error());
      ASSERT_TRUE(store->write_catalog(*stage, "{\"signed\":1}"));
      EXPECT_EQ(test_support::read_file(aside / "app-updates/staging" / id / "catalog.json"),
                "{\"signed\":1}");
      EXPECT_TRUE(fs::exists(aside / "app-updates/transfer.lock"));
    }
    if (c.another_folder) {
      std::vector<std::string> there;
      for (const auto& entry : fs::recursive_directory_iterator(data))
        there.push_back(fs::relative(entry.path(), data).string());
      // Directory iteration has no fixed order, so the list is sorted before it is compared.
      std::sort(there.begin(), there.end());
      EXPECT_EQ(there, (std::vector<std::string>{"app-updates", "app-updates/theirs"}))
          << "written by path, not in the folder held";
      // The path must be free again, as a directory can't be renamed over one that has entries.
      fs::remove_all(data);
    } else {
      EXPECT_FALSE(fs::exists(data)) << "the folder was made again at its path";
    }
    // Puts the held folder back for the next case, which starts by moving it aside again.
    fs::rename(aside, data);
  }
}

// The result has three outcomes: an error, a success holding the lock, and a success holding
// nothing when someone else has it. Busy is therefore no failure, and callers must look inside the
// optional.
TEST(TransactionStoreTransferLock, BusyIsNoneAndTheLockOutlivesTheStore) {
  test_support::TempDir data;
  std::optional<TransferLock> held;
  {
    auto store = open_store(data.path());
    auto first = store.try_transfer_owner();
    ASSERT_TRUE(first && *first);
    // Moved out of the block so that the lock stays held after the store that gave it is closed.
    held = std::move(*first);
    auto second = store.try_transfer_owner();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
  }
  auto store = open_store(data.path());
  EXPECT_FALSE(*store.try_transfer_owner());
  held.reset();
  // The lock taken here is a temporary and is released with the statement, which lets the child
  // process take it next.
  EXPECT_TRUE(*store.try_transfer_owner());

  ForeignHolder holder(data.path() / "app-updates" / "transfer.lock");
  auto foreign = store.try_transfer_owner();
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
}

TEST(ReadBounded, CapsAndChecksTheFile) {
  test_support::TempDir data;
  const auto file = data / "record.json";
  auto missing = read_bounded(file, 8);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Eight bytes fit a cap of 8 and fail a cap of 7, so the limit is inclusive and a longer file is
  // refused, not cut short.
  write_private(file, "12345678");
  EXPECT_EQ(read_bounded(file, 8).value(), "12345678");
  EXPECT_EQ(read_bounded(file, 7).error(), UpdateError::transaction_invalid);

  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(read_bounded(file, 8).error(), UpdateError::storage_failed);
  fs::remove(file);
  // The link's target doesn't exist, yet the result is a storage failure and not the empty result
  // of a missing file: the link itself is what gets refused.
  fs::create_symlink(data / "elsewhere", file);
  EXPECT_EQ(read_bounded(file, 8).error(), UpdateError::storage_failed);
}

class StageCatalog : public ::testing::Test {
 protected:
  OwnedStage stage(const fs::path& data) {
    // The id is 64 characters long, and the last argument allows the stage to be made, as the data
    // directory starts out empty.
    auto opened = OwnedStage::directory(data, std::string(64, 'c'), true);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  test_support::TempDir data_;
};

TEST_F(StageCatalog, IsWrittenOnceAndOnlyReadBackTheSame) {
  auto store = open_store(data_.path());
  auto s = stage(data_.path());
  EXPECT_EQ(store.read_catalog(s).error(), UpdateError::catalog_invalid);
  ASSERT_TRUE(store.write_catalog(s, "{\"signed\":1}"));
  const auto path = s.path() / "catalog.json";
  // Kept to show that writing the same catalog again succeeds without touching the file.
  const auto written = fs::last_write_time(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(s.path() / "catalog.json.part"));

  EXPECT_TRUE(store.write_catalog(s, "{\"signed\":1}"));
  EXPECT_EQ(fs::last_write_time(path), written);
  // A stage's catalog can't be changed once written: different content is refused and the first
  // stays readable.
  EXPECT_EQ(store.write_catalog(s, "{\"signed\":2}").error(), UpdateError::catalog_invalid);
  EXPECT_EQ(store.read_catalog(s).value(), "{\"signed\":1}");
  EXPECT_EQ(store.write_catalog(s, "").error(), UpdateError::catalog_invalid);
  EXPECT_EQ(store.write_catalog(s, std::string(kCatalogCap + 1, ' ')).error(),
            UpdateError::catalog_invalid);

  // Goes around write_catalog to show that reading applies the same limits, refusing an empty file
  // and one a byte over the cap.
  write_private(path, "");
  EXPECT_EQ(store.read_catalog(s).error(), UpdateError::catalog_invalid);
  write_private(path, std::string(kCatalogCap + 1, ' '));
  EXPECT_EQ(store.read_catalog(s).error(), UpdateError::catalog_invalid);
}

TEST_F(StageCatalog, AStrayPartialFileStopsTheFirstWrite) {
  auto store = open_store(data_.path());
  auto s = stage(data_.path());
  // A partial file that is already there is neither overwritten nor taken over, so the write fails
  // before a catalog appears.
  write_private(s.path() / "catalog.json.part", "left over");
  EXPECT_EQ(store.write_catalog(s, "{}").error(), UpdateError::storage_failed);
  EXPECT_FALSE(fs::exists(s.path() / "catalog.json"));
}

TEST_F(StageCatalog, AStageOfAnotherStoreIsRefused) {
  test_support::TempDir other;
  auto store = open_store(data_.path());
  auto foreign = stage(other.path());
  // The stage is valid in itself, so the refusals that follow come from its belonging to another
  // data directory.
  EXPECT_TRUE(foreign.validate());
  EXPECT_EQ(store.validate_stage(foreign).error(), UpdateError::stage_invalid);
  EXPECT_EQ(store.write_catalog(foreign, "{}").error(), UpdateError::stage_invalid);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_store
