#include "maintenance/lease/lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/files/messages.hpp"
#include "secret_vault/filesystem.hpp"
#include "test_support/fuse_mount.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::maintenance::lease {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The id of a process that has just ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class LeaseTest : public ::testing::Test {
 protected:
  // What another process holding the lock file would look like: its own open file.
  int holder(int operation) {
    holder_fd_ = ::open((data_ / kLibraryLockName).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(holder_fd_, 0);
    EXPECT_EQ(::flock(holder_fd_, operation | LOCK_NB), 0);
    return holder_fd_;
  }
  void TearDown() override {
    if (holder_fd_ >= 0)
      ::close(holder_fd_);
  }

  test_support::TempDir temp_;
  fs::path data_ = temp_.path() / "share" / "com.example.app";
  int holder_fd_ = -1;
};

TEST_F(LeaseTest, CreatesTheDirectoryAndAnEmptyPrivateLockFile) {
  auto fd = lease(data_);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_EQ(mode_of(data_ / kLibraryLockName), 0600u);
  EXPECT_EQ(fs::file_size(data_ / kLibraryLockName), 0u);
  // No lock is taken by opening it.
  EXPECT_EQ(::flock(holder(LOCK_EX), LOCK_UN), 0);
}

TEST_F(LeaseTest, RunningCopiesShareTheLockAndKeepMaintenanceOut) {
  auto first = application(data_);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = application(data_);
  ASSERT_TRUE(second.has_value()) << second.error();

  auto tried = try_exclusive(data_);
  ASSERT_TRUE(tried.has_value()) << tried.error();
  EXPECT_FALSE(tried->has_value());
  auto full = exclusive(data_);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), texts::kSaving);
  // The vault lock was not left behind: once both copies are gone, maintenance gets in.
  EXPECT_FALSE(fs::exists(data_ / secret_vault::filesystem::kLockFileName));

  first->release();
  EXPECT_FALSE(try_exclusive(data_)->has_value());
  second->release();
  auto maintenance = exclusive(data_);
  ASSERT_TRUE(maintenance.has_value()) << maintenance.error();
  // And while maintenance holds it, a launch is refused.
  EXPECT_EQ(application(data_).error(), texts::kSaving);
}

TEST_F(LeaseTest, AnExclusiveLeaseReleasesBothLocksWhenDropped) {
  {
    auto held = exclusive(data_);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_FALSE(secret_vault::filesystem::VaultLock::acquire(data_).has_value());
  }
  EXPECT_TRUE(secret_vault::filesystem::VaultLock::acquire(data_).has_value());
  EXPECT_TRUE(application(data_).has_value());
}

TEST_F(LeaseTest, AVaultHeldElsewhereStopsMaintenanceAndFreesTheLibraryLock) {
  ASSERT_TRUE(lease(data_).has_value());
  auto vault = secret_vault::filesystem::VaultLock::acquire(data_);
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(exclusive(data_).error(), texts::kSaving);
  EXPECT_TRUE(try_exclusive(data_)->has_value());
}

TEST_F(LeaseTest, ALockFileThatIsNotPrivatelyOursIsRefusedByEveryLease) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& root)> make;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& lock, const fs::path& root) {
         write_file(root / "elsewhere", "");
         ::chmod((root / "elsewhere").c_str(), 0600);
         fs::create_symlink(root / "elsewhere", lock);
       }},
      {"mode 0644",
       [](const fs::path& lock, const fs::path&) {
         write_file(lock, "");
         ::chmod(lock.c_str(), 0644);
       }},
      {"second hard link",
       [](const fs::path& lock, const fs::path& root) {
         write_file(lock, "");
         ::chmod(lock.c_str(), 0600);
         fs::create_hard_link(lock, root / "other-name");
       }},
      {"another owner",
       [](const fs::path& lock, const fs::path&) {
         write_file(lock, "");
         ::chmod(lock.c_str(), 0600);
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       }},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const auto& c : cases) {
    if (!test_support::may_give_files_away() && std::string_view(c.name) == "another owner")
      continue;
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    const fs::path data = root.path() / "data";
    fs::create_directory(data);
    c.make(data / kLibraryLockName, root.path());
    EXPECT_EQ(lease(data).error(), texts::kUnexpectedEntry);
    EXPECT_EQ(application(data).error(), texts::kUnexpectedEntry);
    EXPECT_EQ(try_exclusive(data).error(), texts::kUnexpectedEntry);
    EXPECT_EQ(exclusive(data).error(), texts::kUnexpectedEntry);
  }
}

