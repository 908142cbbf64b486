// One process at a time acts for a job directory.

#include "previews/docker/ownership_lock/docker_ownership_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_ownership_lock {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::TempDir;

// The explicit owner-only mode is needed because create_directory is subject to the umask, and
// lock refuses a directory that its group can read and enter.
fs::path job_directory(const TempDir& temp) {
  auto path = fs::canonical(temp.path()) / "job";
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(OwnerLock, HeldLockRefusesEveryOtherOpenFileUntilReleasedOrDropped) {
  TempDir temp;
  auto dir = job_directory(temp);
  {
    auto first = lock(dir);
    ASSERT_TRUE(first);
    // The second attempt comes from the same process, so the lock has to belong to the open file
    // and not to the process.
    EXPECT_EQ(lock(dir).error().kind(), Kind::ShutdownUnconfirmed);
    EXPECT_EQ(fs::status(dir / "owner.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(first->release());
    EXPECT_FALSE(first->held());
    // A repeated release reports a fault, so a caller can't take it for a confirmed unlock.
    EXPECT_EQ(first->release().error().kind(), Kind::ShutdownUnconfirmed);
    auto second = lock(dir);
    ASSERT_TRUE(second);
    // Dropped while held: unlocked.
  }
  EXPECT_TRUE(lock(dir));
}

TEST(OwnerLock, AnotherProcessHoldingTheLockIsAShutdownNotConfirmed) {
  TempDir temp;
  auto dir = job_directory(temp);
  test_support::write_file(dir / "owner.lock", "");
  fs::permissions(dir / "owner.lock", fs::perms::owner_read | fs::perms::owner_write);
  // flock holds the lock for as long as cat runs, and cat waits on its input.
  auto holder = test_support::spawn_piped(
      "/usr/bin/flock", {"--exclusive", (dir / "owner.lock").string(), "/bin/cat"},
      {"PATH=/usr/bin:/bin"}, 1);
  // Polling is needed because the holder may not have the lock yet. An attempt that gets in first
  // is dropped when the lambda returns, which lets the waiting flock proceed.
  EXPECT_TRUE(test_support::eventually([&] {
    auto attempt = lock(dir);
    return !attempt && attempt.error().kind() == Kind::ShutdownUnconfirmed;
  }));
  // The system drops the lock with the process that held it, once that has ended.
  holder.process.kill();
  EXPECT_TRUE(test_support::eventually([&] { return lock(dir).has_value(); }));
}

TEST(OwnerLock, AForkedChildCannotReleaseItsParentsLock) {
  TempDir temp;
  auto dir = job_directory(temp);
  auto held = lock(dir);
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child inherits the parent's open file, so an unlock there would free the parent's lock
  // too. Leaving through _exit skips destructors, so the child neither drops the lock object nor
  // deletes the temporary directory.
  if (child == 0) {
    auto released = held->release();
    ::_exit(!released && released.error().kind() == Kind::ShutdownUnconfirmed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's exit closed its copy of the descriptor, yet the parent still holds the lock.
  EXPECT_EQ(lock(dir).error().kind(), Kind::ShutdownUnconfirmed);
}

TEST(OwnerLock, OnlyAPrivateDirectoryAndARealLockFileAreLocked) {
  TempDir temp;
  auto dir = job_directory(temp);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(lock(dir).error().kind(), Kind::UnsafePath);
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(lock(temp.path() / "missing").error().kind(), Kind::AccessDenied);

  test_support::write_file(temp / "elsewhere", "");
  // The link's target is an ordinary file, so the refusal is due to the link itself.
  fs::create_symlink(temp / "elsewhere", dir / "owner.lock");
  EXPECT_EQ(lock(dir).error().kind(), Kind::AccessDenied);
}

}  // namespace
}  // namespace caldermoss::previews::docker_ownership_lock
