// Temporary files whose writer ended before publishing them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "owned_files/owned_files.hpp"

namespace caldermoss::owned_files {
namespace {

using unique_fd::UniqueFd;
using FileId = std::pair<dev_t, ino_t>;

// Entries looked at over all areas: a tree far larger than ours is not walked to its end.
constexpr std::size_t kEntryBudget = 100000;

struct Candidate {
  std::shared_ptr<const UniqueFd> directory;
  std::string name;
  FileId id;
};

bool unshared_directory_of_ours(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool temporary_file_of_ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & 07177) == 0;
}

// The names in a directory, read through a duplicate so that `directory` stays usable.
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

class Walk {
 public:
  explicit Walk(std::span<const TemporaryNameTest> names) : names_(names) {}

  void area(const TemporaryArea& area) {
    auto root = std::make_shared<const UniqueFd>(
        ::open(area.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
          found_.push_back({dir, name, {st.st_dev, st.st_ino}});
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

// Which of `wanted` some process has open, as far as /proc shows this user's processes; nothing
// when /proc cannot be read, as then no file can be shown to be free.
std::optional<std::set<FileId>> held_open(const std::set<FileId>& wanted) {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc)
    return std::nullopt;
  std::set<FileId> held;
  for (const std::string& pid : names_in(proc.get())) {
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const UniqueFd fds(
        ::openat(proc.get(), (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds)
      continue;  // ended, or another user's
    for (const std::string& fd : names_in(fds.get())) {
      struct stat st {};
      if (::fstatat(fds.get(), fd.c_str(), &st, 0) == 0 && wanted.contains({st.st_dev, st.st_ino}))
        held.insert({st.st_dev, st.st_ino});
    }
  }
  return held;
}

}  // namespace

std::size_t remove_abandoned_temporaries(std::span<const TemporaryArea> areas,
                                         std::span<const TemporaryNameTest> names) {
  Walk walk(names);
  for (const TemporaryArea& area : areas)
    walk.area(area);
  std::vector<Candidate> candidates = walk.take();
  if (candidates.empty())
    return 0;
  std::set<FileId> wanted;
  for (const Candidate& candidate : candidates)
    wanted.insert(candidate.id);
  const auto held = held_open(wanted);
  if (!held)
    return 0;
  std::size_t removed = 0;
  for (const Candidate& candidate : candidates) {
    if (held->contains(candidate.id))
      continue;
    // Still the file examined: a writer that published it left its name free for another.
    struct stat st {};
    if (::fstatat(candidate.directory->get(), candidate.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        FileId{st.st_dev, st.st_ino} != candidate.id || !temporary_file_of_ours(st))
      continue;
    if (::unlinkat(candidate.directory->get(), candidate.name.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace caldermoss::owned_files