// On a disk that keeps no Unix modes (exFAT or NTFS through FUSE) the lock file cannot be made
// private: every lease says so of the disk, again at the next try, and leaves no file behind that
// it would later refuse as someone else's.
TEST_F(LeaseTest, ADiskThatKeepsNoModesIsSaidByEveryLease) {
  test_support::TempDir root;
  fs::create_directory(root.path() / "disk");
  fs::create_directory(root.path() / "mount");
  auto mount = test_support::FuseMount::bind(root.path() / "disk", root.path() / "mount",
                                             {"--perms=0700", "--chmod-ignore"});
  if (!mount)
    GTEST_SKIP() << mount.error();
  const fs::path data = root.path() / "mount" / "data";
  fs::create_directory(data);
  const std::string line = platform::detail::private_files_not_kept_text(data);
  const auto said = [](const auto& taken) {
    return taken ? std::string("(taken)") : std::string(taken.error());
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(said(lease(data)), line);
    EXPECT_EQ(said(application(data)), line);
    EXPECT_EQ(said(try_exclusive(data)), line);
    EXPECT_EQ(said(exclusive(data)), line);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "disk" / "data" / kLibraryLockName)));
}

TEST_F(LeaseTest, TheDataDirectoryMustBeAnAbsoluteRealDirectory) {
  EXPECT_EQ(lease("relative/dir").error(), texts::kUnexpectedEntry);
  fs::create_directories(temp_.path() / "real");
  fs::create_directories(data_.parent_path());
  fs::create_directory_symlink(temp_.path() / "real", data_);
  EXPECT_EQ(application(data_).error(), texts::kUnexpectedEntry);
  EXPECT_FALSE(fs::exists(temp_.path() / "real" / kLibraryLockName));
  fs::remove(data_);
  write_file(data_, "");
  EXPECT_EQ(exclusive(data_).error(), texts::kUnexpectedEntry);
}

// What a start by root with the user's HOME meets: a folder of another user gets nothing made in
// it, whether it holds a lock of its owner or none yet.
TEST_F(LeaseTest, AFolderOfAnotherUserIsLeftAsItWas) {
  if (!test_support::may_give_files_away())
    GTEST_SKIP() << "needs to give a folder away (root may)";
  for (const bool with_lock : {false, true}) {
    SCOPED_TRACE(with_lock ? "its owner's lock in it" : "no lock yet");
    test_support::TempDir root;
    const fs::path data = root.path() / "data";
    fs::create_directory(data);
    if (with_lock) {
      write_file(data / kLibraryLockName, "");
      ASSERT_EQ(::chmod((data / kLibraryLockName).c_str(), 0600), 0);
      ASSERT_EQ(::chown((data / kLibraryLockName).c_str(), 4242, 4242), 0);
    }
    ASSERT_EQ(::chown(data.c_str(), 4242, 4242), 0);
    const auto refusal = [](const auto& taken) {
      return taken ? std::string("(taken)") : taken.error();
    };
    EXPECT_EQ(refusal(lease(data)), texts::kUnexpectedEntry);
    EXPECT_EQ(refusal(application(data)), texts::kUnexpectedEntry);
    EXPECT_EQ(refusal(exclusive(data)), texts::kUnexpectedEntry);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, with_lock ? std::vector<std::string>{std::string(kLibraryLockName)}
                               : std::vector<std::string>{});
  }
}

