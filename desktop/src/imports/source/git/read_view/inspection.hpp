#pragma once

// Reading a picked local repository without trusting it. Every Git child of an inspection runs in
// a private scratch directory (its home, temporary and configuration directory), is pointed at
// the repository by explicit paths, has every filter driver the repository declares switched off,
// runs supervised with a byte and time budget, must exit cleanly, and is followed by a check that
// the repository's directories are still the ones examined.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "secret/secret_buffer.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_git_read_view {

using file_access::SourceDirectory;
using source_boundary::GitBoundary;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::GitProcess;
using source_import_runtime::NativeImportRuntime;

inline constexpr std::uint64_t kGitTimeLimitSeconds = 30;
inline constexpr std::uint64_t kIgnoredListingBytes = 67108864;

// A fresh "inspection-XXXXXX" directory holding "home" and "tmp", removed with everything in it
// when the workspace is dropped.
class InspectionWorkspace {
 public:
  static std::expected<InspectionWorkspace, SourceFault> create(
      const std::filesystem::path& parent);

  InspectionWorkspace(InspectionWorkspace&& other) noexcept;
  InspectionWorkspace& operator=(InspectionWorkspace&& other) noexcept;
  ~InspectionWorkspace();

  const std::filesystem::path& path() const { return path_; }
  const SourceDirectory& directory() const { return *directory_; }
  // Leaves the directory on disk when the workspace is dropped: a child that may still run in
  // it must not lose its home and temporary files.
  void keep_on_disk() { kept_ = true; }

 private:
  InspectionWorkspace(std::filesystem::path path, SourceDirectory directory);
  void remove();

  std::filesystem::path path_;
  std::optional<SourceDirectory> directory_;
  bool kept_ = false;
};

// Removes from `parent` the inspection workspaces that an earlier run left there: directories
// named as create names them that hold nothing but their own "home" and "tmp". Only for a parent
// no inspection of this run uses yet. One holding anything else may be a copy's workspace, and
// stays for the record that names it. Returns how many went.
std::expected<std::size_t, SourceFault> remove_left_workspaces(const std::filesystem::path& parent);

// The reader of one local repository. It refers to what its caller holds: the boundary, the
// verified runtime, the process slot a stop request reaches, and the workspace.
class CopyGitReader {
 public:
  CopyGitReader(const GitBoundary& boundary, const NativeImportRuntime& runtime,
                GitProcess& process, const InspectionWorkspace& workspace)
      : boundary_(&boundary), runtime_(&runtime), process_(&process), workspace_(&workspace) {}

  const GitBoundary& boundary() const { return *boundary_; }
  const NativeImportRuntime& runtime() const { return *runtime_; }
  GitProcess& process() const { return *process_; }
  const InspectionWorkspace& workspace() const { return *workspace_; }

  // Filter drivers the repository declares; every later command switches them off.
  const std::set<std::string>& filter_drivers() const { return filter_drivers_; }
  void add_filter_driver(std::string name) { filter_drivers_.insert(std::move(name)); }

  // One Git command (arguments without the program) and its stdout, wiped when released.
  std::expected<secret::SecretBuffer, SourceFault> read(
      const std::vector<std::string>& arguments, std::uint64_t stdout_limit,
      const InspectionControl& control, std::optional<std::string_view> input = std::nullopt) const;

  // The untracked paths the repository's ignore rules exclude; a wholly ignored directory once,
  // with its trailing "/".
  std::expected<std::set<std::string>, SourceFault> ignored_paths(
      const InspectionControl& control) const;

 private:
  const GitBoundary* boundary_;
  const NativeImportRuntime* runtime_;
  GitProcess* process_;
  const InspectionWorkspace* workspace_;
  std::set<std::string> filter_drivers_;
};

// A NUL-separated list of relative paths (a directory may end in "/") as a sorted set.
std::expected<std::set<std::string>, SourceFault> nul_path_list(std::string_view bytes);

}  // namespace caldermoss::imports::source_git_read_view
