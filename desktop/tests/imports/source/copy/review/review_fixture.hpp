/*
 * Sets up a temporary base directory, captures an import runtime from a fixture tree of tools, and
 * builds CopyReview objects over them. SetUp names the source directory but does not create it, so
 * a test first writes files with put or makes its own directory. It then calls make when a failure
 * is of interest, or reviewed for a review that has also been refreshed. Each review shares the
 * fixture's runtime and scratch directory.
 */
#pragma once

// A picked source on disk (a plain folder or a real repository), the stored source record that
// names it, a runtime whose Git records every call, and the review made from them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "file_access/owned_directory.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/review/source_copy_review.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::review_fixture {

namespace fs = std::filesystem;
using source_copy_review::CopyReview;
using source_copy_review::LocalMode;
using source_fault::InspectionControl;
using source_fault::InspectionLimits;
using source_fault::SourceFault;
using Kind = SourceFault::Kind;

inline constexpr std::string_view kImportRef = "5b0e8a4e-3c1f-4d2a-9e7b-1a2b3c4d5e6f";
inline constexpr std::string_view kSelectionRef = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

// A default stop_token has no stop source behind it, so no stop request can reach a control made
// here.
inline InspectionControl control(InspectionLimits limits = {}) {
  return InspectionControl::create(std::stop_token{}, limits).value();
}

// The selection carries the same 2 as source_revision while revision is 4, so code that mixes up
// the two counters gets a different number.
inline source_types::StoredSource stored_source(std::string label = "source") {
  source_types::StoredSource source;
  source.import_ref = std::string(kImportRef);
  source.revision = 4;
  source.source_revision = 2;
  source.selection = source_types::PendingSelection{
      source_types::SourceMode::local, std::string(kSelectionRef), 2, std::move(label), false};
  return source;
}

class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so paths built from base_ compare equal to
    // resolved ones.
    base_ = fs::canonical(dir_.path());
    source_ = base_ / "source";
    scratch_ = base_ / "scratch";
    fs::create_directory(scratch_);
    // Replaces whatever the umask left with 0700, so group and others have no access.
    fs::permissions(scratch_, fs::perms::owner_all);
    auto runtime = source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    ASSERT_TRUE(runtime) << runtime.error().user_text();
    runtime_ = std::move(*runtime);
  }

  // The parent of the first file is the source directory or lies below it, so the first call also
  // creates the source.
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories((source_ / relative).parent_path());
    test_support::write_file(source_ / relative, text);
  }

  std::expected<CopyReview, SourceFault> make(LocalMode mode = LocalMode::full,
                                              const fs::path& picked = {},
                                              std::optional<std::string> ref = std::nullopt) {
    // An empty picked path stands for source_. A directory that cannot be opened comes back as the
    // same SourceFault result as a refused review, so a test handles both alike.
    auto directory = file_access::SourceDirectory::open_matching(
        picked.empty() ? source_ : picked, file_access::owned_directory::same_inode);
    if (!directory)
      return std::unexpected(directory.error());
    return CopyReview::new_local(stored_source(), std::move(*directory), runtime_, scratch_, mode,
                                 std::move(ref), control());
  }

  // A review made and refreshed; fails the test when either step fails.
  CopyReview reviewed(LocalMode mode = LocalMode::full, const fs::path& picked = {}) {
    auto review = make(mode, picked);
    EXPECT_TRUE(review) << review.error().user_text();
    auto refreshed = review->refresh(control());
    EXPECT_TRUE(refreshed) << refreshed.error().user_text();
    return std::move(*review);
  }

  std::string git(const std::vector<std::string>& args) { return git_fixture::git(source_, args); }

  test_support::TempDir dir_;
  git_fixture::RuntimeTree tree_;
  fs::path base_;
  fs::path source_;
  fs::path scratch_;
  source_import_runtime::NativeImportRuntime runtime_;
};

}  // namespace caldermoss::imports::review_fixture
