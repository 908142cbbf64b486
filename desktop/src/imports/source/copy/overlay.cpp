/*
 * Fills the tree of a copy from a commit and from approved changes in the source folder.
 * checkout_filtered writes the commit's files through git, leaving out the sensitive paths.
 * copy_entries applies the approved changes: deletions first, then files and links, then a second
 * check of each applied entry against the source. The overlay_removal functions clear what stands
 * in the way and refuse to remove a directory that still holds something. An error ends the run at
 * once and nothing is rolled back here, so a caller must not use the tree after one.
 */
#include <unistd.h>

#include <vector>

#include "file_access/owned_directory.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy {
namespace {

namespace owned = file_access::owned_directory;
using source_inventory::EntryKind;
using source_inventory::NativeEntry;
using Kind = SourceFault::Kind;

std::expected<void, SourceFault> git(const CopyContext& context, const SourceDirectory& tree,
                                     std::vector<std::string> arguments,
                                     const InspectionControl& control) {
  CALDERMOSS_CHECK(source_copy_git_execution::owned_git(context, tree, arguments, control));
  return {};
}

std::expected<void, SourceFault> copy_file(const SourceDirectory& source_root,
                                           const NativeEntry& entry, const SourceDirectory& tree,
                                           const InspectionControl& control) {
  // "src/app/main.c" splits into "src/app" and "main.c"; "README" has no slash and gives an empty
  // directory and "README".
  const auto slash = entry.path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : entry.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  CALDERMOSS_TRY(source, source_root.relative_directory(directory));
  CALDERMOSS_TRY(destination, owned::parent_for(tree, entry.path));
  auto& [parent, leaf_name] = destination;
  // The old entry goes first, so a file can replace a link or an empty directory without a case of
  // its own. A directory with contents ends the copy with UnsafePath.
  CALDERMOSS_CHECK(overlay_removal::remove_entry(parent, leaf_name, control));
  if (entry.kind == EntryKind::file) {
    CALDERMOSS_TRY(file, owned::create_file(parent, leaf_name, entry.executable));
    // The bytes go into the new file while they are read, so a mismatch shows only after they are
    // written.
    CALDERMOSS_TRY(seen, source.stream(name, control.limits().max_file_bytes, control, file.get()));
    // The bytes copied must be the bytes reviewed, read from the very file reviewed.
    if (!entry.identity || *entry.identity != seen.identity || !entry.content_sha256 ||
        *entry.content_sha256 != seen.digest)
      return std::unexpected(Kind::SourceChanged);
    if (!owned_files::full_sync(file.get()))
      return std::unexpected(Kind::AccessDenied);
    file.reset();
    // Syncing the file does not make its name durable; that takes a sync of the directory holding
    // it.
    return owned::sync(parent);
  }
  if (entry.kind == EntryKind::symlink) {
    // A link has no digest to compare here, so the entry is verified before its recorded target is
    // used.
    CALDERMOSS_CHECK(entry.verify(source_root, false, control));
    if (!entry.link_target || !text::is_valid_utf8(*entry.link_target))
      return std::unexpected(Kind::UnsafePath);
    // Written as recorded: the link is recreated, never resolved.
    return owned::symlink(parent, leaf_name, *entry.link_target);
  }
  // Deleted entries do not get here, since copy_entries handles them in its first pass.
  return std::unexpected(Kind::UnsafePath);
}

}  // namespace

// The order matters: the branch gets its commit, HEAD is pointed at the branch, read-tree fills
// the index from the commit, and checkout-index writes files from the index. The sensitive paths
// stay in the commit, so git will show them as staged deletions.
std::expected<void, SourceFault> checkout_filtered(const CopyContext& context,
                                                   const source_copy_git::CopyGitFacts* facts,
                                                   const SourceDirectory& tree,
                                                   std::string_view branch, std::string_view commit,
                                                   const InspectionControl& control) {
  // Without the facts the sensitive paths are unknown, so nothing is written.
  if (facts == nullptr)
    return std::unexpected(Kind::EvidenceIncomplete);
  const std::set<std::string> sensitive = facts->sensitive_paths;
  const std::string ref = "refs/heads/" + std::string(branch);
  const std::string id(commit);
  CALDERMOSS_CHECK(git(context, tree, {"update-ref", ref, id}, control));
  CALDERMOSS_CHECK(git(context, tree, {"symbolic-ref", "HEAD", ref}, control));
  CALDERMOSS_CHECK(git(context, tree, {"read-tree", id}, control));
  // Out of the index before checkout-index runs, so their bytes are never written.
  for (const auto& path : sensitive)
    CALDERMOSS_CHECK(git(context, tree, {"update-index", "--force-remove", "--", path}, control));
  return git(context, tree, {"checkout-index", "--all", "--force"}, control);
}

