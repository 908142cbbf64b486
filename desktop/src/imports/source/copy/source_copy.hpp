#pragma once

// The operation directory in which an import's copy is built beside its final place, and the two
// steps that fill its tree: the filtered checkout of the reviewed commit and the overlay of the
// approved working-tree changes. Directories are held by handle and recognised by identity; each
// operation re-opens and compares them before it changes anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "file_access/stage_identity.hpp"
#include "imports/source/copy/git/execution/source_copy_git_execution.hpp"
#include "imports/source/copy/git/facts.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy {

using file_access::SourceDirectory;
using file_access::StageIdentity;
using source_copy_git_execution::CopyContext;
using source_copy_types::CopyPlan;
using source_copy_types::OwnedImportCopy;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kTree = "tree";
inline constexpr std::string_view kOwner = "owner.json";
inline constexpr std::string_view kComplete = "complete.json";
inline constexpr std::uint64_t kOwnerLimit = 16384;
inline constexpr std::uint64_t kCompleteLimit = 32768;
// The one line a discard of a promoted copy leaves when the project directory keeps something.
inline constexpr std::string_view kKeptAfterDiscard =
    "Kept what was added or changed in the project folder since the import copy was made; the "
    "rest of the copy was removed.";

// owner.json: proof that the operation directory is the one this plan made.
struct CopyMarker {
  std::uint8_t version = 1;
  std::string importRef;
  std::string operationId;
  std::string projectId;
  std::string markerNonce;
  StageIdentity rootIdentity;
  StageIdentity operationIdentity;
  StageIdentity treeIdentity;

  static std::expected<CopyMarker, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

// The final component of `path` as UTF-8 text; UnsafePath when there is none.
std::expected<std::string, SourceFault> leaf(const std::filesystem::path& path);

// The directory that will hold the project, opened by handle; only a valid plan whose parent
// path is already canonical opens.
std::expected<SourceDirectory, SourceFault> plan_root(const CopyPlan& plan);

class OwnedCopy : public source_copy_git_execution::OwnedCopyDirectories {
 public:
  OwnedCopy(OwnedCopy&&) noexcept = default;
  OwnedCopy& operator=(OwnedCopy&&) noexcept = default;

  // A new operation directory with its tree and owner.json. Leaves what it made on failure.
  static std::expected<OwnedCopy, SourceFault> create(const CopyPlan& plan);
  // The operation directory this plan made earlier, in any state up to promoted.
  static std::expected<OwnedCopy, SourceFault> open(const CopyPlan& plan,
                                                    const InspectionControl& control);

  // The plan root and operation directory are still the recorded ones.
  std::expected<void, SourceFault> check() const;
  std::expected<SourceDirectory, SourceFault> tree() const override;
  std::expected<SourceDirectory, SourceFault> scratch() const override;
  // The copied content, in the operation directory or already at the project path.
  std::expected<SourceDirectory, SourceFault> captured_tree(const CopyPlan& plan) const;
  std::expected<void, SourceFault> complete(const CopyPlan& plan,
                                            const OwnedImportCopy& record) const;
  std::expected<std::optional<OwnedImportCopy>, SourceFault> completed(
      const InspectionControl& control) const;
  // Moves the tree to the project path without replacing anything; repeatable.
  std::expected<OwnedImportCopy, SourceFault> promote(const CopyPlan& plan,
                                                      const InspectionControl& control) const;
  // Removes the copy and the operation directory. Of a promoted copy only what it wrote and
  // nobody changed since goes; the project directory stays when it still holds anything else.
  std::expected<void, SourceFault> discard(const CopyPlan& plan,
                                           const InspectionControl& control) const;
  std::expected<void, SourceFault> remove_operation(const InspectionControl& control) const;

  const SourceDirectory& root() const { return root_; }
  const SourceDirectory& operation() const { return operation_; }
  const CopyMarker& marker() const { return marker_; }

 private:
  OwnedCopy(SourceDirectory root, SourceDirectory operation, CopyMarker marker)
      : root_(std::move(root)), operation_(std::move(operation)), marker_(std::move(marker)) {}

  SourceDirectory root_;
  SourceDirectory operation_;
  CopyMarker marker_;
};

// Checks out `commit` on refs/heads/<branch> in the copy's own repository inside `tree`, leaving
// every sensitive tracked path of `facts` out of the index before anything is written. Without
// facts: EvidenceIncomplete.
std::expected<void, SourceFault> checkout_filtered(const CopyContext& git,
                                                   const source_copy_git::CopyGitFacts* facts,
                                                   const SourceDirectory& tree,
                                                   std::string_view branch, std::string_view commit,
                                                   const InspectionControl& control);

// Lays the approved changed entries of the source over `tree`: deletions pruned first, then files
// streamed and links recreated, each proven to be what the review recorded. `changed` is the
// review's list of changed entries, in inventory order.
std::expected<void, SourceFault> copy_entries(
    const SourceDirectory& source_root, std::span<const source_inventory::NativeEntry> changed,
    const std::set<std::string>& approved, const SourceDirectory& tree,
    const InspectionControl& control);

namespace overlay_removal {

// Clears `name` under `parent`: a file or link is unlinked, an empty directory removed; a
// directory with content is never removed (UnsafePath). True when something went.
std::expected<bool, SourceFault> remove_entry(const SourceDirectory& parent, std::string_view name,
                                              const InspectionControl& control);
// Removes `relative` below `root` and every directory the removal leaves empty on the way up,
// never `root` itself. A path already absent is no change.
std::expected<bool, SourceFault> prune_deleted_path(const SourceDirectory& root,
                                                    std::string_view relative,
                                                    const InspectionControl& control);
// Removes `directory` (opened as `name` under `parent`) when it is empty and still that directory.
std::expected<bool, SourceFault> remove_empty_directory(const SourceDirectory& parent,
                                                        std::string_view name,
                                                        const SourceDirectory& directory,
                                                        const InspectionControl& control);

}  // namespace overlay_removal

}  // namespace caldermoss::imports::source_copy