TEST_F(LeaseTest, TheDatabaseWriterRecordBlocksMaintenanceOnlyWhileItsWriterLives) {
  const fs::path record = data_ / kWriterRecordName;
  struct Case {
    const char* name;
    std::string content;  // written as the record unless `link`
    bool link = false;
    std::string_view expected;  // empty: the lease is granted
  };
  const std::string dead = std::to_string(gone_pid());
  const auto padded = [&](std::size_t size) {
    std::string text = "{\"pid\":" + dead + "}";
    return text + std::string(size - text.size(), ' ');
  };
  const Case cases[] = {
      {"writer gone", "{\"pid\":" + dead + "}", false, {}},
      {"writer gone, other members ignored", "{\"pid\":" + dead + ",\"since\":\"x\"}", false, {}},
      {"writer alive", "{\"pid\":" + std::to_string(::getpid()) + "}", false, texts::kSaving},
      {"pid 0", "{\"pid\":0}", false, texts::kSaving},
      {"pid twice", "{\"pid\":" + dead + ",\"pid\":" + dead + "}", false, texts::kSaving},
      {"pid as text", "{\"pid\":\"" + dead + "\"}", false, texts::kSaving},
      {"not JSON", "pid=1", false, texts::kSaving},
      {"4096 bytes", padded(4096), false, {}},
      {"4097 bytes", padded(4097), false, texts::kSaving},
      {"symbolic link", "", true, texts::kUnexpectedEntry},
  };
  ASSERT_TRUE(lease(data_).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    if (c.link) {
      write_file(temp_.path() / "target", "{\"pid\":" + dead + "}");
      fs::create_symlink(temp_.path() / "target", record);
    } else {
      write_file(record, c.content);
    }
    auto held = exclusive(data_);
    if (c.expected.empty()) {
      EXPECT_TRUE(held.has_value()) << held.error();
      EXPECT_TRUE(fs::exists(record));  // a stale record is left for its writer's successor
    } else {
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error(), c.expected);
      // Both locks were let go again.
      EXPECT_TRUE(try_exclusive(data_)->has_value());
      EXPECT_TRUE(secret_vault::filesystem::VaultLock::acquire(data_).has_value());
    }
  }
  EXPECT_EQ(fs::file_size(record.parent_path() / kLibraryLockName), 0u);
}

