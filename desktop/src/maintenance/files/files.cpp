/*
 * Examines, creates and removes entries by pairing path lookups with calls relative to an open
 * folder. A removal records the entry's device, inode and type, reaches it again through its
 * parent's handle and compares that identity before a directory is emptied and again before it is
 * unlinked. Paths in the held data folder go through data_folder, others straight to the system.
 * Lookups report errno, which the functions returning text turn into either the unexpected-entry
 * or the cleanup text.
 */
#include "maintenance/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "text/text.hpp"
#include "unicode/unicode.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance::files {
namespace {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

std::unexpected<std::string> unexpected_entry() {
  return std::unexpected(std::string(texts::kUnexpectedEntry));
}
std::unexpected<std::string> cleanup_failed() {
  return std::unexpected(std::string(texts::kCleanup));
}

// Keeps three outcomes apart: metadata, nullopt for ENOENT, and errno for the rest. Callers must
// test the expected first and the optional inside it second.
std::expected<std::optional<Metadata>, int> examine_at(int dirfd, const char* name) {
  Metadata st{};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return st;
  if (errno == ENOENT)
    return std::nullopt;
  return std::unexpected(errno);
}

// An inode number is unique only within its device, so both are compared. The type bits catch a
// number reused for another kind of entry; permissions, size and times may change without making
// it a different object.
bool same_object(const Metadata& a, const Metadata& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// O_NOFOLLOW refuses a link in the last component. Callers read ELOOP and ENOTDIR as an entry that
// is not the directory they examined, and other errors as a failed cleanup.
UniqueFd open_directory_at(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open directory, read through a duplicate so the caller's handle stays usable.
std::expected<std::vector<std::string>, std::string> list(int dirfd) {
  // closedir also closes the descriptor it was given, hence the duplicate. Both descriptors share
  // one read offset, so the stream is rewound to list from the start even if the directory was
  // read before.
  const int copy = ::dup(dirfd);
  if (copy < 0)
    return cleanup_failed();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return cleanup_failed();
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0)
        return cleanup_failed();
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
}

// Empties the directory open at `dirfd`. Every child directory is opened relative to its parent
// without following a link and must be the entry just examined and on the tree's device; depth is
// bounded only by the descriptors a process may hold.
std::expected<void, std::string> remove_contents(int dirfd, dev_t device) {
  // The names are collected before anything is deleted, so the removals cannot disturb a directory
  // read in progress. The first failure ends the walk, and what was removed by then stays removed.
  auto names = list(dirfd);
  if (!names)
    return std::unexpected(std::move(names).error());
  for (const std::string& name : *names) {
    auto found = examine_at(dirfd, name.c_str());
    if (!found)
      return cleanup_failed();
    if (!*found)
      continue;  // gone already; what matters is that it is gone
    const Metadata& entry = **found;
    // Links, sockets and other non-directories inside the tree are unlinked here, although
    // `remove` refuses them as the starting path.
    if (!S_ISDIR(entry.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        return cleanup_failed();
      continue;
    }
    // Examining a mount point reports the mounted file system's device, so a mount shows up here
    // before it is opened.
    if (entry.st_dev != device)
      return unexpected_entry();
    UniqueFd child = open_directory_at(dirfd, name.c_str());
    if (!child)
      return errno == ELOOP || errno == ENOTDIR ? unexpected_entry() : cleanup_failed();
    // The name may have been replaced between the examination and the open. The handle decides
    // what gets emptied, so its own identity is checked.
    Metadata opened{};
    if (::fstat(child.get(), &opened) != 0)
      return cleanup_failed();
    if (!same_object(opened, entry) || opened.st_dev != device)
      return unexpected_entry();
    if (auto emptied = remove_contents(child.get(), device); !emptied)
      return emptied;
    child.reset();
    // The name must still be the directory just emptied before it goes.
    auto again = examine_at(dirfd, name.c_str());
    if (!again)
      return cleanup_failed();
    if (!*again)
      continue;
    if (!same_object(**again, entry))
      return unexpected_entry();
    // An entry added since the listing makes this fail because the directory is not empty, which
    // ends in the cleanup text instead of deleting the newcomer.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return cleanup_failed();
  }
  return {};
}

// Removes the entry that `found` describes; `found` must come from examining the same `path` just
// before. An entry that has vanished in the meantime counts as removed.
std::expected<void, std::string> remove_found(const fs::path& path, const Metadata& found) {
  const fs::path leaf = path.filename();
  // A trailing separator gives an empty leaf, so `data/history/` is refused while `data/history`
  // is accepted. The dot names are refused because they do not name an entry of their own in the
  // parent.
  if (leaf.empty() || leaf == "." || leaf == "..")
    return unexpected_entry();
  auto opened_parent = open_folder(path.parent_path());
  if (!opened_parent)
    return cleanup_failed();
  const UniqueFd parent_fd = std::move(*opened_parent);
  const char* name = leaf.c_str();

  // The entry reached through the parent's handle must be the one examined by path.
  auto at = examine_at(parent_fd.get(), name);
  if (!at)
    return cleanup_failed();
  if (!*at)
    return {};
  if (!same_object(**at, found))
    return unexpected_entry();

  if (!S_ISDIR(found.st_mode)) {
    if (::unlinkat(parent_fd.get(), name, 0) != 0 && errno != ENOENT)
      return cleanup_failed();
    return {};
  }

  UniqueFd root = open_directory_at(parent_fd.get(), name);
  if (!root)
    return errno == ELOOP || errno == ENOTDIR ? unexpected_entry() : cleanup_failed();
  Metadata opened{};
  Metadata parent_st{};
  if (::fstat(root.get(), &opened) != 0 || ::fstat(parent_fd.get(), &parent_st) != 0)
    return cleanup_failed();
  // A volume mounted on the root itself would lose its contents before the root refused to go.
  if (!same_object(opened, found) || opened.st_dev != parent_st.st_dev)
    return unexpected_entry();
  if (auto emptied = remove_contents(root.get(), opened.st_dev); !emptied)
    return emptied;
  root.reset();

  auto again = examine_at(parent_fd.get(), name);
  if (!again)
    return cleanup_failed();
  if (!*again)
    return {};
  if (!same_object(**again, found))
    return unexpected_entry();
  if (::unlinkat(parent_fd.get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return cleanup_failed();
  return {};
}

// Whole components of `inner` begin with those of `outer`; a trailing separator adds nothing.
bool starts_with(const fs::path& inner, const fs::path& outer) {
  // With outer `/a/b`, inner `/a/b/c` matches, but `/a/bc` does not, because `bc` and `b` are
  // compared as whole components. An outer of `/a/b/` ends in an empty component, which is
  // skipped.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty())
      continue;
    while (i != inner.end() && i->empty())
      ++i;
    if (i == inner.end() || *i != *o)
      return false;
    ++i;
  }
  return true;
}

// Both sides of a comparison must be folded the same way. Where the file system tells case apart,
// `/Work` and `/work` still count as overlapping, which makes `protect` refuse more rather than
// less.
fs::path folded(const fs::path& path) {
  return fs::path(unicode::full_lower(text::lossy_utf8(path.native())));
}

}  // namespace

std::expected<UniqueFd, int> open_folder(const fs::path& path) {
  // In the held data folder an entry of a folder moved aside is found there, never in a folder
  // now at its path.
  if (data_folder::below(path))
    return data_folder::open_folder(path);
  // The parent of a bare file name is the empty path, which open would reject, so it stands for
  // the current directory.
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(errno);
  return fd;
}

std::expected<std::optional<Metadata>, int> examine(const fs::path& path) {
  if (data_folder::below(path)) {
    auto entry = data_folder::open_entry(path);
    if (!entry) {
      // ENOENT here counts as absence, just as lstat below reports ENOENT when a parent folder is
      // missing.
      if (entry.error() == ENOENT)
        return std::nullopt;
      return std::unexpected(entry.error());
    }
    return examine_at(entry->folder.get(), entry->name.c_str());
  }
  Metadata st{};
  if (::lstat(path.c_str(), &st) == 0)
    return st;
  if (errno == ENOENT)
    return std::nullopt;
  return std::unexpected(errno);
}

std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  auto folder = open_folder(path.parent_path());
  if (!folder || !owned_files::valid_name(name))
    return cleanup_failed();
  // Opening the file is not enough: unless `made` comes back true, the chain stops before a byte
  // is written. The file is flushed before its folder, so the name is made durable only after the
  // contents.
  bool made = false;
  auto file = owned_files::open_private_file(folder->get(), name, true, &made);
  if (!file || !made || !owned_files::write_all(file->get(), bytes) ||
      !owned_files::full_sync(file->get()) || !owned_files::sync_directory(folder->get()))
    return cleanup_failed();
  return {};
}

std::expected<void, std::string> remove(const fs::path& path) {
  auto found = examine(path);
  if (!found)
    return cleanup_failed();
  if (!*found)
    return {};
  const Metadata& st = **found;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return unexpected_entry();
  if (auto removed = remove_found(path, st); !removed)
    return removed;

  // Success is decided by a fresh look at the path, not by the removal's own result. A link found
  // there now is unexpected; anything else still present is a failed cleanup.
  auto after = examine(path);
  if (!after)
    return cleanup_failed();
  if (!*after)
    return {};
  if (S_ISLNK((*after)->st_mode))
    return unexpected_entry();
  return cleanup_failed();
}

std::expected<std::optional<Metadata>, std::string> regular(const fs::path& path) {
  auto found = examine(path);
  if (!found)
    return cleanup_failed();
  if (*found && (!S_ISREG((*found)->st_mode) || (*found)->st_nlink != 1))
    return unexpected_entry();
  return *found;
}

std::expected<std::optional<Metadata>, std::string> metadata(const fs::path& path) {
  auto found = examine(path);
  if (!found)
    return cleanup_failed();
  if (*found && S_ISLNK((*found)->st_mode))
    return unexpected_entry();
  return *found;
}

std::expected<bool, std::string> directory(const fs::path& path) {
  auto found = examine(path);
  if (!found)
    return cleanup_failed();
  if (!*found)
    return false;
  if (!S_ISDIR((*found)->st_mode))
    return unexpected_entry();
  return true;
}

// For `/d/ws` and `/d`, the first test succeeds. With the arguments swapped, only the second one
// does, so the answer is true only without `one_way`.
bool overlaps(const fs::path& a, const fs::path& b, bool one_way) {
  const fs::path la = folded(a);
  const fs::path lb = folded(b);
  return starts_with(la, lb) || (!one_way && starts_with(lb, la));
}

std::expected<void, std::string> protect(const fs::path& path, std::span<const fs::path> targets,
                                         bool one_way) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    // canonical needs an existing path. Absence leads to the comparison as written; any other
    // failure, such as a link loop or a denied folder, refuses.
    if (ec != std::errc::no_such_file_or_directory)
      return unexpected_entry();
    for (const fs::path& target : targets)
      if (overlaps(path, target, one_way))
        return unexpected_entry();
    return {};
  }
  for (const fs::path& target : targets) {
    if (overlaps(path, target, one_way))
      return unexpected_entry();
    // Once `path` exists, every target must resolve too: one that is missing or unreadable refuses
    // the run, since its real location cannot be compared.
    const fs::path resolved_target = fs::canonical(target, ec);
    if (ec || overlaps(resolved, resolved_target, one_way))
      return unexpected_entry();
  }
  return {};
}

}  // namespace caldermoss::maintenance::files
