/*
 * Supplies what an acquisition of a plain folder needs without running a real review: a copy plan,
 * a grant for that plan, and an approved review over a folder on disk. A test builds the plan from
 * its project path, wraps it with grant_for, creates a FolderReview on the source folder and
 * approves files before the copy reads the review. Shared ids tie these together: plan and source
 * agree on the import and on source revision 3, and grant and review agree on the review and
 * selection refs.
 */
#pragma once

// The review of a plain folder as the acquisition reads it, approving chosen files, for the tests
// that start from a completed copy.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/acquire/source_copy_acquire.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_acquire::folder_copy_fixture {

namespace fs = std::filesystem;
using file_access::FileIdentity;
using source_inventory::EntryKind;
using source_inventory::NativeEntry;

inline const std::string kImport = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
inline const std::string kOperation = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
inline const std::string kReview = "9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d";
inline const std::string kSelection = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A default stop_token can never be asked to stop, so work under this control is not cancelled
// through it. value() throws if the control cannot be made.
inline InspectionControl control() {
  return InspectionControl::create(std::stop_token{}, {}).value();
}

inline void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

// The plan of a copy into `project`, its operation directory beside it.
inline CopyPlan plan_for(const fs::path& project) {
  CopyPlan plan;
  plan.kind = "import_copy";
  plan.operationId = kOperation;
  plan.importRef = kImport;
  plan.projectId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  plan.workspaceGrantId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  plan.workspaceRootId = "e02fd0e4-00fd-490e-9ab1-45fbfa2a7bd5";
  plan.projectName = "Demo";
  plan.projectPath = project;
  // For a project at /w/Demo this gives /w/.caldermoss-copy-<operation id>.pending, with the
  // staged files in its "tree" directory. The project path must not end in a slash, or
  // parent_path() would be the project itself.
  plan.operationPath = project.parent_path() / (".caldermoss-copy-" + kOperation + ".pending");
  plan.stagingPath = plan.operationPath / "tree";
  plan.sourceRevision = 3;
  plan.markerNonce = "550e8400-e29b-41d4-a716-446655440000";
  plan.phase = "copying";
  return plan;
}

// A grant of the copy `plan` for the review's receipt and selection.
inline AcquisitionGrant grant_for(CopyPlan plan) {
  AcquisitionGrant grant;
  grant.plan = std::move(plan);
  grant.native_generation = "0f8fad5b-d9cb-469f-a165-70867728950e";
  grant.nonce = std::string(64, 'a');
  grant.review_ref = kReview;
  grant.selection_ref = kSelection;
  return grant;
}

// A review of a plain folder whose approval selected some of its files.
class FolderReview : public ApprovedReview {
 public:
  FolderReview(fs::path root, const git_fixture::RuntimeTree& tree) : root_(std::move(root)) {
    source_.import_ref = kImport;
    // The two revisions differ on purpose of use: the plan's sourceRevision of 3 matches
    // source_revision, not this one.
    source_.revision = 4;
    source_.source_revision = 3;
    source_types::PendingSelection selection;
    selection.selection_ref = kSelection;
    source_.selection = selection;
    runtime_ = source_import_runtime::NativeImportRuntime::capture_paths(
                   tree.root(), tree.git(), tree.gh(), {tree.library()})
                   .value();
  }

  // Records a file as it is at this moment, so it must exist already, and `path` is relative to
  // the root. Call it once per path: a repeat adds a second entry, while the set and the map still
  // hold one.
  void approve(const std::string& path) {
    NativeEntry entry;
    entry.path = path;
    entry.kind = EntryKind::file;
    entry.identity = FileIdentity::at(root_ / path).value();
    const std::string content = test_support::read_file(root_ / path);
    entry.content_sha256 = digest::sha256_hex(content).value();
    entries_.push_back(entry);
    approved_.insert(path);
    // Runs in the folder's parent, and hash-object without -w only computes the id and stores
    // nothing. The cut to 40 characters keeps the hex digits and drops any line end after them.
    const std::string blob =
        git_fixture::git(root_.parent_path(), {"hash-object", (root_ / path).string()});
    // 0100644 is Git's mode for a regular file that is not executable, and it is recorded whatever
    // mode the file has on disk.
    expected_[path] = {blob.substr(0, 40), 0100644, content.size()};
  }

  const source_types::StoredSource& stored_source() const override { return source_; }
  std::optional<ApprovalReceipt> receipt() const override { return receipt_; }
  std::optional<fs::path> boundary_root() const override { return root_; }
  // Null here, like the empty optionals below, is how the review says that the folder has no Git
  // side.
  const source_copy_git::CopyGitFacts* git_facts() const override { return nullptr; }
  std::optional<std::string> git_metadata() const override { return std::nullopt; }
  std::optional<std::string> github_publishing() const override { return std::nullopt; }
  std::span<const NativeEntry> changed_entries() const override { return entries_; }
  const std::set<std::string>& approved_paths() const override { return approved_; }
  std::expected<FileListing, SourceFault> expected_files(const InspectionControl&) const override {
    return expected_;
  }
  // Opens the root anew and checks the entries in order, stopping at the first failure. The bool
  // is ignored, and with nothing approved the check succeeds once the root opens.
  std::expected<void, SourceFault> verify_source(bool, const InspectionControl& c) override {
    auto root = held_root();
    if (!root)
      return std::unexpected(root.error());
    for (const auto& entry : entries_) {
      if (auto verified = entry.verify(*root, true, c); !verified)
        return verified;
    }
    return {};
  }
  std::expected<file_access::SourceDirectory, SourceFault> held_root() override {
    return file_access::SourceDirectory::open_matching(root_, file_access::identities_equal);
  }
  const source_import_runtime::NativeImportRuntime& runtime() const override { return runtime_; }
  source_git_process::GitProcess& git_process() override { return process_; }
  // emplace destroys the scratch directory handle held before, if there was one, so only the
  // latest is kept.
  void replace_scratch(file_access::SourceDirectory scratch) override {
    scratch_.emplace(std::move(scratch));
  }

  // The state is public, so a test can alter it after construction, for example by resetting
  // receipt_ to act as a review without a receipt.
  fs::path root_;
  source_types::StoredSource source_;
  std::optional<ApprovalReceipt> receipt_ = ApprovalReceipt{kReview, std::string(64, 'e')};
  std::vector<NativeEntry> entries_;
  std::set<std::string> approved_;
  FileListing expected_;
  source_import_runtime::NativeImportRuntime runtime_;
  source_git_process::GitProcess process_;
  std::optional<file_access::SourceDirectory> scratch_;
};

}  // namespace caldermoss::imports::source_copy_acquire::folder_copy_fixture
