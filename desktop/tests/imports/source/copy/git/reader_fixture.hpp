/*
 * Sets up what the git reader tests share and builds the reader in steps. SetUp makes the
 * directories and captures the runtime but leaves the repository to the test. Opening then
 * discovers the boundary, creates the workspace and joins both with the runtime and the process
 * slot into a reader. The reader works over these members, so they are declared before it and
 * replaced only once it is gone.
 */
#pragma once

// A real repository made with this machine's git, its discovered boundary, a pinned runtime whose
// Git records every call, an inspection workspace and the reader over all of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "git_fixture/git_fixture.hpp"
#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::reader_fixture {

namespace fs = std::filesystem;
using source_fault::InspectionControl;
using source_fault::InspectionLimits;
using source_fault::SourceFault;
using Kind = SourceFault::Kind;

// The stop grace is set to ten seconds whatever the caller passed, and the other limits stay as
// given. Limits that are refused make value() throw and fail the test.
inline InspectionControl control(InspectionLimits limits = {}) {
  limits.stop_grace = std::chrono::seconds(10);
  return InspectionControl::create(std::stop_token{}, limits).value();
}

inline void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical path has no symbolic links left in it, so paths built from it can be compared
    // as text with those that git and the code report.
    base_ = fs::canonical(dir_.path());
    repo_ = base_ / "repo";
    scratch_ = base_ / "scratch";
    fs::create_directory(scratch_);
    fs::permissions(scratch_, fs::perms::owner_all);
    auto runtime = source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    ASSERT_TRUE(runtime) << runtime.error().user_text();
    runtime_ = std::move(*runtime);
  }

  // The reader over the repository as it is now; empty when the boundary was refused.
  std::expected<source_git_read_view::CopyGitReader*, SourceFault> open(
      const InspectionControl& c = control()) {
    // The old reader goes before the workspace and the boundary it was built over.
    reader_.reset();
    workspace_.reset();
    auto boundary = source_boundary::discover(repo_, c);
    if (!boundary)
      return std::unexpected(boundary.error());
    boundary_ = std::make_unique<source_boundary::SourceBoundary>(std::move(*boundary));
    if (!boundary_->repository())
      return std::unexpected(SourceFault(Kind::UnsafePath));
    auto workspace = source_git_read_view::InspectionWorkspace::create(scratch_);
    if (!workspace)
      return std::unexpected(workspace.error());
    // The workspace is moved into its member first, so that the reader is built over the object
    // that stays.
    workspace_.emplace(std::move(*workspace));
    reader_.emplace(*boundary_->repository(), runtime_, slot_, *workspace_);
    return &*reader_;
  }

  // Opens on first use and returns the same reader afterwards. A repository replaced later is
  // still judged by the first boundary, and open() has to be called to discover it again.
  source_git_read_view::CopyGitReader& reader() {
    if (!reader_) {
      auto opened = open();
      EXPECT_TRUE(opened) << opened.error().user_text();
    }
    return *reader_;
  }

  std::string git(const std::vector<std::string>& args) { return git_fixture::git(repo_, args); }
  fs::path git_dir() const { return repo_ / ".git"; }

  // Members are destroyed from last to first, so the reader ends before the workspace, the slot
  // and the boundary, and the temporary directory goes last.
  test_support::TempDir dir_;
  git_fixture::RuntimeTree tree_;
  fs::path base_;
  fs::path repo_;
  fs::path scratch_;
  source_import_runtime::NativeImportRuntime runtime_;
  std::unique_ptr<source_boundary::SourceBoundary> boundary_;
  source_git_process::GitProcess slot_;
  std::optional<source_git_read_view::InspectionWorkspace> workspace_;
  std::optional<source_git_read_view::CopyGitReader> reader_;
};

}  // namespace caldermoss::imports::reader_fixture
