/*
 * Creates, writes, renames and removes entries inside directories that are held open, naming each
 * entry by a single checked component relative to a directory handle instead of by a full path.
 * Operations work on a short-lived duplicate of that handle, which closes itself on every return.
 * Most changes end by syncing the directory they touched; create_file and rename_no_replace do
 * not, so write_new and rename_exclusive add that step for them. Failures come back as SourceFault
 * values, and steps already done are not undone.
 */
#include "project_imports/source_fs/source_owned_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "owned_files/owned_files.hpp"
#include "project_imports/source_fs/source_path.hpp"

namespace caldermoss::project_imports::source_fs::owned_directory {
namespace {

// The duplicate belongs to the returned UniqueFd, so closing it leaves dir's own descriptor open.
// It is also closed on exec, so child programs do not inherit it.
std::expected<UniqueFd, SourceFault> dup_of(const SourceDirectory& dir) {
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(faults::access_denied());
  return UniqueFd(fd);
}

}  // namespace

// Compares what the entry is, not its state: a file whose size or mode has changed still matches.
// The directory test catches a number reused for another kind of entry.
bool same_inode(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.is_directory() == b.is_directory() &&
         a.windows_file_id == b.windows_file_id;
}

// Makes added, renamed or removed names durable; syncing a file alone does not promise that its
// directory entry survives a crash.
std::expected<void, SourceFault> sync(const SourceDirectory& dir) {
  auto dup = dup_of(dir);
  if (!dup)
    return std::unexpected(dup.error());
  if (!owned_files::full_sync(dup->get()))
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

// Walks to the directory that will hold the last component, creating missing ones on the way. For
// "a/b/c.txt" it opens or creates "a", then "b", and returns b's handle with "c.txt"; for "c.txt"
// it returns a duplicate of root. The last component is neither examined nor created. If a later
// step fails, directories created earlier remain.
std::expected<std::pair<SourceDirectory, std::string>, SourceFault> parent_for(
    const SourceDirectory& root, std::string_view relative) {
  // Must come before the walk: it rules out empty, "." and ".." segments, so no piece below can
  // climb out of root.
  if (auto portable = faults::portable(relative); !portable) {
    return std::unexpected(portable.error());
  }
  auto dup = dup_of(root);
  if (!dup)
    return std::unexpected(dup.error());
  auto current = SourceDirectory::from_handle(std::move(*dup), root.path());
  if (!current)
    return std::unexpected(current.error());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos)
      break;
    const std::string_view piece = relative.substr(start, slash - start);
    auto examined = current->metadata(piece);
    if (!examined)
      return std::unexpected(examined.error());
    // A missing piece is created, a directory is entered, and anything else in the way stops the
    // walk.
    std::expected<SourceDirectory, SourceFault> next =
        !*examined                    ? create_directory(*current, piece)
        : (*examined)->is_directory() ? current->directory(piece)
                                      : std::unexpected(faults::unsafe_path());
    if (!next)
      return std::unexpected(next.error());
    *current = std::move(*next);
    start = slash + 1;
  }
  return std::pair<SourceDirectory, std::string>(std::move(*current),
                                                 std::string(relative.substr(start)));
}

// O_EXCL makes an existing name a failure, so this never opens or truncates an earlier file. The
// mode gives access to the owner alone, and the umask can only narrow it. Nothing is synced here.
std::expected<UniqueFd, SourceFault> create_file(const SourceDirectory& dir, std::string_view name,
                                                 bool executable) {
  auto checked = component(name);
  if (!checked)
    return std::unexpected(checked.error());
  auto dup = dup_of(dir);
  if (!dup)
    return std::unexpected(dup.error());
  UniqueFd fd(::openat(dup->get(), checked->c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       executable ? 0700 : 0600));
  if (!fd)
    return std::unexpected(faults::unsafe_path());
  return fd;
}

// Syncs the file before its directory, so the name is not made durable ahead of the bytes. A
// failure after creation leaves the name in place, and a second call with it then stops in
// create_file.
std::expected<void, SourceFault> write_new(const SourceDirectory& dir, std::string_view name,
                                           std::string_view bytes) {
  auto fd = create_file(dir, name, false);
  if (!fd)
    return std::unexpected(fd.error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
    // offset 4 with 6 left. An interrupted call is repeated with done unchanged.
    const ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(faults::access_denied());
    }
    done += static_cast<std::size_t>(n);
  }
  if (!owned_files::full_sync(fd->get()))
    return std::unexpected(faults::access_denied());
  return sync(dir);
}

std::expected<SourceDirectory, SourceFault> create_directory(const SourceDirectory& parent,
                                                             std::string_view name) {
  auto checked = component(name);
  if (!checked)
    return std::unexpected(checked.error());
  {
    auto dup = dup_of(parent);
    if (!dup)
      return std::unexpected(dup.error());
    // An existing name fails here too, so success means this call made the directory.
    if (::mkdirat(dup->get(), checked->c_str(), 0700) != 0) {
      return std::unexpected(faults::unsafe_path());
    }
  }
  auto made = parent.directory(*checked);
  if (!made)
    return std::unexpected(made.error());
  // The umask may have removed owner bits: 0277 would leave 0500, which is refused, while the
  // common 0022 leaves 0700 intact. The mask ignores bits above the permissions, so an inherited
  // set-group-ID bit (02700) passes.
  if ((made->identity().mode & 0777u) != 0700u)
    return std::unexpected(faults::unsafe_path());
  if (auto ok = sync(parent); !ok)
    return std::unexpected(ok.error());
  return made;
}

