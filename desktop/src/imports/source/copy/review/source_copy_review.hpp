#pragma once

// Everything the application knows about one import's picked source while the user reviews it:
// the stored source, the copy boundary, the Git facts and the file inventory, the entries shown,
// the current inspection and, once given, the approval. The copy service keeps one per import and
// calls every operation with that import's lock held, on a blocking task.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/copy/git/facts.hpp"
#include "imports/source/copy/git/metadata.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "imports/source/types/entry/source_entry_types.hpp"
#include "imports/source/types/source_types.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_review_manifest {
struct ReviewedManifest;
}

namespace caldermoss::imports::source_copy_review {

using file_access::SourceDirectory;
using source_boundary::SourceBoundary;
using source_copy_git::CopyGitFacts;
using source_copy_git::CopyGitMetadata;
using source_entry_types::ReviewEntry;
using source_entry_types::SourceReviewPage;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_read_view::InspectionWorkspace;
using source_import_runtime::NativeImportRuntime;
using source_inventory::NativeEntry;
using source_inventory::NativeInventory;
using source_review_input::ContentChoice;
using source_review_types::ReviewBoundary;
using source_review_types::SourceInspection;
using source_types::StoredSource;

// How much of a local source is reviewed.
enum class LocalMode : std::uint8_t { full, committed_only, files_only };

// Cursors kept per review; an older one reads as not current.
inline constexpr std::size_t kMaxCursors = 1000;

// The GitHub side of a review made from an acquired checkout, as the GitHub check found it.
struct ReviewGithub {
  source_review_types::RepositoryIdentity repository;
  std::vector<source_review_types::SourceRefOption> ref_options;  // at most 200, by name
  bool refs_truncated = false;
  std::string selected_ref;
  std::optional<bool> push_permission;  // nothing when GitHub did not say
  std::optional<std::string> base_branch;
  std::optional<std::string> observed_base_sha;
};

struct DefaultChoice {
  ContentChoice choice = ContentChoice::committed;
  std::vector<std::string> entry_refs;
};

class CopyReview {
 public:
  // The review of a picked local folder. Files only takes the folder as it is; the other modes
  // look for the repository around it. `workspace_parent` is the private directory the Git reads
  // get their scratch space in.
  static std::expected<CopyReview, SourceFault> new_local(
      StoredSource source, SourceDirectory picked, NativeImportRuntime runtime,
      const std::filesystem::path& workspace_parent, LocalMode mode,
      std::optional<std::string> selected_ref, const InspectionControl& control);

  // The review of a private checkout of a GitHub repository, opened by its path. The GitHub
  // preparation then sets the reference, the GitHub part and the boundary, and refreshes.
  static std::expected<CopyReview, SourceFault> open_checkout(
      StoredSource source, const std::filesystem::path& checkout, NativeImportRuntime runtime,
      const std::filesystem::path& workspace_parent, const InspectionControl& control);

  CopyReview(CopyReview&&) noexcept;
  CopyReview& operator=(CopyReview&&) noexcept;
  ~CopyReview();

  // Inspects the source from scratch. The previous inspection, its entries, cursors and approval
  // are dropped as soon as it starts, so a failed refresh leaves nothing to approve.
  std::expected<void, SourceFault> refresh(const InspectionControl& control);
  // Settles a proposed boundary with the proposal's reference, then refreshes.
  std::expected<void, SourceFault> confirm(std::string_view proposed_boundary_ref,
                                           const InspectionControl& control);
  // One page of the current ready inspection's entries, 200 at a time.
  std::expected<SourceReviewPage, SourceFault> page(std::string_view inspection_ref,
                                                    const std::optional<std::string>& cursor);
  DefaultChoice default_choice() const;
  // A confirmed repository boundary to offer after `fault` when inspecting the committed content
  // only would avoid it.
  std::optional<ReviewBoundary> commit_only_boundary(const SourceFault& fault) const;

  // Set by the GitHub preparation.
  void set_selected_ref(std::optional<std::string> ref) { selected_ref_ = std::move(ref); }
  void set_github(ReviewGithub github) { github_ = std::move(github); }
  void set_boundary(SourceBoundary boundary) { boundary_ = std::move(boundary); }

