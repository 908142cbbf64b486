/*
 * Walks a folder depth first through directory handles, lists what it finds, and then checks the
 * whole list against the folder again. Walk fills the shared NativeInventory, which also serves as
 * its running count for the entry and byte limits. inspect() then adds tracked paths that were not
 * found, checks names and links, sorts, and re-verifies directories and entries. The same
 * NativeEntry::verify() serves that last pass without digests and verify_selected() with them.
 */
#include "imports/source/files/inventory/source_inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "imports/source/files/links/source_links.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/types/operation.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_inventory {
namespace {

using Kind = SourceFault::Kind;
using source_fault::SourceLimit;
using source_sensitive::SensitivityClass;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::unexpected<SourceFault> bound(SourceLimit limit, std::uint64_t max, std::uint64_t observed) {
  return std::unexpected(SourceFault::bound_exceeded(limit, max, observed));
}

std::string child_path(std::string_view parent, std::string_view name) {
  if (parent.empty())
    return std::string(name);
  std::string out(parent);
  out.push_back('/');
  out += name;
  return out;
}

// Stops at the maximum instead of wrapping, so an overflowing sum still compares as over a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The review fields every entry starts from.
std::expected<NativeEntry, SourceFault> metadata(const std::string& path, EntryKind kind,
                                                 const std::optional<FileIdentity>& identity,
                                                 const InventoryHints& hints) {
  // This reference is what verify_selected() later matches, so an entry cannot exist without one.
  auto ref = types::prepare_operation();
  if (!ref)
    return fault(Kind::DependencyUnavailable);
  NativeEntry entry;
  entry.entry_ref = std::move(*ref);
  entry.path = path;
  entry.kind = kind;
  entry.untracked = !hints.tracked.contains(path);
  entry.ignored = hints.is_ignored(path);
  entry.identity = identity;
  // Comes before the sensitivity check and overrides the kind passed in, so even a tracked path
  // missing from the folder is listed as a submodule if the hints name it as one.
  if (hints.submodules.contains(path)) {
    entry.kind = EntryKind::submodule;
    entry.submodule = ContentState::unavailable;
    entry.exclusion = Exclusion::unavailable;
    return entry;
  }
  if (source_sensitive::classify(path) == SensitivityClass::sensitive) {
    entry.sensitive = true;
    entry.exclusion = Exclusion::sensitive;
    return entry;
  }
  // Starts out selectable, and visit() may withdraw that later. A deleted path keeps it but has no
  // size, having no identity.
  entry.selectable = true;
  if (identity) {
    entry.bytes = identity->bytes;
    // Any one of the three execute bits is enough: mode 0755 leaves 0111 and counts, 0644 leaves 0
    // and does not.
    entry.executable = kind == EntryKind::file && (identity->mode & 0111) != 0;
  }
  return entry;
}

void leave_out(NativeEntry& entry, Exclusion why) {
  entry.selectable = false;
  entry.exclusion = why;
  entry.bytes.reset();
}

struct Name {
  std::string text;
  bool directory_like = false;
};

// Keeps references only, so the inventory, hints and control must outlive it; inspect() uses it as
// a temporary for a single run.
class Walk {
 public:
  Walk(NativeInventory& inventory, const InventoryHints& hints, const InspectionControl& control)
      : inv_(inventory), hints_(hints), control_(control), limits_(control.limits()) {}