std::expected<void, SourceFault> symlink(const SourceDirectory& dir, std::string_view name,
                                         std::string_view target) {
  auto checked = component(name);
  if (!checked)
    return std::unexpected(checked.error());
  // symlinkat reads up to the first NUL, so a target of "a", NUL, "b" would otherwise silently
  // become a link to "a".
  if (target.find('\0') != std::string_view::npos)
    return std::unexpected(faults::unsafe_path());
  const std::string link_target(target);
  auto dup = dup_of(dir);
  if (!dup)
    return std::unexpected(dup.error());
  if (::symlinkat(link_target.c_str(), dup->get(), checked->c_str()) != 0) {
    return std::unexpected(faults::unsafe_path());
  }
  return sync(dir);
}

std::expected<void, SourceFault> unlink(const SourceDirectory& dir, std::string_view name,
                                        bool is_directory) {
  auto checked = component(name);
  if (!checked)
    return std::unexpected(checked.error());
  auto dup = dup_of(dir);
  if (!dup)
    return std::unexpected(dup.error());
  // AT_REMOVEDIR removes only an empty directory, which is why remove_contents empties a child
  // first. Without it the name itself goes, so removing a symlink leaves its target alone.
  if (::unlinkat(dup->get(), checked->c_str(), is_directory ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(faults::access_denied());
  }
  return sync(dir);
}

// Empties dir but keeps dir itself. A depth equal to the limit is still handled; one more is
// refused. The entry limit is applied to each directory's listing, not to the tree as a whole.
// After a failure or cancellation, entries already removed stay removed.
std::expected<void, SourceFault> remove_contents(const SourceDirectory& dir,
                                                 const InspectionControl& control,
                                                 std::uint64_t depth) {
  if (depth > faults::depth_limit(control))
    return std::unexpected(faults::limit_exceeded());
  auto names = dir.names(faults::entry_limit(control), control);
  if (!names)
    return std::unexpected(names.error());
  for (const auto& name : *names) {
    // Asked before every entry, so a large directory can be stopped midway. Cancellation comes
    // before the deadline and is the fault reported when both apply.
    if (faults::own_cancelled(control) || faults::outer_cancelled(control)) {
      return std::unexpected(faults::cancelled());
    }
    if (auto late = faults::deadline_passed(control))
      return std::unexpected(*late);
    auto examined = dir.metadata(name);
    if (!examined)
      return std::unexpected(examined.error());
    // The name was in the listing a moment ago, so its absence means something else is changing
    // the directory.
    if (!*examined)
      return std::unexpected(faults::source_changed());
    if (!(*examined)->is_directory()) {
      if (auto ok = unlink(dir, name, false); !ok)
        return std::unexpected(ok.error());
      continue;
    }
    auto child = dir.directory(name);
    if (!child)
      return std::unexpected(child.error());
    if (auto ok = remove_contents(*child, control, depth + 1); !ok) {
      return std::unexpected(ok.error());
    }
    // The name must still be the directory we emptied, not something swapped in meanwhile.
    auto again = dir.metadata(name);
    if (!again)
      return std::unexpected(again.error());
    if (!*again || !same_inode(**again, child->identity())) {
      return std::unexpected(faults::source_changed());
    }
    if (auto ok = unlink(dir, name, true); !ok)
      return std::unexpected(ok.error());
  }
  return sync(dir);
}

// An occupied target or a move across devices is returned as an outcome, not a fault, so the
// caller can choose what to do next. When expected is given, the source must still be that same
// entry. Neither directory is synced here.
std::expected<RenameOutcome, SourceFault> rename_no_replace(
    const SourceDirectory& from, std::string_view from_name, const SourceDirectory& to,
    std::string_view to_name, const std::optional<FileIdentity>& expected) {
  auto source = component(from_name);
  if (!source)
    return std::unexpected(source.error());
  auto target = component(to_name);
  if (!target)
    return std::unexpected(target.error());
  auto from_dup = dup_of(from);
  if (!from_dup)
    return std::unexpected(from_dup.error());
  auto to_dup = dup_of(to);
  if (!to_dup)
    return std::unexpected(to_dup.error());
  if (expected) {
    auto examined = from.metadata(*source);
    if (!examined)
      return std::unexpected(examined.error());
    if (!*examined || !same_inode(**examined, *expected)) {
      return std::unexpected(faults::source_changed());
    }
  }
  auto moved = owned_files::rename_no_replace(from_dup->get(), *source, to_dup->get(), *target);
  if (!moved)
    return std::unexpected(faults::unsafe_path());
  switch (*moved) {
    case owned_files::RenameOutcome::moved:
      return RenameOutcome::Moved;
    case owned_files::RenameOutcome::exists:
      return RenameOutcome::Exists;
    case owned_files::RenameOutcome::cross_device:
      return RenameOutcome::CrossDevice;
  }
  return std::unexpected(faults::unsafe_path());
}

// Treats every outcome except Moved as a fault. A rename changes two directories, so both are
// synced; if a sync fails, the entry has already moved, and the fault does not mean it is still at
// its old name.
std::expected<void, SourceFault> rename_exclusive(const SourceDirectory& from,
                                                  std::string_view from_name,
                                                  const SourceDirectory& to,
                                                  std::string_view to_name) {
  auto moved = rename_no_replace(from, from_name, to, to_name);
  if (!moved)
    return std::unexpected(moved.error());
  if (*moved != RenameOutcome::Moved)
    return std::unexpected(faults::unsafe_path());
  if (auto ok = sync(from); !ok)
    return std::unexpected(ok.error());
  return sync(to);
}

}  // namespace caldermoss::project_imports::source_fs::owned_directory
