/*
 * Manages one copy on disk from creation to promotion or removal. An operation directory beside
 * the future project holds the tree being built, an owner marker and, once the copy is finished, a
 * completion record. create makes the directory and the marker, complete writes the record, and
 * promote renames the tree to the project path; open picks up an existing operation and discard
 * removes it. The marker holds the identities of the root, operation and tree directories, and
 * methods compare them with what is on disk before they rely on a path.
 */
#include <nlohmann/json.hpp>
#include <vector>

#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "imports/source/copy/scratch/source_copy_scratch.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy {
namespace {

namespace owned = file_access::owned_directory;
using Kind = SourceFault::Kind;

std::expected<std::filesystem::path, SourceFault> parent_of(const std::filesystem::path& path) {
  auto parent = source_copy_types::parent_directory(path);
  if (!parent)
    return std::unexpected(Kind::UnsafePath);
  return std::move(*parent);
}

// The plan root is the user's Projects folder, where others make and remove entries while a copy
// runs: it, and everything reached through it, is recognised as a place, not by its times.
std::expected<SourceDirectory, SourceFault> open_path(const std::filesystem::path& path) {
  return SourceDirectory::open_place(path);
}

// The identity was captured when the tree was created and must still match after promote has
// renamed it, so one check serves both places.
std::expected<void, SourceFault> expect_tree(const CopyMarker& marker,
                                             const SourceDirectory& directory) {
  if (!marker.treeIdentity.matches_directory(directory))
    return std::unexpected(Kind::SourceChanged);
  return {};
}

namespace record = json::record;
using record::required;

constexpr auto kMarker = record::fields<CopyMarker>(
    record::Options{.array_form = false, .located = true},
    required<record::Int<std::uint8_t>>("version", &CopyMarker::version),
    required<record::Text>("importRef", &CopyMarker::importRef),
    required<record::Text>("operationId", &CopyMarker::operationId),
    required<record::Text>("projectId", &CopyMarker::projectId),
    required<record::Text>("markerNonce", &CopyMarker::markerNonce),
    required<record::Own<StageIdentity>>("rootIdentity", &CopyMarker::rootIdentity),
    required<record::Own<StageIdentity>>("operationIdentity", &CopyMarker::operationIdentity),
    required<record::Own<StageIdentity>>("treeIdentity", &CopyMarker::treeIdentity));

// A missing entry counts as no match.
bool names_same_directory(const std::optional<file_access::FileIdentity>& entry,
                          const SourceDirectory& directory) {
  return entry && owned::same_inode(*entry, directory.identity());
}

}  // namespace

std::expected<CopyMarker, json::ReadError> CopyMarker::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kMarker, value);
}

std::expected<std::string, json::WriteError> CopyMarker::write() const {
  return json::write(record::write(kMarker, *this));
}

// Returns the last component, such as "app" for "/home/me/Projects/app". An empty path, one ending
// in ".." and the bare root name no entry, so they are refused.
std::expected<std::string, SourceFault> leaf(const std::filesystem::path& path) {
  const auto parts = source_copy_types::path_components(path);
  if (parts.empty() || parts.back() == ".." || parts.back() == "/")
    return std::unexpected(Kind::UnsafePath);
  if (!text::is_valid_utf8(parts.back()))
    return std::unexpected(Kind::UnsafePath);
  return parts.back();
}