  std::expected<void, SourceFault> run(const SourceDirectory& dir, const std::string& path,
                                       std::uint64_t depth) {
    CALDERMOSS_CHECK(control_.check());
    if (depth > limits_.max_depth)
      return bound(SourceLimit::Depth, limits_.max_depth, depth);
    // An ignored directory can still be entered for its environment files. It is then neither
    // counted nor recorded, so the final directory pass in inspect() does not look at it.
    if (!hints_.is_ignored_directory(path) || hints_.has_tracked_descendant(path)) {
      CALDERMOSS_CHECK(count_one_more());
      inv_.directories.push_back(InventoryDirectory{path, dir.identity()});
    }
    const bool generated =
        !inv_.flags.verification && source_sensitive::classify(path) == SensitivityClass::generated;
    // Filtering while listing keeps the contents of ignored or generated directories from using up
    // the per-directory limit.
    CALDERMOSS_TRY(names, list(dir, path, !hints_.ignored.empty() || generated, generated));
    for (const Name& name : names)
      CALDERMOSS_CHECK(visit(dir, path, name.text, depth));
    // Runs after all children have been visited, so a change to the directory during its walk can
    // still be noticed.
    return dir.revalidate();
  }

 private:
  // Entries and directories share one limit. With a maximum of 3 and 2 entries plus 1 directory
  // listed, the next one fails with 4 observed.
  std::expected<void, SourceFault> count_one_more() const {
    const std::uint64_t count = inv_.entries.size() + inv_.directories.size();
    if (count >= limits_.max_entries)
      return bound(SourceLimit::Entries, limits_.max_entries, count + 1);
    return {};
  }

  // Inside a generated directory only tracked files, and directories leading to them, survive.
  // Elsewhere an ignored name survives if it belongs to the environment import or, for a
  // directory, if something tracked lies below it.
  bool keep(const std::string& child, bool directory_like, bool generated) const {
    if (generated) {
      return hints_.tracked.contains(child) ||
             (directory_like && hints_.has_tracked_descendant(child));
    }
    if (!directory_like)
      return !hints_.is_ignored(child) || source_sensitive::environment_path(child);
    return !hints_.is_ignored_directory(child) || source_sensitive::environment_directory(child) ||
           hints_.has_tracked_descendant(child);
  }

