// Temporary files whose writer ended before publishing them.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "owned_files/owned_files.hpp"

namespace caldermoss::owned_files {
namespace {

using unique_fd::UniqueFd;
using FileId = std::pair<dev_t, ino_t>;
using TimePoint = std::chrono::system_clock::time_point;

// Entries looked at over all areas: a tree far larger than ours is not walked to its end.
constexpr std::size_t kEntryBudget = 100000;

struct Candidate {
  std::shared_ptr<const UniqueFd> directory;
  std::string name;
  FileId id;
  TimePoint changed;  // the later of its change and birth times
};

TimePoint time_point(const struct timespec& t) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

TimePoint coarse_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return time_point(now);
}

// The later of the file's change time and, where the file system keeps one, its birth time: a
// file either of them places in this run is taken for this run's.
TimePoint last_changed(int directory, const char* name, const struct stat& st) {
  TimePoint changed = time_point(st.st_ctim);
  struct statx sx {};
  if (::statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_ino == st.st_ino) {
    changed = std::max(changed, time_point({static_cast<time_t>(sx.stx_btime.tv_sec),
                                            static_cast<long>(sx.stx_btime.tv_nsec)}));
  }
  return changed;
}

bool unshared_directory_of_ours(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool temporary_file_of_ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & 07177) == 0;
}

}  // namespace

std::vector<std::string> names_in(int directory) {
  std::vector<std::string> names;
  const int dup = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (dup < 0)
    return names;
  DIR* listing = ::fdopendir(dup);
  if (listing == nullptr) {
    ::close(dup);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

namespace {

class Walk {
 public:
  explicit Walk(std::span<const TemporaryNameTest> names) : names_(names) {}

  void area(const TemporaryArea& area) {
    // In the data folder this process holds: a folder at the path now is another copy's, whose
    // temporaries its own writers may still be about to publish.
    auto opened = data_folder::open_folder(area.root);
    auto root = std::make_shared<const UniqueFd>(opened ? std::move(*opened) : UniqueFd());
    struct stat st {};
    if (!*root || ::fstat(root->get(), &st) != 0 || !unshared_directory_of_ours(st))
      return;
    directory(root, st.st_dev, area.depth, area);
  }

  std::vector<Candidate> take() { return std::move(found_); }

 private:
  void directory(const std::shared_ptr<const UniqueFd>& dir, dev_t device, int depth,
                 const TemporaryArea& area) {
    for (const std::string& name : names_in(dir->get())) {
      if (budget_ == 0)
        return;
      --budget_;
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      if (S_ISREG(st.st_mode)) {
        if (temporary_file_of_ours(st) && named_temporary(name))
          found_.push_back(
              {dir, name, {st.st_dev, st.st_ino}, last_changed(dir->get(), name.c_str(), st)});
        continue;
      }
      if (depth == 0 || !S_ISDIR(st.st_mode) || st.st_dev != device ||
          std::ranges::find(area.skipped, name) != area.skipped.end())
        continue;
      auto sub = std::make_shared<const UniqueFd>(
          ::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      // The directory opened must be the one examined, not one moved into its place.
      if (!*sub || ::fstat(sub->get(), &opened) != 0 || opened.st_dev != st.st_dev ||
          opened.st_ino != st.st_ino || !unshared_directory_of_ours(opened))
        continue;
      directory(sub, device, depth - 1, area);
    }
  }

  bool named_temporary(std::string_view name) const {
    return std::ranges::any_of(names_, [&](TemporaryNameTest test) { return test(name); });
  }

  std::span<const TemporaryNameTest> names_;
  std::vector<Candidate> found_;
  std::size_t budget_ = kEntryBudget;
};

// Adds to `held` which of `wanted` the descriptors listed in `fds` (a /proc/<pid>/fd) name.
void note_held(int fds, const std::set<FileId>& wanted, std::set<FileId>& held) {
  for (const std::string& fd : names_in(fds)) {
    struct stat st {};
    if (::fstatat(fds, fd.c_str(), &st, 0) == 0 && wanted.contains({st.st_dev, st.st_ino}))
      held.insert({st.st_dev, st.st_ino});
  }
}

// This process's own entry in the /proc at `proc`, as that /proc names it; empty when it has none.
std::string own_entry(int proc) {
  std::array<char, 32> link{};
  const ssize_t n = ::readlinkat(proc, "self", link.data(), link.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
    return {};
  return {link.data(), static_cast<std::size_t>(n)};
}

// Which of `wanted` a process other than `self` has open, as far as /proc shows this user's
// processes. Counts in `read` the processes whose descriptors were listed.
std::set<FileId> held_open(int proc, std::string_view self, const std::set<FileId>& wanted,
                           std::size_t& read) {
  std::set<FileId> held;
  for (const std::string& pid : names_in(proc)) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
      continue;
    const UniqueFd fds(::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds)
      continue;  // ended, or another user's
    ++read;
    note_held(fds.get(), wanted, held);
  }
  return held;
}

// Still the file examined: a writer that published it left its name free for another.
bool still_the_candidate(const Candidate& candidate) {
  struct stat st {};
  return ::fstatat(candidate.directory->get(), candidate.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         FileId{st.st_dev, st.st_ino} == candidate.id && temporary_file_of_ours(st);
}

enum class Opened { removed, kept, undecided };

// A write lease is granted only while no other open file refers to the file, and an open
// elsewhere waits for it to be let go: held across the removal, no writer can take the file back
// in between. A file system that keeps no leases, or whose leases are not this kernel's own,
// leaves the file undecided.
Opened removed_if_unopened(const Candidate& candidate) {
  const UniqueFd fd(::openat(candidate.directory->get(), candidate.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)  // another process's lease on it means someone else has it
    return errno == EWOULDBLOCK ? Opened::kept : Opened::undecided;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || FileId{st.st_dev, st.st_ino} != candidate.id)
    return Opened::kept;  // not the file examined any more
  // A share refuses a lease for its own reasons (an SMB mount for any file its server granted it
  // no caching for): a refusal there says nothing about who has the file open.
  if (!leases_are_local(fd.get()))
    return Opened::undecided;
  // An open elsewhere while the lease is held signals its holder, SIGIO by default, which would
  // end the process; SIGURG is ignored unless a program asks for it.
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0)
    return Opened::undecided;
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0)
    return errno == EAGAIN ? Opened::kept : Opened::undecided;
  const bool removed = still_the_candidate(candidate) &&
                       ::unlinkat(candidate.directory->get(), candidate.name.c_str(), 0) == 0;
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return removed ? Opened::removed : Opened::kept;
}

}  // namespace

bool leases_are_local(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0)
    return false;
  // Disk and memory file systems whose files only this kernel opens, and FUSE, whose leases this
  // kernel keeps itself (no request of them reaches the daemon): a refusal there is a process here
  // with the file open, whoever serves it, and an opener elsewhere (an sshfs server's) is one /proc
  // cannot show either. A network share keeps leases of its own, and it or a type not known here
  // goes by /proc: trusting a refusal that means something else would keep a partial record for
  // good, while asking /proc only costs a look at the processes.
  constexpr unsigned long kZfs = 0x2fc12fc1;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfs:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // a container's root: its files are opened through this kernel
    case FUSE_SUPER_MAGIC:       // fuse and fuseblk alike
      return true;
    default:
      return false;
  }
}

