#include "owned_files/owned_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "test_support/fuse_mount.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace owned_files = caldermoss::owned_files;

namespace {

class OwnedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirfd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override { ::close(dirfd_); }

  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_))
      out.insert(e.path().filename().string());
    return out;
  }
  std::string slurp(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void put(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    std::filesystem::permissions(root_ / name, static_cast<std::filesystem::perms>(mode));
  }

  void removes_only_abandoned_temporaries(owned_files::Holders holders);

  caldermoss::test_support::TempDir temp_;
  std::filesystem::path root_ = temp_.path();
  int dirfd_ = -1;
};

TEST_F(OwnedFilesTest, WritesOwnerOnlyFileOnceAndLeavesNoTemporary) {
  ASSERT_TRUE(owned_files::write_new_private_file(dirfd_, "a.json", std::string_view("{\"x\":1}")));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp("a.json"), "{\"x\":1}");

  auto second =
      owned_files::write_new_private_file(dirfd_, "a.json", std::string_view("{\"x\":2}"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, owned_files::FileErrorKind::publish_failed);
  EXPECT_EQ(second.error().os_error, EEXIST);
  EXPECT_EQ(slurp("a.json"), "{\"x\":1}");
  EXPECT_EQ(entries(), std::set<std::string>{"a.json"});
}