TEST_F(LeaseTest, FinishingAnUninstallRemovesTheLockFilesAndAnEmptyDirectory) {
  auto held = exclusive(data_);
  ASSERT_TRUE(held.has_value()) << held.error();
  ASSERT_TRUE(fs::exists(data_ / secret_vault::filesystem::kLockFileName));
  auto left = finish_uninstall(data_, std::move(*held));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(fs::exists(data_));

  // Something else left behind keeps the directory, but not the locks, and is named.
  auto again = exclusive(data_);
  ASSERT_TRUE(again.has_value()) << again.error();
  write_file(data_ / "kept", "x");
  fs::create_directory(data_ / "also kept");
  write_file(data_ / "also kept" / "x", "x");
  left = finish_uninstall(data_, std::move(*again));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(*left, (std::vector<std::string>{"also kept", "kept"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 2);
}

// Starts racing the uninstall's finish either meet its lock held (and are refused) or find no
// folder: the finish never leaves the emptied folder behind, with a lock a start made in it. A
// start that took the claim an instant before the finish removed it puts the claim's file back
// where its folder is at that moment: in the folder kept, it is said to stay; in the folder moved
// aside, nothing of it stays.
TEST_F(LeaseTest, StartsRacingTheEndOfAnUninstallLeaveNoFolderBehind) {
  struct Racer {
    const char* name;
    std::function<void()> start;
    // What the finish may say stayed in the folder.
    std::vector<std::string> may_stay;
  };
  const std::vector<Racer> racers = {
      {"taking its lease", [&] { (void)application(data_); }, {}},
      {"putting its claim back",
       [&] { (void)platform::detail::open_instance_claim(data_); },
       {std::string(platform::detail::kInstanceClaimName)}},
  };
  for (const Racer& race : racers) {
    SCOPED_TRACE(race.name);
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    test_support::ChildOfRow racer(::fork());
    if (racer.pid() == 0) {
      ::close(stop[1]);
      // Starts, one after another, until the pipe closes.
      for (;;) {
        race.start();
        pollfd closed{stop[0], POLLIN, 0};
        if (::poll(&closed, 1, 0) != 0)
          ::_exit(0);
      }
    }
    ::close(stop[0]);
    constexpr int kTrials = 400;
    int finished = 0;
    std::vector<std::string> stayed;
    for (int trial = 0; trial < kTrials && (stayed.empty() || stayed == race.may_stay); ++trial) {
      auto held = exclusive(data_);
      if (!held)
        continue;  // a start held it at that moment
      auto left = finish_uninstall(data_, std::move(*held));
      ASSERT_TRUE(left.has_value()) << left.error();
      stayed = *left;
      ++finished;
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(racer.pid(), &status, 0), racer.pid());
    racer.reaped();
    EXPECT_GT(finished, 0);
    EXPECT_TRUE(stayed.empty() || stayed == race.may_stay) << testing::PrintToString(stayed);
    // Nothing the finish moved aside stays beside the folder either.
    for (const auto& entry : fs::directory_iterator(data_.parent_path()))
      EXPECT_EQ(entry.path(), data_);
    fs::remove_all(data_);
  }
}

// The claim a run of the application leaves goes with the folder, whatever stands at its name,
// and nothing a link there names is touched.
TEST_F(LeaseTest, FinishingAnUninstallRemovesTheClaimAsTheFoldersOwnEntry) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "file", "keep");
  struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Shape> shapes = {
      {"a claim as the app makes it",
       [](const fs::path& claim) {
         write_file(claim, "");
         fs::permissions(claim, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a file of another mode", [](const fs::path& claim) { write_file(claim, "x"); }},
      {"a link to a file",
       [&](const fs::path& claim) { fs::create_symlink(outside / "file", claim); }},
      {"a link to a folder",
       [&](const fs::path& claim) { fs::create_directory_symlink(outside, claim); }},
      {"a folder",
       [](const fs::path& claim) {
         fs::create_directory(claim);
         write_file(claim / "inside", "x");
       }},
      {"a FIFO", [](const fs::path& claim) { ASSERT_EQ(::mkfifo(claim.c_str(), 0600), 0); }},
  };
  // What a start by root with the user's HOME leaves: a claim of another owner.
  if (test_support::may_give_files_away()) {
    shapes.push_back({"a claim of another user", [](const fs::path& claim) {
                        write_file(claim, "");
                        ASSERT_EQ(::chown(claim.c_str(), 4242, 4242), 0);
                      }});
  }
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto held = exclusive(data_);
    ASSERT_TRUE(held.has_value()) << held.error();
    shape.make(data_ / ".instance");
    auto left = finish_uninstall(data_, std::move(*held));
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_TRUE(left->empty()) << left->front();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
    EXPECT_EQ(test_support::read_file(outside / "file"), "keep");
  }
  if (!test_support::may_give_files_away())
    GTEST_SKIP() << "the row of a claim of another user needs to give a file away (root may)";
}

TEST_F(LeaseTest, FinishingAnUninstallRefusesAVaultLockThatBecameALink) {
  auto held = exclusive(data_);
  ASSERT_TRUE(held.has_value()) << held.error();
  const fs::path vault_lock = data_ / secret_vault::filesystem::kLockFileName;
  fs::remove(vault_lock);
  fs::create_directory(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", vault_lock);
  EXPECT_EQ(finish_uninstall(data_, std::move(*held)).error(), texts::kUnexpectedEntry);
  EXPECT_TRUE(fs::exists(data_ / kLibraryLockName));
  // The library lock was released on the way out.
  EXPECT_TRUE(try_exclusive(data_)->has_value());
}

}  // namespace
}  // namespace caldermoss::maintenance::lease
