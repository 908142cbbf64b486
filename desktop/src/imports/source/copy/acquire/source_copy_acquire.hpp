#pragma once

// Builds the owned copy of an approved source: a new repository beside the project location that
// holds exactly the approved content on its managed branch, verified against the review, marked,
// recorded and finally moved into place. Anything left behind by a failure is the caller's to
// clean up.

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "imports/source/copy/git/facts.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "imports/source/copy/verification/source_copy_verification.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/types/source_types.hpp"
#include "json/strict_json.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_copy_acquire {

using file_access::SourceDirectory;
using source_copy_types::CopyPlan;
using source_copy_types::OwnedImportCopy;
using source_copy_verification::FileListing;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kCommitMessage = "Capture imported project content";
inline constexpr std::string_view kCommitterEmail = "import@caldermoss.invalid";

// What the acquisition reads of the copy's grant.
struct AcquisitionGrant {
  CopyPlan plan;
  std::string native_generation;
  std::string nonce;
  std::optional<std::string> review_ref;
  // The pending selection of the grant's stored source.
  std::optional<std::string> selection_ref;
  bool stop_requested = false;
  bool cancelled = false;
  bool recovery = false;
  // The copy-git exchange: the import service copies the repository's history into the
  // workspace named by `request` and confirms that its Git processes have ended.
  std::function<std::expected<void, SourceFault>(const json::Value& request)> history;
};

struct ApprovalReceipt {
  std::string review_ref;
  std::string content_digest;  // the manifest's digest
};

// What the acquisition needs of the import's approved review.
class ApprovedReview {
 public:
  virtual ~ApprovedReview() = default;

  virtual const source_types::StoredSource& stored_source() const = 0;
  virtual std::optional<ApprovalReceipt> receipt() const = 0;
  // The root of a folder or repository boundary; none for any other boundary.
  virtual std::optional<std::filesystem::path> boundary_root() const = 0;
  // Committed Git facts; null for a folder.
  virtual const source_copy_git::CopyGitFacts* git_facts() const = 0;
  // The repository's layout flags as compact JSON, when the review read them.
  virtual std::optional<std::string> git_metadata() const = 0;
  // The publishing policy of a GitHub copy as compact JSON; none for a local source.
  virtual std::optional<std::string> github_publishing() const = 0;
  // The review's changed entries in inventory order, and the approved paths among them.
  virtual std::span<const source_inventory::NativeEntry> changed_entries() const = 0;
  virtual const std::set<std::string>& approved_paths() const = 0;
  // The listing the copy must hold, from the reviewed manifest.
  virtual std::expected<FileListing, SourceFault> expected_files(
      const InspectionControl& control) const = 0;
  virtual std::expected<void, SourceFault> verify_source(bool selection,
                                                         const InspectionControl& control) = 0;
  virtual std::expected<SourceDirectory, SourceFault> held_root() = 0;
  virtual const source_import_runtime::NativeImportRuntime& runtime() const = 0;
  virtual source_git_process::GitProcess& git_process() = 0;
  virtual void replace_scratch(SourceDirectory scratch) = 0;
};

std::expected<OwnedImportCopy, SourceFault> acquire(const AcquisitionGrant& grant,
                                                    ApprovedReview& review,
                                                    const InspectionControl& control);

// The branch a copy is checked out on: the selected branch, else main.
std::string managed_branch(const source_copy_git::CopyGitFacts* facts);

// For the copy's service, which holds plans as JSON: whether the copy recorded its completion,
// and its removal. A plan whose operation directory is gone has nothing completed and nothing
// left to remove.
std::expected<bool, SourceFault> owned_completed(const json::Value& plan,
                                                 const InspectionControl& control);
std::expected<void, SourceFault> owned_discard(const json::Value& plan,
                                               const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_acquire