  std::expected<std::vector<Name>, SourceFault> list(const SourceDirectory& dir,
                                                     const std::string& path, bool filtering,
                                                     bool generated) const {
    // closedir() closes the descriptor it was given, so the stream gets a duplicate and the
    // caller's handle stays open.
    const int duplicate = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
      return fault(Kind::AccessDenied);
    struct Closer {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> stream(::fdopendir(duplicate));
    // fdopendir() takes over the descriptor only on success; after a failure it must be closed
    // here.
    if (!stream) {
      ::close(duplicate);
      return fault(Kind::AccessDenied);
    }
    // The duplicate shares its position with the walk's handle.
    ::rewinddir(stream.get());
    std::vector<Name> kept;
    for (;;) {
      CALDERMOSS_CHECK(control_.check());
      // readdir() returns null both at the end and on an error, and only errno tells them apart,
      // so it is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0)
          return fault(Kind::AccessDenied);
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..")
        continue;
      // Comes before the filter, so a name that is not UTF-8 fails the inventory even where
      // ignored names would be dropped.
      if (!text::is_valid_utf8(name))
        return fault(Kind::UnsafePath);
      // Some file systems report no type. Such a name is treated as a possible directory here, and
      // visit() finds the real type from its metadata.
      const bool directory_like = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
      if (filtering && !keep(child_path(path, name), directory_like, generated))
        continue;
      if (kept.size() >= limits_.max_entries)
        return bound(SourceLimit::Entries, limits_.max_entries, kept.size() + 1);
      kept.push_back(Name{std::string(name), directory_like});
    }
    // Released first so that the stream is closed once and an error from closing is still seen.
    if (::closedir(stream.release()) != 0)
      return fault(Kind::AccessDenied);
    // readdir() promises no order; sorting makes the walk, and with it the first fault met,
    // repeatable.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Name& a, const Name& b) { return a.text < b.text; });
    return kept;
  }

  // Counts bytes read for Git worktrees and plain folders, selected or not, up to twice the total
  // limit: with a limit of 100, 200 passes and 201 fails. Other modes are held to the selected
  // bytes in visit().
  std::expected<void, SourceFault> scan(std::uint64_t amount) {
    if (!inv_.flags.git_worktree && !inv_.flags.plain_folder)
      return {};
    inv_.scanned_bytes = saturating_add(inv_.scanned_bytes, amount);
    const std::uint64_t max = saturating_add(limits_.max_total_bytes, limits_.max_total_bytes);
    if (inv_.scanned_bytes > max)
      return bound(SourceLimit::FolderScanBytes, max, inv_.scanned_bytes);
    return {};
  }

  std::expected<void, SourceFault> visit(const SourceDirectory& dir, const std::string& path,
                                         const std::string& name, std::uint64_t depth) {
    const InventoryFlags& flags = inv_.flags;
    CALDERMOSS_CHECK(control_.check());
    // Compared without case, since a case-insensitive file system treats ".GIT" as the same name.
    // At the root it is skipped in every mode.
    if (text::ascii_iequals(name, ".git")) {
      // A nested repository cannot be copied as plain files.
      if (depth > 0 && (flags.files_only || flags.verification))
        return fault(Kind::SubmoduleUnavailable);
      return {};
    }
    const std::string child = child_path(path, name);
    CALDERMOSS_CHECK(source_manifest::portable_path(child));
    CALDERMOSS_TRY(examined, dir.metadata(name));
    if (!examined)
      return fault(Kind::SourceChanged);
    const FileIdentity identity = *examined;
    const SensitivityClass sensitivity = source_sensitive::classify(child);
    const bool submodule = hints_.submodules.contains(child);

    if (identity.is_directory() && !submodule) {
      // A directory is entered if it is neither generated nor ignored, with exceptions for
      // verification and environment directories. A tracked path below it opens it regardless, so
      // tracked files are not mistaken for deleted ones.
      const bool enter = ((sensitivity != SensitivityClass::generated || flags.verification) &&
                          (!hints_.is_ignored_directory(child) ||
                           source_sensitive::environment_directory(child))) ||
                         hints_.has_tracked_descendant(child);
      if (!enter)
        return {};
      CALDERMOSS_TRY(sub, dir.directory(name));
      return run(sub, child, depth + 1);
    }

    const bool ignored = hints_.is_ignored(child);
    // Ignored environment files stay visible to the environment import.
    if (ignored && !(identity.is_regular() && source_sensitive::environment_path(child)))
      return {};
    CALDERMOSS_CHECK(count_one_more());
    const bool link = identity.is_link();
    const EntryKind kind =
        link ? EntryKind::symlink : (submodule ? EntryKind::submodule : EntryKind::file);
    CALDERMOSS_TRY(entry, metadata(child, kind, identity, hints_));

    const bool judged = sensitivity == SensitivityClass::environment_template ||
                        sensitivity == SensitivityClass::npm_config;
    // The order of these branches decides which exclusion is shown, with sensitivity first. A link
    // at a path judged by content counts as sensitive because links are not read through.
    if (sensitivity == SensitivityClass::sensitive || (link && judged)) {
      content::mark_sensitive(entry);
    } else if (!link && ignored) {
      // Only ignored environment files get this far. They are listed without a size and their
      // content is not read.
      leave_out(entry, Exclusion::ignored);
    } else if (entry.kind == EntryKind::submodule) {
      entry.submodule = ContentState::unavailable;
      leave_out(entry, Exclusion::unavailable);
    } else if (link) {
      // The metadata is taken again after reading the target, so a link replaced in between is not
      // recorded with the old identity.
      CALDERMOSS_TRY(target, dir.read_link(name));
      CALDERMOSS_TRY(again, dir.metadata(name));
      if (!again || *again != identity)
        return fault(Kind::SourceChanged);
      CALDERMOSS_CHECK(scan(target.size()));
      // Git stores a symbolic link as a blob holding its target text, so the target is hashed like
      // file content.
      source_manifest::BlobHash blob(flags.sha256_objects, target.size());
      blob.update(target);
      CALDERMOSS_TRY(blob_id, std::move(blob).finish());
      entry.bytes = target.size();
      entry.blob_id = std::move(blob_id);
      entry.link_target = std::move(target);
    } else if (identity.is_regular() && sensitivity == SensitivityClass::generated &&
               !flags.verification && !hints_.tracked.contains(child)) {
      // A tracked file is not left out here, even at a generated path; it goes on to the size and
      // content checks.
      leave_out(entry, Exclusion::generated);
    } else if (identity.is_regular() && identity.bytes > limits_.max_file_bytes) {
      // Git worktrees, and callers that allow it, list the file as oversized and go on; for others
      // a single such file ends the inventory.
      if (!flags.git_worktree && !flags.allow_oversized)
        return std::unexpected(
            SourceFault::file_too_large(child, limits_.max_file_bytes, identity.bytes));
      leave_out(entry, Exclusion::oversized);
      entry.oversized_bytes = identity.bytes;
    } else if (identity.is_regular()) {
      // Charged before the file is opened, so going over the limit costs no read.
      CALDERMOSS_CHECK(scan(identity.bytes));
      CALDERMOSS_CHECK(
          content::inspect_file(dir, name, identity, sensitivity, flags, entry, control_));
    } else {
      if (flags.files_only)
        return std::unexpected(SourceFault::files_only_incomplete(child));
      leave_out(entry, Exclusion::unsupported);
    }

    // Placed after the branches because they may have withdrawn the entry. The sum is kept in
    // every mode but limited only outside worktrees and plain folders.
    if (entry.selectable) {
      if (entry.bytes)
        inv_.selected_bytes = saturating_add(inv_.selected_bytes, *entry.bytes);
      if (!flags.git_worktree && !flags.plain_folder &&
          inv_.selected_bytes > limits_.max_total_bytes) {
        return bound(SourceLimit::TotalBytes, limits_.max_total_bytes, inv_.selected_bytes);
      }
    }
    inv_.entries.push_back(std::move(entry));
    return {};
  }

  NativeInventory& inv_;
  const InventoryHints& hints_;
  const InspectionControl& control_;
  const source_fault::InspectionLimits& limits_;
};

std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool InventoryHints::is_ignored(std::string_view path) const {
  const std::string key(path);
  if (tracked.contains(key))
    return false;
  if (ignored.contains(key))
    return true;
  // Tries each parent directory with its slash: for "a/b/c.txt" it looks up "a/" and then "a/b/".
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (ignored.contains(std::string(path.substr(0, slash + 1))))
      return true;
  }
  return false;
}

bool InventoryHints::is_ignored_directory(std::string_view path) const {
  // The hints store an ignored directory as "build/", while the walk passes "build", so the slash
  // is added for the second lookup.
  return is_ignored(path) || ignored.contains(std::string(path) + "/");
}

bool InventoryHints::has_tracked_descendant(std::string_view path) const {
  const std::string prefix = std::string(path) + "/";
  // The slash keeps siblings apart: for "src" the search starts at "src/", so it finds
  // "src/main.c" but not "src-old/a". In a sorted set the first match is enough to decide.
  const auto at = tracked.lower_bound(prefix);
  return at != tracked.end() && at->starts_with(prefix);
}

std::expected<NativeInventory, SourceFault> NativeInventory::inspect(
    const SourceDirectory& root, const InventoryHints& hints, const InventoryFlags& flags,
    const InspectionControl& control) {
  NativeInventory inventory;
  inventory.flags = flags;
  const auto& limits = control.limits();
  CALDERMOSS_CHECK(Walk(inventory, hints, control).run(root, std::string(), 0));

  std::set<std::string> paths;
  for (const auto& e : inventory.entries)
    paths.insert(e.path);
  // Tracked files that are gone from the folder.
  for (const std::string& tracked : hints.tracked) {
    if (paths.contains(tracked))
      continue;
    CALDERMOSS_CHECK(source_manifest::portable_path(tracked));
    const std::uint64_t count = inventory.entries.size() + inventory.directories.size();
    if (count >= limits.max_entries)
      return bound(SourceLimit::Entries, limits.max_entries, count + 1);
    CALDERMOSS_TRY(gone, metadata(tracked, EntryKind::deleted, std::nullopt, hints));
    inventory.entries.push_back(std::move(gone));
    paths.insert(tracked);
  }

  // Two names for one file on a case-insensitive or normalising file system.
  source_manifest::UniquePaths unique;
  for (const auto& e : inventory.entries) {
    // Deleted paths are left out, so an old spelling that is gone does not clash with the new one
    // in the folder.
    if (e.kind != EntryKind::deleted)
      CALDERMOSS_CHECK(unique.add(e.path));
  }

  std::stable_sort(inventory.entries.begin(), inventory.entries.end(),
                   [](const NativeEntry& a, const NativeEntry& b) { return a.path < b.path; });

  std::map<std::string, std::string> link_targets;
  for (const auto& e : inventory.entries) {
    if (!e.link_target)
      continue;
    if (!text::is_valid_utf8(*e.link_target))
      return fault(Kind::UnsafePath);
    link_targets.emplace(e.path, *e.link_target);
  }
  // The path set includes the tracked names added above as well as what the walk found.
  if (!link_targets.empty())
    CALDERMOSS_CHECK(source_links::validate(paths, link_targets, control));

  // Opens each recorded directory afresh from the root, whose own path is empty, to catch one
  // replaced after its walk had ended.
  for (const auto& recorded : inventory.directories) {
    CALDERMOSS_CHECK(control.check());
    CALDERMOSS_TRY(now, root.relative_directory(recorded.path));
    if (now.identity() != recorded.identity)
      return fault(Kind::SourceChanged);
  }
  // Repeats the metadata and link checks for the whole list but skips digests, so no file is read
  // a second time.
  for (const auto& e : inventory.entries)
    CALDERMOSS_CHECK(e.verify(root, false, control));
  return inventory;
}

std::expected<void, SourceFault> NativeEntry::verify(const SourceDirectory& root, bool check_digest,
                                                     const InspectionControl& control) const {
  CALDERMOSS_CHECK(control.check());
  // A missing submodule also has no identity, and there is nothing to compare it with.
  if (!identity) {
    if (kind == EntryKind::deleted)
      return verification::assert_absent(root, path, control);
    return {};
  }
  const auto [parent_path, name] = split_parent(path);
  CALDERMOSS_TRY(parent, root.relative_directory(parent_path));
  CALDERMOSS_TRY(now, parent.metadata(name));
  if (!now || *now != *identity)
    return fault(Kind::SourceChanged);
  // Entries left out, links and deleted paths carry no content digest, so only files that were
  // hashed are read again.
  if (check_digest && content_sha256) {
    CALDERMOSS_CHECK(
        parent.verify_digest(name, control.limits().max_file_bytes, control, *content_sha256));
  }
  if (link_target) {
    CALDERMOSS_TRY(target, parent.read_link(name));
    if (target != *link_target)
      return fault(Kind::SourceChanged);
  }
  return {};
}

std::expected<void, SourceFault> NativeInventory::verify_selected(
    const SourceDirectory& root, const std::set<std::string>& selected,
    const InspectionControl& control) const {
  // The selection holds entry references, not paths; with nothing to match, the folder is not
  // touched.
  if (selected.empty() || entries.empty())
    return {};
  for (const auto& e : entries) {
    CALDERMOSS_CHECK(control.check());
    if (selected.contains(e.entry_ref))
      CALDERMOSS_CHECK(e.verify(root, true, control));
  }
  return {};
}

}  // namespace caldermoss::imports::source_inventory
