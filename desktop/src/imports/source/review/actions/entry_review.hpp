#pragma once

// A source review as an import's entry keeps it: the review itself, seen by the entry as a holding
// with a supervised process and an approval, and by a granted copy as the approved review it
// copies from. A GitHub check is kept the same way.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/copy/data_path/source_copy_data_path.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/review/source_copy_review.hpp"
#include "imports/source/github/check/source_github_check.hpp"

namespace caldermoss::imports::source_actions {

using source_copy_review::CopyReview;
using source_fault::InspectionControl;
using source_fault::SourceFault;

// What a GitHub approval reserved for the copy of its review and what the fetch left there. The
// reservation is kept from the moment it is granted, so a failure after it can hand the copy back.
struct ReservedGithubCopy {
  std::string operation_ref;
  std::string native_generation;
  std::string nonce;
  std::optional<file_access::SourceDirectory> root;  // the owned copy's operation directory
  std::optional<std::string> selected_commit;
  std::optional<std::string> publishing;  // compact JSON
};

// "present", "absent" or "unknown": whether the review holds environment files to bring along.
std::string_view environment_file_candidates(const CopyReview& review);

class EntryReview final : public source_copy_data_path::CopyableReview {
 public:
  explicit EntryReview(CopyReview review) : review_(std::move(review)) {}

  CopyReview& review() { return review_; }
  const CopyReview& review() const { return review_; }

  bool process_idle() override { return review_.git_cache().empty(); }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds grace) override {
    return review_.git_cache().stop(grace);
  }
  bool approved() const override { return review_.reviewed_manifest() != nullptr; }
  std::optional<source_copy_manager::InspectionBinding> inspection() const override;
  // One page of the current inspection's entries, for the reviewed-files pages.
  std::expected<source_copy_review::SourceReviewPage, SourceFault> page(
      std::string_view inspection_ref, const std::optional<std::string>& cursor) override {
    return review_.page(inspection_ref, cursor);
  }

  const source_types::StoredSource& stored_source() const override { return review_.source(); }
  std::optional<source_copy_acquire::ApprovalReceipt> receipt() const override;
  std::optional<std::filesystem::path> boundary_root() const override;
  const source_copy_git::CopyGitFacts* git_facts() const override;
  std::optional<std::string> git_metadata() const override;
  std::optional<std::string> github_publishing() const override {
    return github_copy_ ? github_copy_->publishing : std::nullopt;
  }
  std::span<const source_inventory::NativeEntry> changed_entries() const override;
  const std::set<std::string>& approved_paths() const override;
  std::expected<source_copy_acquire::FileListing, SourceFault> expected_files(
      const InspectionControl& control) const override;
  std::expected<void, SourceFault> verify_source(bool selection,
                                                 const InspectionControl& control) override;
  std::expected<file_access::SourceDirectory, SourceFault> held_root() override;
  const source_import_runtime::NativeImportRuntime& runtime() const override {
    return review_.runtime();
  }
  source_git_process::GitProcess& git_process() override { return review_.git_cache(); }
  void replace_scratch(file_access::SourceDirectory scratch) override {
    scratch_.emplace(std::move(scratch));
  }
  std::optional<source_copy_manager::EnvironmentSources> environment_sources(
      const std::string& native_generation) const override;

  // Set only by a GitHub approval.
  std::optional<ReservedGithubCopy>& github_copy() { return github_copy_; }
  const std::optional<ReservedGithubCopy>& github_copy() const { return github_copy_; }

 private:
  // What a copy reads of the approval, worked out once per approval.
  void refresh_cache() const;

  CopyReview review_;
  std::optional<file_access::SourceDirectory> scratch_;
  std::optional<ReservedGithubCopy> github_copy_;
  mutable const void* cached_for_ = nullptr;
  mutable std::vector<source_inventory::NativeEntry> changed_;
  mutable std::set<std::string> approved_paths_;
};

class EntryGithubCheck final : public source_copy_manager::GithubCheckHolding {
 public:
  explicit EntryGithubCheck(source_github_check::GithubSourceCheck check)
      : check_(std::move(check)) {}

  source_github_check::GithubSourceCheck& check() { return check_; }

  bool process_idle() override { return check_.process().empty(); }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds grace) override {
    return check_.process().stop(grace);
  }
  bool matches(const source_copy_manager::InspectionBinding& inspection) const override {
    return check_.matches(inspection.import_ref, inspection.source_revision,
                          inspection.inspection_ref);
  }

 private:
  source_github_check::GithubSourceCheck check_;
};

}  // namespace caldermoss::imports::source_actions