  const StoredSource& source() const { return source_; }
  LocalMode mode() const { return mode_; }
  const SourceBoundary& boundary() const { return boundary_; }
  const std::optional<SourceInspection>& inspection() const { return inspection_; }
  const std::vector<ReviewEntry>& entries() const { return entries_; }
  const std::vector<std::size_t>& changed_entries() const { return changed_entries_; }
  const std::optional<ReviewGithub>& github() const { return github_; }
  const std::optional<NativeInventory>& inventory() const { return inventory_; }
  const std::optional<CopyGitFacts>& git_facts() const { return git_facts_; }
  const std::optional<CopyGitMetadata>& git_metadata() const { return git_metadata_; }
  const std::optional<std::string>& selected_ref() const { return selected_ref_; }
  const NativeImportRuntime& runtime() const { return runtime_; }
  const InspectionWorkspace& workspace() const { return *workspace_; }
  source_git_process::GitProcess& git_cache() { return *git_cache_; }
  bool commit_only_fallback() const { return commit_only_fallback_; }

  // The last approval and the entries it named; set by the approval, dropped by a refresh.
  const std::shared_ptr<const source_review_manifest::ReviewedManifest>& reviewed_manifest() const {
    return reviewed_manifest_;
  }
  const std::set<std::string>& approved_entries() const { return approved_entries_; }
  void set_approval(std::shared_ptr<const source_review_manifest::ReviewedManifest> manifest,
                    std::set<std::string> entries) {
    reviewed_manifest_ = std::move(manifest);
    approved_entries_ = std::move(entries);
  }

 private:
  CopyReview(StoredSource source, SourceBoundary boundary, NativeImportRuntime runtime,
             InspectionWorkspace workspace, LocalMode mode,
             std::optional<std::string> selected_ref);

  std::expected<void, SourceFault> inspect(const InspectionControl& control);
  void remember_cursor(std::string cursor, std::size_t offset);

  StoredSource source_;
  std::vector<ReviewEntry> entries_;
  NativeImportRuntime runtime_;
  std::unique_ptr<InspectionWorkspace> workspace_;
  std::vector<std::size_t> changed_entries_;
  std::optional<ReviewGithub> github_;
  std::optional<NativeInventory> inventory_;
  std::optional<CopyGitFacts> git_facts_;
  std::optional<CopyGitMetadata> git_metadata_;
  std::shared_ptr<const source_review_manifest::ReviewedManifest> reviewed_manifest_;
  std::set<std::string> approved_entries_;
  std::optional<std::string> selected_ref_;
  SourceBoundary boundary_;
  std::optional<SourceInspection> inspection_;
  std::map<std::string, std::size_t> cursors_;
  std::deque<std::string> cursor_order_;  // oldest first
  std::unique_ptr<source_git_process::GitProcess> git_cache_;
  bool commit_only_fallback_ = false;
  LocalMode mode_ = LocalMode::full;
};

// The binding of any inspection: its import, source revision and reference.
inline source_review_types::InspectionBinding binding(const SourceInspection& inspection) {
  return inspection.binding();
}

namespace review_entries {

// One entry per file of the captured commit, in path order.
std::expected<std::vector<ReviewEntry>, SourceFault> committed_entries(
    const CopyGitFacts& facts, const InspectionControl& control);
// Records the changes against the commit and the index in the inventory's entries and gives the
// entries to show, changed ones first.
std::expected<std::vector<ReviewEntry>, SourceFault> overlay_entries(
    NativeInventory& inventory, const CopyGitFacts* facts, const InspectionControl& control);

struct ChangeCounts {
  std::uint64_t staged = 0;
  std::uint64_t unstaged = 0;
  std::uint64_t untracked = 0;
  friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};
ChangeCounts change_counts(const std::vector<ReviewEntry>& entries);

// The fault a selection of every entry would meet, if any.
std::optional<SourceFault> bulk_selection_issue(const std::vector<NativeEntry>& entries,
                                                const InspectionControl& control);

}  // namespace review_entries

// A folder reviewed as plain files, with the repository's own index and ignore rules (when it has
// a repository without a first commit) as hints. The folder is only read: the index and exclude
// file are copied into a scratch repository in the review's workspace and Git reads those.
namespace files_only {

std::expected<source_inventory::InventoryHints, SourceFault> hints(
    const SourceDirectory& folder, const NativeImportRuntime& runtime,
    source_git_process::GitProcess& git_cache, const InspectionWorkspace& workspace,
    const InspectionControl& control);

// Copies one Git metadata file into `destination`; nothing when the source has no such file.
std::expected<void, SourceFault> copy_metadata(const SourceDirectory& source,
                                               const SourceDirectory& destination,
                                               std::string_view name,
                                               const InspectionControl& control);

// Succeeds only when the repository of `git_dir` has no first commit.
std::expected<void, SourceFault> require_unborn(const SourceDirectory& git_dir,
                                                const InspectionControl& control);

}  // namespace files_only

}  // namespace caldermoss::imports::source_copy_review