TEST_F(OwnedFilesTest, StagedFileIsRemovedWhenNotPublished) {
  {
    auto staged = owned_files::StagedFile::write(dirfd_, std::as_bytes(std::span("abc", 3)));
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->temporary_name().size(), 10u);
    EXPECT_EQ(entries(), std::set<std::string>{staged->temporary_name()});
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(OwnedFilesTest, RefusesBadNames) {
  const std::string_view names[] = {"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    auto written = owned_files::write_new_private_file(dirfd_, name, std::string_view("x"));
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().kind, owned_files::FileErrorKind::invalid_name);
    EXPECT_EQ(owned_files::read_capped(dirfd_, name, 10).error().kind,
              owned_files::FileErrorKind::invalid_name);
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(OwnedFilesTest, ReadCappedEnforcesCapOwnershipAndKind) {
  put("exact", std::string(16, 'a'));
  put("over", std::string(17, 'a'));
  put("group", "x", 0640);
  const bool other_owner = caldermoss::test_support::may_give_files_away();
  if (other_owner) {
    put("other-owner", "x");
    ASSERT_EQ(::chown((root_ / "other-owner").c_str(), ::geteuid() + 1, ::getegid()), 0);
  }
  std::filesystem::create_symlink("exact", root_ / "link");
  std::filesystem::create_directory(root_ / "dir");
  std::filesystem::permissions(root_ / "dir", std::filesystem::perms::owner_all);
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

  auto exact = owned_files::read_capped(dirfd_, "exact", 16);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::string(16, 'a'));

  const struct {
    const char* name;
    owned_files::FileErrorKind kind;
  } cases[] = {
      {"over", owned_files::FileErrorKind::too_large},
      {"group", owned_files::FileErrorKind::not_owner_only},
      {"other-owner", owned_files::FileErrorKind::not_owner_only},
      {"link", owned_files::FileErrorKind::open_failed},
      {"missing", owned_files::FileErrorKind::open_failed},
      {"dir", owned_files::FileErrorKind::not_regular},
      {"fifo", owned_files::FileErrorKind::not_regular},
  };
  for (const auto& c : cases) {
    if (!other_owner && std::string_view(c.name) == "other-owner")
      continue;
    auto read = owned_files::read_capped(dirfd_, c.name, 16);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
  }
  EXPECT_TRUE(owned_files::read_capped(dirfd_, "group", 16, owned_files::Ownership::any));
}

// A file the kernel writes as it is read shows no size: it is read to its end, within the cap.
TEST_F(OwnedFilesTest, ReadToEndReadsAFileWhoseSizeTellsNothing) {
  const int proc = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  const caldermoss::unique_fd::UniqueFd proc_dir(proc);
  EXPECT_EQ(
      owned_files::read_capped(proc, "cmdline", 1 << 20, owned_files::Ownership::any).error().kind,
      owned_files::FileErrorKind::size_changed);
  const caldermoss::unique_fd::UniqueFd cmdline(::openat(proc, "cmdline", O_RDONLY | O_CLOEXEC));
  const auto kernel = owned_files::read_to_end(cmdline.get(), 1 << 20);
  ASSERT_TRUE(kernel);
  EXPECT_FALSE(kernel->empty());
  EXPECT_EQ(kernel->back(), '\0');

  // Longer than one read, cut at exactly its length and one byte short of it.
  const std::string long_text(150000, 'b');
  put("long", long_text);
  const auto read_long = [&](std::uint64_t cap) {
    const caldermoss::unique_fd::UniqueFd fd(::openat(dirfd_, "long", O_RDONLY | O_CLOEXEC));
    return owned_files::read_to_end(fd.get(), cap);
  };
  const auto whole = read_long(long_text.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, long_text);
  const auto cut = read_long(long_text.size() - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, owned_files::FileErrorKind::too_large);
}

TEST_F(OwnedFilesTest, RenameNoReplaceNeverReplaces) {
  put("a", "first");
  put("b", "second");
  auto exists = owned_files::rename_no_replace(dirfd_, "a", dirfd_, "b");
  ASSERT_TRUE(exists);
  EXPECT_EQ(*exists, owned_files::RenameOutcome::exists);
  EXPECT_EQ(slurp("a"), "first");
  EXPECT_EQ(slurp("b"), "second");
  auto moved = owned_files::rename_no_replace(dirfd_, "a", dirfd_, "c");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, owned_files::RenameOutcome::moved);
  EXPECT_EQ(slurp("c"), "first");
}

}  // namespace

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint clock_reading(clockid_t clock) {
  struct timespec t {};
  ::clock_gettime(clock, &t);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// The start of a run that began after every file made so far, read from the coarse clock that
// file times come from, as a run's own start is: files made from now on are made after it.
TimePoint a_start_from_now() {
  EXPECT_TRUE(caldermoss::test_support::file_times_move_on());
  return clock_reading(CLOCK_REALTIME_COARSE);
}

// The ways the sweep may learn who holds a file, as far as this file system lets it ask.
std::vector<owned_files::Holders> holders_here(const std::filesystem::path& dir) {
  if (const auto lacking = caldermoss::test_support::lacks_local_leases(dir); !lacking.empty()) {
    std::cout << "the kernel's answer is not tried here: " << lacking << "\n";
    return {owned_files::Holders::proc_only};
  }
  return {owned_files::Holders::kernel_first, owned_files::Holders::proc_only};
}

// Temporaries of writers that died are removed; anything a live writer, another user, a link or
// a content tree could own stays.
TEST_F(OwnedFilesTest, RemovesOnlyAbandonedTemporariesOfOurWriters) {
  for (const auto holders : holders_here(root_))
    removes_only_abandoned_temporaries(holders);
}

void OwnedFilesTest::removes_only_abandoned_temporaries(owned_files::Holders holders) {
  namespace fs = std::filesystem;
  SCOPED_TRACE(holders == owned_files::Holders::kernel_first ? "kernel first" : "/proc only");
  const fs::path area = root_ / "area" / std::to_string(static_cast<int>(holders));
  const auto dir = [&](const fs::path& relative, mode_t mode = 0700) {
    fs::create_directories(area / relative);
    ASSERT_EQ(::chmod((area / relative).c_str(), mode), 0);
  };
  const auto file = [&](const fs::path& relative, mode_t mode = 0600) {
    std::ofstream(area / relative) << "partial";
    ASSERT_EQ(::chmod((area / relative).c_str(), mode), 0);
  };
  dir(".");
  dir("sub/deep/deeper");
  dir("content");
  dir("shared", 0770);
  dir(".tmpSlot01");
  const fs::path elsewhere = area.parent_path() / ("elsewhere" + area.filename().string());
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, area / "linked");
  std::ofstream(elsewhere / ".tmpThru01") << "x";
  file("target");

  const std::vector<std::string> removed = {".tmpAbC123", "sub/.tmpZz9Yy8", "sub/deep/.tmp000000",
                                            ".tmpSlot01/.tmpInSlot", "sub/other.tmp"};
  const std::vector<std::string> kept = {
      ".tmpAbC12",                   // too short
      ".tmpAbC1234",                 // too long
      ".tmpAb-123",                  // not a letter or digit
      "sub/deep/deeper/.tmpDeep01",  // below the depth looked into
      "content/.tmpSkip01",          // a skipped tree
      "shared/.tmpShar01",           // a directory others may write in
      ".tmpMode01",                  // readable by others: not made by our writers
      ".tmpLink01",                  // a second name
      ".tmpOpen01",                  // its writer still has it open
      ".tmpSyml01",                  // a link, not a file
  };
  for (const auto& name : removed)
    file(name);
  for (const auto& name : kept) {
    if (name == ".tmpSyml01")
      fs::create_symlink(area / "target", area / name);
    else
      file(name, name == ".tmpMode01" ? 0644 : 0600);
  }
  ASSERT_EQ(::link((area / ".tmpLink01").c_str(), (elsewhere / "second-name").c_str()), 0);
  const caldermoss::unique_fd::UniqueFd open_writer(
      ::open((area / ".tmpOpen01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(open_writer);

  const std::vector<owned_files::TemporaryArea> areas = {
      {area, 2, {"content"}},
      {area / "linked", 0, {}},  // a root that is a link is not followed either
  };
  const std::vector<owned_files::TemporaryNameTest> names = {
      owned_files::temporary_name, [](std::string_view name) { return name == "other.tmp"; }};
  EXPECT_EQ(
      owned_files::remove_abandoned_temporaries(areas, names, a_start_from_now(), nullptr, holders)
          .removed,
      removed.size());
  for (const auto& name : removed)
    EXPECT_FALSE(fs::exists(fs::symlink_status(area / name))) << name;
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(fs::symlink_status(area / name))) << name;
  EXPECT_TRUE(fs::is_directory(area / ".tmpSlot01"));
  EXPECT_TRUE(fs::exists(elsewhere / ".tmpThru01"));
  EXPECT_TRUE(fs::exists(area / "target"));
}

// The data folder moved aside, then another copy's folder put at its path: the sweep removes
// the abandoned temporaries of the folder this process holds, and none of the other's.
TEST(HeldDataFolder, TheSweepRemovesOnlyInTheFolderHeld) {
  namespace fs = std::filesystem;
  const caldermoss::test_support::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path aside = tmp.path() / "aside";
  const fs::path other = tmp.path() / "other";
  const auto abandoned = [](const fs::path& folder) {
    fs::create_directories(folder / "records");
    fs::permissions(folder, fs::perms::owner_all);
    fs::permissions(folder / "records", fs::perms::owner_all);
    std::ofstream(folder / "records" / ".tmpAbC123") << "partial";
    fs::permissions(folder / "records" / ".tmpAbC123",
                    fs::perms::owner_read | fs::perms::owner_write);
  };
  abandoned(data);
  abandoned(other);
  caldermoss::data_folder::hold(
      data, caldermoss::unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  const auto started = a_start_from_now();
  const owned_files::TemporaryArea where[] = {{data / "records", 0, {}}};
  const std::vector<owned_files::TemporaryNameTest> names = {owned_files::temporary_name};

  fs::rename(data, aside);
  fs::rename(other, data);
  EXPECT_EQ(owned_files::remove_abandoned_temporaries(where, names, started).removed, 1u);
  EXPECT_FALSE(fs::exists(aside / "records" / ".tmpAbC123"));
  EXPECT_TRUE(fs::exists(data / "records" / ".tmpAbC123")) << "removed in the folder at the path";
}

// A temporary that this run made or holds may be a write in flight, and is decided without
// reading any other process's open files; the others are decided by whether any process holds
// them: asked of the kernel per file, or where it cannot answer, from the other processes' open
// files, which are read only then.
int looks = 0;
bool count_look() {
  ++looks;
  return false;
}

// Held off, the sweep keeps every candidate the kernel could not decide (here: none was asked).
TEST_F(OwnedFilesTest, ASweepHeldOffKeepsEveryCandidateAndReadsNoOtherProcess) {
  namespace fs = std::filesystem;
  const fs::path area = root_ / "area";
  fs::create_directory(area);
  fs::permissions(area, fs::perms::owner_all);
  std::ofstream(area / ".tmpAbCd01") << "partial";
  fs::permissions(area / ".tmpAbCd01", fs::perms::owner_read | fs::perms::owner_write);
  const owned_files::TemporaryArea where[] = {{area, 0, {}}};
  const std::vector<owned_files::TemporaryNameTest> names = {owned_files::temporary_name};
  const auto swept = owned_files::remove_abandoned_temporaries(
      where, names, a_start_from_now(), [] { return true; }, owned_files::Holders::proc_only);
  EXPECT_EQ(swept.removed, 0u);
  EXPECT_EQ(swept.processes_read, 0u);
  EXPECT_TRUE(fs::exists(area / ".tmpAbCd01"));
}

TEST_F(OwnedFilesTest, ThisRunsOwnTemporariesAreKeptWithoutReadingOtherProcesses) {
  namespace fs = std::filesystem;
  enum class Holder { nobody, this_process, another_process };
  struct File {
    const char* name;
    bool made_after_start;
    Holder holder;
    bool removed;
  };
  struct Row {
    const char* what;
    std::vector<File> files;
    bool reads_other_processes;
    bool at_this_process_start = false;  // the start is this process's own, not one set by the row
  };
  using enum Holder;
  const Row rows[] = {
      {"a killed earlier run's", {{".tmpKill01", false, nobody, true}}, true},
      {"held by another live process", {{".tmpHeld01", false, another_process, false}}, true},
      {"held by this process", {{".tmpMine01", false, this_process, false}}, false},
      {"made after the start", {{".tmpMade01", true, nobody, false}}, false},
      {"made by this process", {{".tmpMade02", true, nobody, false}}, false, true},
      {"this run's, of both kinds",
       {{".tmpMine03", false, this_process, false}, {".tmpMade03", true, nobody, false}},
       false},
      {"this run's, and one of another live process",
       {{".tmpMine04", false, this_process, false}, {".tmpHeld04", false, another_process, false}},
       true},
      {"this run's, and a killed earlier run's",
       {{".tmpMine05", false, this_process, false},
        {".tmpMade05", true, nobody, false},
        {".tmpKill05", false, nobody, true}},
       true},
  };
  // Another process is always there to be read.
  const caldermoss::test_support::OtherProcessLock bystander(root_ / "bystander");
  const std::vector<owned_files::TemporaryNameTest> names = {owned_files::temporary_name};
  int n = 0;
  for (const auto holders : holders_here(root_))
    for (const Row& row : rows) {
      const bool kernel = holders == owned_files::Holders::kernel_first;
      SCOPED_TRACE(std::string(row.what) + (kernel ? ", kernel first" : ", /proc only"));
      const fs::path area = root_ / ("area" + std::to_string(++n));
      fs::create_directory(area);
      fs::permissions(area, fs::perms::owner_all);
      std::vector<std::unique_ptr<caldermoss::test_support::OtherProcessLock>> others;
      std::vector<caldermoss::unique_fd::UniqueFd> mine;
      const auto make = [&](const File& file) {
        std::ofstream(area / file.name) << "partial";
        fs::permissions(area / file.name, fs::perms::owner_read | fs::perms::owner_write);
        if (file.holder == another_process)
          others.push_back(
              std::make_unique<caldermoss::test_support::OtherProcessLock>(area / file.name));
        if (file.holder == this_process)
          mine.emplace_back(::open((area / file.name).c_str(), O_RDONLY | O_CLOEXEC));
      };
      for (const File& file : row.files) {
        if (!file.made_after_start)
          make(file);
      }
      const TimePoint started =
          row.at_this_process_start ? owned_files::process_start() : a_start_from_now();
      for (const File& file : row.files) {
        if (file.made_after_start)
          make(file);
      }

      const owned_files::TemporaryArea where[] = {{area, 0, {}}};
      looks = 0;
      const owned_files::AbandonedSweep swept =
          owned_files::remove_abandoned_temporaries(where, names, started, count_look, holders);
      // The look for what holds the sweep off is paid where other processes are read, and only
      // there; the kernel, where it answers, reads none of them.
      const bool reads = row.reads_other_processes && !kernel;
      EXPECT_EQ(looks, reads ? 1 : 0);
      std::size_t removed = 0;
      for (const File& file : row.files) {
        removed += file.removed;
        EXPECT_EQ(fs::exists(area / file.name), !file.removed) << file.name;
      }
      EXPECT_EQ(swept.removed, removed);
      EXPECT_EQ(swept.processes_read > 0, reads) << swept.processes_read;
    }
}

TEST_F(OwnedFilesTest, TheTemporaryNameIsTheOneStagedFilesGet) {
  auto staged = owned_files::StagedFile::write(dirfd_, std::as_bytes(std::span("abc", 3)));
  ASSERT_TRUE(staged);
  EXPECT_TRUE(owned_files::temporary_name(staged->temporary_name()));
}

// A private file made where the file system shows modes of its own whatever is asked (exFAT or
// NTFS through FUSE) could never be opened again as one: its making fails as such and leaves
// nothing, so the next attempt meets the same. A umask that took a bit away is asked once more.
TEST_F(OwnedFilesTest, APrivateFileMadeWhereModesAreNotKeptIsNotLeftBehind) {
  namespace fs = std::filesystem;
  struct Row {
    const char* what;
    std::vector<std::string> disk;  // bindfs's options; none: this disk, under a umask of 0277
    bool made;
  };
  const Row rows[] = {
      {"a disk that keeps modes, under a umask", {}, true},
      {"every file 0700, a chmod ignored", {"--perms=0700", "--chmod-ignore"}, false},
      {"every file 0755, a chmod refused", {"--perms=0755", "--chmod-deny"}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path backing = root_ / ("disk" + std::to_string(++n));
    const fs::path at = root_ / ("mount" + std::to_string(n));
    fs::create_directory(backing);
    fs::create_directory(at);
    std::unique_ptr<caldermoss::test_support::FuseMount> mount;
    if (!row.disk.empty()) {
      auto bound = caldermoss::test_support::FuseMount::bind(backing, at, row.disk);
      if (!bound)
        GTEST_SKIP() << bound.error();
      mount = std::move(*bound);
    }
    const fs::path dir = mount ? at : backing;
    const caldermoss::unique_fd::UniqueFd fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    bool made = false;
    const mode_t umask = ::umask(mount ? 077 : 0277);
    auto opened = owned_files::open_private_file(fd.get(), "library.lock", true, &made);
    ::umask(umask);
    if (row.made) {
      ASSERT_TRUE(opened.has_value()) << static_cast<int>(opened.error().kind);
      EXPECT_TRUE(made);
      EXPECT_EQ(fs::status(dir / "library.lock").permissions(),
                fs::perms::owner_read | fs::perms::owner_write);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, owned_files::FileErrorKind::modes_not_kept);
    EXPECT_FALSE(made);
    EXPECT_FALSE(fs::exists(fs::symlink_status(backing / "library.lock")));
  }
}

}  // namespace

namespace {

bool become(uid_t user) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
         ::setresuid(user, user, user) == 0;
}

}  // namespace

// A writer that keeps its open files to itself, as our helpers do by staying out of core dumps:
// its user's other processes cannot list them, yet the file it holds stays, since the kernel
// tells who has a file open whatever /proc shows. A file nobody holds beside it goes.
TEST(AbandonedTemporaries, AFileHeldByAProcessThatHidesItsOpenFilesStays) {
  namespace fs = std::filesystem;
  constexpr uid_t kUser = 4242;
  if (const auto lacking = caldermoss::test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const caldermoss::test_support::ReachableTemporaryRoot reachable;
  const caldermoss::test_support::TempDir temp;
  // Only the kernel can tell of a holder that hides its open files.
  if (const auto lacking = caldermoss::test_support::lacks_local_leases(temp.path());
      !lacking.empty())
    GTEST_SKIP() << lacking;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
  const fs::path area = temp.path() / "area";
  fs::create_directory(area);
  ASSERT_EQ(::chmod(area.c_str(), 0700), 0);
  ASSERT_EQ(::chown(area.c_str(), kUser, kUser), 0);
  for (const char* name : {".tmpHide01", ".tmpFree01"}) {
    std::ofstream(area / name) << "partial";
    ASSERT_EQ(::chmod((area / name).c_str(), 0600), 0);
    ASSERT_EQ(::chown((area / name).c_str(), kUser, kUser), 0);
  }
  const TimePoint started = a_start_from_now();

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const caldermoss::test_support::ChildOfRow holder(::fork());
  if (holder.pid() == 0) {
    const int fd = become(kUser) ? ::open((area / ".tmpHide01").c_str(), O_RDONLY) : -1;
    if (fd < 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        ::write(ready[1], "1", 1) != 1)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1) << "the holder could not open the file as its user";
  ::close(ready[0]);

  // The sweep runs as that user, who cannot list the holder's open files.
  caldermoss::test_support::ChildOfRow sweeper(::fork());
  if (sweeper.pid() == 0) {
    if (!become(kUser))
      ::_exit(100);
    const owned_files::TemporaryArea where[] = {{area, 0, {}}};
    const std::vector<owned_files::TemporaryNameTest> names = {owned_files::temporary_name};
    ::_exit(
        static_cast<int>(owned_files::remove_abandoned_temporaries(where, names, started).removed));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper.pid(), &status, 0), sweeper.pid());
  sweeper.reaped();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(fs::exists(area / ".tmpHide01"));
  EXPECT_FALSE(fs::exists(area / ".tmpFree01"));
}

namespace {

// Answers the child's fstatfs as a file system of `type` would (fails, where it is 0), until the
// process ends. It runs in the child's own address space, so it writes the answer where the call
// looks for it.
void answer_as(int listener, long type) {
  for (;;) {
    seccomp_notif call{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    seccomp_notif_resp answer{};
    answer.id = call.id;
    if (type == 0) {
      answer.error = -EIO;
    } else {
      struct statfs fs {};
      fs.f_type = type;
      fs.f_bsize = 4096;
      fs.f_namelen = 255;
      std::memcpy(reinterpret_cast<void*>(call.data.args[1]), &fs, sizeof fs);
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
}

// A filter for this thread and what it starts: fstatfs goes to a listener, and every write lease
// is refused with EAGAIN, as an SMB mount refuses one for any file its server granted it no
// caching for. The listener, or -1 where no filter may be set.
int see_another_file_system() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstatfs, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLEASE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_WRLCK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  return static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

}  // namespace

// A refused lease means "someone here has it open" only where leases are this kernel's own: on
// a share, or where the type cannot be read, the sweep goes by /proc, so a file nobody holds
// goes and one another process holds stays. On a local disk or FUSE the refusal still keeps both.
TEST(AbandonedTemporaries, ALeaseRefusedByAShareIsNotTakenForAHolder) {
  namespace fs = std::filesystem;
  struct Row {
    const char* what;
    long type;
    bool free_one_removed;
  };
  const Row rows[] = {
      {"an SMB share", 0xFE534D42, true},
      {"a CIFS share", 0xFF534D42, true},
      {"an NFS mount", 0x6969, true},
      {"a FUSE file system, whose leases this kernel keeps", 0x65735546, false},
      {"a file system whose type cannot be read", 0, true},
      {"a local ext4 disk", 0xEF53, false},
  };
  const caldermoss::test_support::TempDir temp;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path area = temp / ("area" + std::to_string(++n));
    fs::create_directory(area);
    fs::permissions(area, fs::perms::owner_all);
    for (const char* name : {".tmpFree01", ".tmpHeld01"}) {
      std::ofstream(area / name) << "partial";
      fs::permissions(area / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    const caldermoss::test_support::OtherProcessLock holder(area / ".tmpHeld01");
    const TimePoint started = a_start_from_now();

    caldermoss::test_support::ChildOfRow sweeper(::fork());
    if (sweeper.pid() == 0) {
      const int listener = see_another_file_system();
      if (listener < 0)
        ::_exit(100);
      std::thread(answer_as, listener, row.type).detach();
      const owned_files::TemporaryArea where[] = {{area, 0, {}}};
      const std::vector<owned_files::TemporaryNameTest> names = {owned_files::temporary_name};
      ::_exit(static_cast<int>(
          owned_files::remove_abandoned_temporaries(where, names, started).removed));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sweeper.pid(), &status, 0), sweeper.pid());
    sweeper.reaped();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 100)
      GTEST_SKIP() << "needs a system call filter of its own with a listener (" << row.what << ")";
    EXPECT_EQ(WEXITSTATUS(status), row.free_one_removed ? 1 : 0);
    EXPECT_EQ(fs::exists(area / ".tmpFree01"), !row.free_one_removed);
    EXPECT_TRUE(fs::exists(area / ".tmpHeld01"));
  }
}