std::expected<void, SourceFault> copy_entries(const SourceDirectory& source_root,
                                              std::span<const NativeEntry> changed,
                                              const std::set<std::string>& approved,
                                              const SourceDirectory& tree,
                                              const InspectionControl& control) {
  if (approved.empty())
    return {};
  std::vector<const NativeEntry*> apply;
  for (const auto& entry : changed) {
    if (approved.contains(entry.path))
      apply.push_back(&entry);
  }
  // Each approved path must match exactly one changed entry. Three approved paths with two matches
  // stop here, before the tree is touched, and so does a path listed twice when the others match
  // once.
  if (apply.size() != approved.size())
    return std::unexpected(Kind::EvidenceIncomplete);
  // Deletions come first so that they can make room. If the file "a" is deleted and "a/b" is new,
  // the opposite order would find the new directory at "a" and fail with UnsafePath.
  for (const NativeEntry* entry : apply) {
    if (entry->kind != EntryKind::deleted)
      continue;
    CALDERMOSS_CHECK(entry->verify(source_root, false, control));
    if (!source_manifest::portable_path(entry->path))
      return std::unexpected(Kind::UnsafePath);
    CALDERMOSS_CHECK(overlay_removal::prune_deleted_path(tree, entry->path, control));
  }
  for (const NativeEntry* entry : apply) {
    if (entry->kind == EntryKind::deleted)
      continue;
    CALDERMOSS_CHECK(control.check());
    CALDERMOSS_CHECK(copy_file(source_root, *entry, tree, control));
  }
  // An entry copied early may have changed while later ones were copied, so all of them are
  // verified again at the end.
  for (const NativeEntry* entry : apply)
    CALDERMOSS_CHECK(entry->verify(source_root, false, control));
  return owned::sync(tree);
}

namespace overlay_removal {

// Returns false when nothing has that name and true when the entry was removed.
std::expected<bool, SourceFault> remove_entry(const SourceDirectory& parent, std::string_view name,
                                              const InspectionControl& control) {
  CALDERMOSS_CHECK(control.check());
  CALDERMOSS_TRY(examined, parent.metadata(name));
  if (!examined)
    return false;
  if (examined->is_directory()) {
    CALDERMOSS_TRY(directory, parent.directory(name));
    CALDERMOSS_TRY(removed, remove_empty_directory(parent, name, directory, control));
    // A file never takes the place of a directory that still holds something.
    if (!removed)
      return std::unexpected(Kind::UnsafePath);
    return true;
  }
  CALDERMOSS_CHECK(owned::unlink(parent, name, false));
  return true;
}

// Removes the path, then each parent directory left empty, from the inside out. For "a/b/c.txt" it
// removes c.txt, then "b" if empty, then "a" if empty. If "b" still holds something, the false
// result travels up and "a" is left alone. A path that is already missing also gives false, so its
// parents stay. The root itself is not removed.
std::expected<bool, SourceFault> prune_deleted_path(const SourceDirectory& root,
                                                    std::string_view relative,
                                                    const InspectionControl& control) {
  const auto slash = relative.find('/');
  if (slash == std::string_view::npos)
    return remove_entry(root, relative, control);
  const std::string_view first = relative.substr(0, slash);
  CALDERMOSS_CHECK(control.check());
  CALDERMOSS_TRY(examined, root.metadata(first));
  if (!examined)
    return false;
  if (!examined->is_directory())
    return std::unexpected(Kind::UnsafePath);
  CALDERMOSS_TRY(child, root.directory(first));
  CALDERMOSS_TRY(removed, prune_deleted_path(child, relative.substr(slash + 1), control));
  if (!removed)
    return false;
  return remove_empty_directory(root, first, child, control);
}

std::expected<bool, SourceFault> remove_empty_directory(const SourceDirectory& parent,
                                                        std::string_view name,
                                                        const SourceDirectory& directory,
                                                        const InspectionControl& control) {
  // A limit of zero names turns the listing into a test for emptiness: a single entry exceeds it.
  // Only that exact fault means "not empty"; others are passed on as failures.
  auto listed = directory.names(0, control);
  if (!listed) {
    const SourceFault& fault = listed.error();
    if (fault.kind() == Kind::BoundExceeded &&
        fault.bound() == source_fault::SourceLimit::Entries && fault.max() == 0)
      return false;
    return std::unexpected(fault);
  }
  // The name is looked up again because it may have come to mean another directory since this one
  // was opened and found empty.
  CALDERMOSS_TRY(again, parent.metadata(name));
  if (!again || !owned::same_inode(*again, directory.identity()))
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_CHECK(owned::unlink(parent, name, true));
  return true;
}

}  // namespace overlay_removal

}  // namespace caldermoss::imports::source_copy
