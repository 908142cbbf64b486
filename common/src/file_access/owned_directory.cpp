/*
 * Creates, renames and removes entries through duplicates of a held directory's handle, putting
 * each name through `component` before it reaches a system call. `parent_for` walks down to the
 * place for a new entry and makes missing folders with `create_directory`; removal recurses
 * between `remove_tree_at` and `remove_contents`, emptying a directory before unlinking it. Most
 * changes end in `sync` of the directory they touched, but `create_file` and `rename_no_replace`
 * leave that flush to their caller.
 */
#include "file_access/owned_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_access/path.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"

namespace caldermoss::file_access::owned_directory {
// Looser than `same_directory`: of the mode only directory or not is compared, so a chmod from
// 0700 to 0755 keeps the object the same.
bool same_inode(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.is_directory() == b.is_directory() &&
         a.windows_file_id == b.windows_file_id;
}

std::expected<void, Fault> sync(const SourceDirectory& dir) {
  CALDERMOSS_TRY(dup, dir.handle());
  // Callers flush after their change, so when this fails the entry may already have been made,
  // moved or removed; only its survival of a crash is unconfirmed.
  if (!owned_files::full_sync(dup.get()))
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

std::expected<std::pair<SourceDirectory, std::string>, Fault> parent_for(
    const SourceDirectory& root, std::string_view relative) {
  CALDERMOSS_CHECK(faults::portable(relative));
  CALDERMOSS_TRY(dup, root.handle());
  // Starts from a duplicate, so `current` can be replaced at each step while `root` stays as it
  // is. Root's own way of recognition is passed on because the default also compares size and
  // times, which making a folder here changes.
  CALDERMOSS_TRY(current,
                 SourceDirectory::from_handle(std::move(dup), root.path(), root.recognises()));
  std::size_t start = 0;
  for (;;) {
    // For "a/b/c.txt" the slashes at 1 and 3 yield the folders "a" and "b"; `start` ends at 4 and
    // "c.txt" is returned without being examined. A name with no slash leaves the loop at once,
    // with the duplicate of root as its parent.
    const std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos)
      break;
    const std::string_view segment = relative.substr(start, slash - start);
    CALDERMOSS_TRY(examined, current.metadata(segment));
    // `metadata` describes a link as the link, so a link to a directory is refused here just like
    // a plain file.
    std::expected<SourceDirectory, Fault> next = !examined ? create_directory(current, segment)
                                                 : examined->is_directory()
                                                     ? current.directory(segment)
                                                     : std::unexpected(faults::unsafe_path());
    CALDERMOSS_TRY_ASSIGN(current, std::move(next));
    start = slash + 1;
  }
  return std::pair<SourceDirectory, std::string>(std::move(current),
                                                 std::string(relative.substr(start)));
}

std::expected<UniqueFd, Fault> create_file(const SourceDirectory& dir, std::string_view name,
                                           bool executable) {
  CALDERMOSS_TRY(checked, component(name));
  CALDERMOSS_TRY(dup, dir.handle());
  // O_EXCL makes an existing name fail, even a dangling link, so the descriptor always belongs to
  // a file made by this call. The umask can only take bits away from the mode asked for.
  UniqueFd fd(::openat(dup.get(), checked.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       executable ? 0700 : 0600));
  if (!fd)
    return std::unexpected(faults::unsafe_path());
  return fd;
}

std::expected<void, Fault> write_new(const SourceDirectory& dir, std::string_view name,
                                     std::string_view bytes) {
  CALDERMOSS_TRY(fd, create_file(dir, name, false));
  // The bytes are flushed before the directory, so that a name that lasts has its content behind
  // it. A failure from here on leaves the file in place, and since `create_file` refuses an
  // existing name, a retry must unlink it first.
  if (!owned_files::write_all(fd.get(), bytes))
    return std::unexpected(faults::access_denied());
  if (!owned_files::full_sync(fd.get()))
    return std::unexpected(faults::access_denied());
  return sync(dir);
}

std::expected<SourceDirectory, Fault> create_directory(const SourceDirectory& parent,
                                                       std::string_view name) {
  CALDERMOSS_TRY(checked, component(name));
  {
    CALDERMOSS_TRY(dup, parent.handle());
    if (::mkdirat(dup.get(), checked.c_str(), 0700) != 0)
      return std::unexpected(faults::unsafe_path());
  }
  CALDERMOSS_TRY(made, parent.directory(checked));
  // mkdirat applies the umask, so 0700 may not be what came out: a umask of 0277 gives 0500, which
  // is refused. The mask leaves out the higher bits, so a set-group-ID bit inherited from the
  // parent (02700) still passes.
  if ((made.identity().mode & 0777u) != 0700u)
    return std::unexpected(faults::unsafe_path());
  CALDERMOSS_CHECK(sync(parent));
  return made;
}

std::expected<void, Fault> symlink(const SourceDirectory& dir, std::string_view name,
                                   std::string_view target) {
  CALDERMOSS_TRY(checked, component(name));
  // The system call reads the target up to its first NUL, so "a", NUL, "b" would silently become a
  // link to "a".
  if (target.find('\0') != std::string_view::npos)
    return std::unexpected(faults::unsafe_path());
  const std::string link_target(target);
  CALDERMOSS_TRY(dup, dir.handle());
  if (::symlinkat(link_target.c_str(), dup.get(), checked.c_str()) != 0) {
    return std::unexpected(faults::unsafe_path());
  }
  return sync(dir);
}

std::expected<void, Fault> unlink(const SourceDirectory& dir, std::string_view name,
                                  bool is_directory) {
  CALDERMOSS_TRY(checked, component(name));
  CALDERMOSS_TRY(dup, dir.handle());
  // With AT_REMOVEDIR only an empty directory can go, which is why `remove_contents` has to run
  // first. Without it a link is removed itself and its target is untouched.
  if (::unlinkat(dup.get(), checked.c_str(), is_directory ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(faults::access_denied());
  }
  return sync(dir);
}

namespace {

std::expected<void, Fault> remove_tree_at(const SourceDirectory& dir, std::string_view name,
                                          const WalkControl& control, std::uint64_t depth) {
  CALDERMOSS_TRY(child, dir.directory(name));
  CALDERMOSS_CHECK(remove_contents(child, control, depth));
  // The name must still be the directory we emptied, not something swapped in meanwhile.
  CALDERMOSS_TRY(again, dir.metadata(name));
  // Compared by `same_inode` because emptying the directory has changed its size and times since
  // `child` was opened; full equality would fail after any removal inside it.
  if (!again || !same_inode(*again, child.identity()))
    return std::unexpected(faults::source_changed());
  return unlink(dir, name, true);
}

}  // namespace

std::expected<void, Fault> remove_contents(const SourceDirectory& dir, const WalkControl& control,
                                           std::uint64_t depth) {
  // The starting directory is at depth 0, so with a maximum of 2 the levels 0, 1 and 2 are emptied
  // and a directory at level 3 ends the walk. What was removed before that stays removed.
  if (depth > control.max_depth())
    return std::unexpected(faults::limit_exceeded());
  // The entry limit is handed to each directory's listing afresh, not counted down over the whole
  // tree.
  CALDERMOSS_TRY(names, dir.names(control.max_entries(), control));
  for (const auto& name : names) {
    CALDERMOSS_CHECK(control.check());
    CALDERMOSS_TRY(examined, dir.metadata(name));
    // A name that was listed a moment ago and is now gone means that someone else is changing the
    // directory, so the walk stops.
    if (!examined)
      return std::unexpected(faults::source_changed());
    if (!examined->is_directory()) {
      CALDERMOSS_CHECK(unlink(dir, name, false));
      continue;
    }
    CALDERMOSS_CHECK(remove_tree_at(dir, name, control, depth + 1));
  }
  return sync(dir);
}

std::expected<void, Fault> remove_tree(const SourceDirectory& dir, std::string_view name,
                                       const WalkControl& control) {
  return remove_tree_at(dir, name, control, 0);
}

std::expected<RenameOutcome, Fault> rename_no_replace(const SourceDirectory& from,
                                                      std::string_view from_name,
                                                      const SourceDirectory& to,
                                                      std::string_view to_name,
                                                      const std::optional<FileIdentity>& expected) {
  CALDERMOSS_TRY(source, component(from_name));
  CALDERMOSS_TRY(target, component(to_name));
  CALDERMOSS_TRY(from_dup, from.handle());
  CALDERMOSS_TRY(to_dup, to.handle());
  // The optional check ties the name to an object the caller examined earlier; it ignores size,
  // times and permissions, so a directory filled since then still matches.
  if (expected) {
    CALDERMOSS_TRY(examined, from.metadata(source));
    if (!examined || !same_inode(*examined, *expected))
      return std::unexpected(faults::source_changed());
  }
  auto moved = owned_files::rename_no_replace(from_dup.get(), source, to_dup.get(), target);
  if (!moved)
    return std::unexpected(faults::unsafe_path());
  // An occupied target and a different device are answers, not faults, so the caller can choose
  // another name or another way to move. Nothing has been flushed at this point.
  switch (*moved) {
    case owned_files::RenameOutcome::moved:
      return RenameOutcome::Moved;
    case owned_files::RenameOutcome::exists:
      return RenameOutcome::Exists;
    case owned_files::RenameOutcome::cross_device:
      return RenameOutcome::CrossDevice;
  }
  // Reached only if the value is none of the three cases above.
  return std::unexpected(faults::unsafe_path());
}

std::expected<void, Fault> rename_exclusive(const SourceDirectory& from, std::string_view from_name,
                                            const SourceDirectory& to, std::string_view to_name) {
  CALDERMOSS_TRY(moved, rename_no_replace(from, from_name, to, to_name));
  // Here any outcome but a move is a fault, and the caller cannot tell an occupied target from
  // another device.
  if (moved != RenameOutcome::Moved)
    return std::unexpected(faults::unsafe_path());
  // The old name disappears from one directory and the new one appears in the other, so both need
  // the flush. A fault from either arrives after the move and does not undo it.
  CALDERMOSS_CHECK(sync(from));
  return sync(to);
}

}  // namespace caldermoss::file_access::owned_directory