TimePoint process_start() {
  static const TimePoint loaded = coarse_now();
  return loaded;
}

namespace {
// Read as the module is loaded, before any of the program's code can make a file.
[[maybe_unused]] const TimePoint g_start_read_at_load = process_start();
}  // namespace

AbandonedSweep remove_abandoned_temporaries(std::span<const TemporaryArea> areas,
                                            std::span<const TemporaryNameTest> names,
                                            TimePoint started, bool (*held_off)(),
                                            Holders holders) {
  Walk walk(names);
  for (const TemporaryArea& area : areas)
    walk.area(area);
  std::vector<Candidate> candidates = walk.take();
  // A file made since this run began may be one of its writes still in flight: it is left alone
  // without asking who holds it.
  std::erase_if(candidates, [&](const Candidate& c) { return c.changed >= started; });
  AbandonedSweep outcome;
  if (candidates.empty())
    return outcome;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::set<FileId> wanted;
  for (const Candidate& candidate : candidates)
    wanted.insert(candidate.id);
  // So is one this process holds: its own descriptors say so without reading anyone else's.
  std::string self;
  if (const UniqueFd own(proc ? ::openat(proc.get(), "self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : -1);
      own) {
    std::set<FileId> mine;
    note_held(own.get(), wanted, mine);
    std::erase_if(candidates, [&](const Candidate& c) { return mine.contains(c.id); });
    std::erase_if(wanted, [&](const FileId& id) { return mine.contains(id); });
    self = own_entry(proc.get());
  }
  // The kernel knows whether anyone else has a file open, whatever user, namespace or hidden
  // /proc entry the holder has: asked per file, it costs nothing per process on the machine.
  if (holders == Holders::kernel_first) {
    std::erase_if(candidates, [&](const Candidate& c) {
      const Opened opened = removed_if_unopened(c);
      if (opened == Opened::undecided)
        return false;
      outcome.removed += opened == Opened::removed;
      wanted.erase(c.id);
      return true;
    });
  }
  // Without a readable /proc what is left cannot be shown to be free. What holds the sweep off
  // costs a look at other processes: paid only with candidates left.
  if (candidates.empty() || !proc || (held_off && held_off()))
    return outcome;
  const std::set<FileId> held = held_open(proc.get(), self, wanted, outcome.processes_read);
  for (const Candidate& candidate : candidates) {
    if (!held.contains(candidate.id) && still_the_candidate(candidate) &&
        ::unlinkat(candidate.directory->get(), candidate.name.c_str(), 0) == 0)
      ++outcome.removed;
  }
  return outcome;
}

}  // namespace caldermoss::owned_files