std::expected<SourceDirectory, SourceFault> plan_root(const CopyPlan& plan) {
  if (!plan.valid())
    return std::unexpected(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(parent, parent_of(plan.projectPath));
  CALDERMOSS_TRY(root, open_path(parent));
  // The plan names the root through no link, "." or "..": what opened is what it named.
  if (!source_copy_types::same_path(root.path(), parent))
    return std::unexpected(Kind::UnsafePath);
  return root;
}

std::expected<OwnedCopy, SourceFault> OwnedCopy::create(const CopyPlan& plan) {
  CALDERMOSS_TRY(root, plan_root(plan));
  CALDERMOSS_TRY(project, leaf(plan.projectPath));
  // The project path must be free, but nothing is made there yet; promote looks again before it
  // takes the name.
  CALDERMOSS_TRY(existing, root.metadata(project));
  if (existing)
    return std::unexpected(Kind::UnsafePath);
  CALDERMOSS_TRY(operation_name, leaf(plan.operationPath));
  CALDERMOSS_TRY(operation, owned::create_directory(root, operation_name));
  CALDERMOSS_TRY(tree, owned::create_directory(operation, kTree));
  // The marker records the identities of all three directories, so they must exist before it is
  // written. If creation stops before that, the operation directory has no usable marker and open
  // fails on it.
  CopyMarker marker{1,
                    plan.importRef,
                    plan.operationId,
                    plan.projectId,
                    plan.markerNonce,
                    StageIdentity::capture(root),
                    StageIdentity::capture(operation),
                    StageIdentity::capture(tree)};
  auto bytes = marker.write();
  if (!bytes)
    return std::unexpected(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(owned::write_new(operation, kOwner, *bytes));
  return OwnedCopy(std::move(root), std::move(operation), std::move(marker));
}

// The marker must agree with the plan on every id and on the nonce, and the root and operation
// directories must be the recorded ones. The tree is not checked here, because it may be staged,
// promoted or already removed; the methods that use it check it.
std::expected<OwnedCopy, SourceFault> OwnedCopy::open(const CopyPlan& plan,
                                                      const InspectionControl& control) {
  CALDERMOSS_TRY(root, plan_root(plan));
  CALDERMOSS_TRY(operation_name, leaf(plan.operationPath));
  CALDERMOSS_TRY(operation, root.directory(operation_name));
  CALDERMOSS_TRY(owner, operation.read(kOwner, kOwnerLimit, control));
  auto marker = CopyMarker::read(owner.bytes);
  if (!marker)
    return std::unexpected(Kind::EvidenceIncomplete);
  if (marker->version != 1 || marker->importRef != plan.importRef ||
      marker->operationId != plan.operationId || marker->projectId != plan.projectId ||
      marker->markerNonce != plan.markerNonce || !marker->rootIdentity.matches_directory(root) ||
      !marker->operationIdentity.matches_directory(operation))
    return std::unexpected(Kind::SourceChanged);
  return OwnedCopy(std::move(root), std::move(operation), std::move(*marker));
}

// The held handles stay on their directories even if those are moved or replaced, so the paths are
// opened afresh. What they lead to now must match both the handles and the marker.
std::expected<void, SourceFault> OwnedCopy::check() const {
  CALDERMOSS_TRY(root, open_path(root_.path()));
  CALDERMOSS_TRY(operation_name, leaf(operation_.path()));
  CALDERMOSS_TRY(operation, root.directory(operation_name));
  if (!source_copy_types::same_path(root.path(), root_.path()) ||
      !owned::same_inode(root.identity(), root_.identity()) ||
      !owned::same_inode(operation.identity(), operation_.identity()) ||
      !marker_.rootIdentity.matches_directory(root) ||
      !marker_.operationIdentity.matches_directory(operation))
    return std::unexpected(Kind::SourceChanged);
  return {};
}

// Works only while the tree is staged: after promote the operation directory no longer has an
// entry of that name, and captured_tree is the one to call.
std::expected<SourceDirectory, SourceFault> OwnedCopy::tree() const {
  CALDERMOSS_CHECK(check());
  CALDERMOSS_TRY(tree, operation_.directory(kTree));
  CALDERMOSS_CHECK(expect_tree(marker_, tree));
  return tree;
}

// Gives the caller its own handle to the operation directory itself, not to the tree or to a
// directory made for the purpose.
std::expected<SourceDirectory, SourceFault> OwnedCopy::scratch() const {
  CALDERMOSS_CHECK(check());
  auto dup = operation_.handle();
  if (!dup)
    return std::unexpected(Kind::AccessDenied);
  return SourceDirectory::from_handle(std::move(*dup), operation_.path(), operation_.recognises());
}

// Finds the tree on either side of promotion: in the operation directory if it is there, otherwise
// at the project path. The identity check covers both, so an unrelated directory at the project
// path gives SourceChanged.
std::expected<SourceDirectory, SourceFault> OwnedCopy::captured_tree(const CopyPlan& plan) const {
  CALDERMOSS_CHECK(check());
  CALDERMOSS_TRY(staged, operation_.metadata(kTree));
  // Only a starting value: both branches below replace it or return.
  std::expected<SourceDirectory, SourceFault> opened = std::unexpected(Kind::UnsafePath);
  if (staged) {
    opened = operation_.directory(kTree);
  } else {
    CALDERMOSS_TRY(project, leaf(plan.projectPath));
    opened = root_.directory(project);
  }
  CALDERMOSS_TRY(tree, std::move(opened));
  CALDERMOSS_CHECK(expect_tree(marker_, tree));
  return tree;
}

// Ties the record to this plan, this tree and its .git directory before writing it. It must run
// before promote, both because tree() needs the staged tree and because promote refuses a copy
// without a record.
std::expected<void, SourceFault> OwnedCopy::complete(const CopyPlan& plan,
                                                     const OwnedImportCopy& record) const {
  CALDERMOSS_CHECK(check());
  if (!record.valid() || record.importRef != plan.importRef ||
      record.copyOperationId != plan.operationId || record.sourceRevision != plan.sourceRevision ||
      !source_copy_types::same_path(record.workspace.path, plan.projectPath) ||
      record.workspace.identity != marker_.treeIdentity)
    return std::unexpected(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(tree_dir, tree());
  CALDERMOSS_TRY(git, tree_dir.directory(".git"));
  if (!record.gitDirectoryIdentity.matches_directory(git))
    return std::unexpected(Kind::SourceChanged);
  auto bytes = record.write();
  if (!bytes)
    return std::unexpected(Kind::EvidenceIncomplete);
  return owned::write_new(operation_, kComplete, *bytes);
}

std::expected<std::optional<OwnedImportCopy>, SourceFault> OwnedCopy::completed(
    const InspectionControl& control) const {
  CALDERMOSS_CHECK(check());
  CALDERMOSS_TRY(present, operation_.metadata(kComplete));
  // No record means the copy has not finished, which is an empty result and not an error. A record
  // that is unreadable or belongs to another copy is an error.
  if (!present)
    return std::optional<OwnedImportCopy>{};
  CALDERMOSS_TRY(file, operation_.read(kComplete, kCompleteLimit, control));
  auto record = OwnedImportCopy::read(file.bytes);
  if (!record || !record->valid() || record->copyOperationId != marker_.operationId ||
      record->importRef != marker_.importRef || record->workspace.identity != marker_.treeIdentity)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::optional<OwnedImportCopy>(std::move(*record));
}

// Can be repeated. If an earlier run stopped after the rename, the project exists and the staged
// tree is gone, so the rename is skipped and the checks below confirm that the project is this
// copy's tree. The operation directory stays, with the record that discard needs later.
std::expected<OwnedImportCopy, SourceFault> OwnedCopy::promote(
    const CopyPlan& plan, const InspectionControl& control) const {
  CALDERMOSS_CHECK(check());
  CALDERMOSS_TRY(record, completed(control));
  if (!record || !source_copy_types::same_path(record->workspace.path, plan.projectPath))
    return std::unexpected(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(project, leaf(plan.projectPath));
  CALDERMOSS_TRY(existing, root_.metadata(project));
  if (!existing) {
    CALDERMOSS_CHECK(tree());
    // Something may have appeared at the project path since the lookup above; the exclusive rename
    // then fails instead of replacing it.
    if (!owned::rename_exclusive(operation_, kTree, root_, project))
      return std::unexpected(Kind::UnsafePath);
  } else {
    // Promoted before, or someone else's directory sits at the project path.
    CALDERMOSS_TRY(staged, operation_.metadata(kTree));
    // With the tree still staged, whatever is at the project path cannot be this copy.
    if (staged)
      return std::unexpected(Kind::SourceChanged);
  }
  CALDERMOSS_TRY(promoted, root_.directory(project));
  CALDERMOSS_CHECK(expect_tree(marker_, promoted));
  // The rename changed the root's entries, so the root is synced before success is reported.
  CALDERMOSS_CHECK(owned::sync(root_));
  return std::move(*record);
}

// Where the tree is decides what happens. Staged only: the tree is removed whole. At the project
// path only: a completion record is required and just the copied files go. In neither place: only
// the operation directory is left to remove, as after a discard that stopped late. In both: it
// fails with SourceChanged.
std::expected<void, SourceFault> OwnedCopy::discard(const CopyPlan& plan,
                                                    const InspectionControl& control) const {
  CALDERMOSS_CHECK(check());
  CALDERMOSS_CHECK(source_copy_git_execution::discard_workspace(*this, plan.operationId, control));
  CALDERMOSS_TRY(project, leaf(plan.projectPath));
  CALDERMOSS_TRY(staged, operation_.metadata(kTree));
  CALDERMOSS_TRY(placed, root_.metadata(project));
  if (!staged && !placed)
    return remove_operation(control);
  if (staged && placed)
    return std::unexpected(Kind::SourceChanged);
  // Parent and name are chosen once, so the identity checks and the final unlink below serve both
  // places.
  const SourceDirectory& parent = staged ? operation_ : root_;
  const std::string name = staged ? std::string(kTree) : project;
  std::optional<OwnedImportCopy> record;
  if (!staged) {
    // Only a copy that finished may take the project directory with it.
    CALDERMOSS_TRY_ASSIGN(record, completed(control));
    if (!record)
      return std::unexpected(Kind::EvidenceIncomplete);
  }
  CALDERMOSS_TRY(target, parent.directory(name));
  // Must come before any removal, since a directory at the project path might belong to someone
  // else.
  CALDERMOSS_CHECK(expect_tree(marker_, target));
  if (staged) {
    CALDERMOSS_CHECK(owned::remove_contents(target, control));
  } else {
    // A promoted copy may hold the user's work by now: only what the copy wrote goes.
    CALDERMOSS_TRY(kept, source_copy_scratch::remove_copied(operation_, target, *record, control));
    // True means the project directory stays, so the unlink below is skipped and only the
    // operation directory goes.
    if (kept) {
      log::always("{}", kKeptAfterDiscard);
      return remove_operation(control);
    }
  }
  CALDERMOSS_CHECK(check());
  // Removing the contents takes time, so the name is looked up again and must still lead to the
  // directory that was emptied.
  CALDERMOSS_TRY(again, parent.metadata(name));
  if (!names_same_directory(again, target))
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_CHECK(owned::unlink(parent, name, true));
  // The operation directory goes last because its marker and record are what a repeated discard
  // needs to recognise the tree.
  return remove_operation(control);
}

std::expected<void, SourceFault> OwnedCopy::remove_operation(
    const InspectionControl& control) const {
  CALDERMOSS_CHECK(check());
  CALDERMOSS_CHECK(owned::remove_contents(operation_, control));
  // The owner file is gone by now, but check() compares with the marker held in memory, so it
  // still works. It confirms that the name about to be unlinked leads to the directory just
  // emptied.
  CALDERMOSS_CHECK(check());
  CALDERMOSS_TRY(name, leaf(operation_.path()));
  return owned::unlink(root_, name, true);
}

}  // namespace caldermoss::imports::source_copy
