#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::test_support {
namespace {

namespace fs = std::filesystem;

// A run's process that makes a folder below `under` to be removed after a cancel, with a file,
// a folder and a link out in it, and then waits; the folder's path.
struct RunThatWaits {
  ChildOfRow child;
  fs::path folder;
};

RunThatWaits run_that_waits(const fs::path& under, const fs::path& outside) {
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0)
    return {ChildOfRow(-1), {}};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(said[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
      ::_exit(1);
    auto* dir = new TempDir(under, "cm", TempDir::RemovedAfterACancel{});
    fs::create_directories(dir->path() / "sub" / "deeper");
    write_file(dir->path() / "sub" / "deeper" / "file", "x");
    fs::create_directory_symlink(outside, dir->path() / "sub" / "out");
    const std::string path = dir->path().string();
    if (::write(said[1], path.data(), path.size()) != static_cast<ssize_t>(path.size()))
      ::_exit(1);
    ::close(said[1]);
    for (;;)
      ::pause();
  }
  ::close(said[1]);
  std::string path;
  char buf[512];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;)
    path.append(buf, static_cast<std::size_t>(n));
  ::close(said[0]);
  return {ChildOfRow(pid), path};
}

// What a killed run left below `under` goes with the next run's first folder there: its folder
// with everything in it (not what a link in it leads to) and its lock. A live run's folder stays,
// and so does a folder of the name that has no lock (another program's, or an earlier version's).
TEST(TempDir, WhatAKilledRunLeftIsRemovedByTheNextAndNothingOfALiveOne) {
  const TempDir under;
  const fs::path outside = under / "outside";
  fs::create_directory(outside);
  write_file(outside / "kept", "x");
  const fs::path unlocked = under / "cm-AbCd12";
  fs::create_directory(unlocked);

  auto killed = run_that_waits(under.path(), outside);
  auto live = run_that_waits(under.path(), outside);
  ASSERT_FALSE(killed.folder.empty());
  ASSERT_FALSE(live.folder.empty());
  ASSERT_TRUE(fs::exists(killed.folder.string() + ".lock"));
  ASSERT_EQ(::kill(killed.child.pid(), SIGKILL), 0);
  ASSERT_EQ(::waitpid(killed.child.pid(), nullptr, 0), killed.child.pid());
  killed.child.reaped();
  ASSERT_TRUE(fs::exists(killed.folder)) << "a killed run removed its folder";

  {
    const TempDir next(under.path(), "cm", TempDir::RemovedAfterACancel{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed.folder)));
    EXPECT_FALSE(fs::exists(killed.folder.string() + ".lock"));
    EXPECT_TRUE(fs::exists(live.folder / "sub" / "deeper" / "file"));
    EXPECT_TRUE(fs::exists(live.folder.string() + ".lock"));
    EXPECT_TRUE(fs::exists(unlocked));
    EXPECT_TRUE(fs::exists(outside / "kept"));
  }
  // The next run's own folder goes with it, lock and all.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(under.path()))
    left += entry.path() != outside && entry.path() != unlocked &&
            !entry.path().string().starts_with(live.folder.string());
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace caldermoss::test_support
