#pragma once

// The private Git workspace in which a copied repository is assembled: created in the owned copy
// with a record of the operation that owns it, bound to the read view of a local source, checked
// again before every use, and published into the owned copy's tree. Git runs on it through
// owned_git, with the repository located inside the tree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/directory.hpp"
#include "file_access/stage_identity.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_copy_git_execution {

using file_access::SourceDirectory;
using file_access::StageIdentity;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kWorkspaceRecord = "git-workspace.json";
inline constexpr std::string_view kSourceViewRecord = "git-source-view.json";
inline constexpr std::uint64_t kRecordLimit = 32768;
inline constexpr std::uint64_t kOwnedGitStdout = 1048576;

// What the workspace needs of the owned copy of an import: its root and its tree, each a fresh
// handle checked by the owned copy itself.
class OwnedCopyDirectories {
 public:
  virtual ~OwnedCopyDirectories() = default;
  virtual std::expected<SourceDirectory, SourceFault> scratch() const = 0;
  virtual std::expected<SourceDirectory, SourceFault> tree() const = 0;
};

struct WorkspaceOwner {
  std::string operationRef;
  std::string nativeGeneration;
  std::string nonce;
  std::string workspacePath;
  StageIdentity workspaceIdentity;
  std::string destinationPath;
  StageIdentity destinationIdentity;

  static std::expected<WorkspaceOwner, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

struct SourceViewOwner {
  std::string operationRef;
  std::string nativeGeneration;
  std::string nonce;
  std::string sourcePath;
  StageIdentity sourceIdentity;
  StageIdentity workspaceIdentity;

  static std::expected<SourceViewOwner, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

class GitWorkspace {
 public:
  // Creates the workspace record in the owned copy, or re-opens the one this very operation made.
  static std::expected<GitWorkspace, SourceFault> create(const OwnedCopyDirectories& copy,
                                                         std::string_view operation_id,
                                                         std::string_view native_generation,
                                                         std::string_view nonce,
                                                         const InspectionControl& control);

  // The tree, re-opened and checked together with the workspace.
  std::expected<SourceDirectory, SourceFault> tree() const;
  std::expected<void, SourceFault> bind_source(const OwnedCopyDirectories& copy,
                                               const SourceDirectory& source,
                                               const InspectionControl& control) const;
  std::expected<void, SourceFault> verify_source(const OwnedCopyDirectories& copy,
                                                 const SourceDirectory& source,
                                                 const InspectionControl& control) const;
  // Publishing has to copy: the tree is not that directory.
  bool copies_to(const SourceDirectory& directory) const;
  // The owned copy's tree, filled from the workspace's when it lies elsewhere. Refused unless the
  // caller's processes in the workspace are confirmed stopped.
  std::expected<SourceDirectory, SourceFault> publish(const OwnedCopyDirectories& copy,
                                                      bool processes_stopped,
                                                      const InspectionControl& control) const;

  const SourceDirectory& workspace_directory() const { return workspace_; }
  const SourceDirectory& tree_directory() const { return tree_; }

 private:
  GitWorkspace(SourceDirectory workspace, SourceDirectory tree)
      : workspace_(std::move(workspace)), tree_(std::move(tree)) {}

  SourceDirectory workspace_;
  SourceDirectory tree_;
};

// Removes a workspace that lies outside the owned copy (a "workspace" directory inside an
// "inspection-" directory) together with its emptied parent; nothing when there is none.
std::expected<void, SourceFault> discard_workspace(const OwnedCopyDirectories& copy,
                                                   std::string_view operation_id,
                                                   const InspectionControl& control);

// Copies `source` into the empty `destination`, each file verified by its digest read back.
std::expected<void, SourceFault> copy_tree(const SourceDirectory& source,
                                           const SourceDirectory& destination,
                                           const InspectionControl& control, std::uint64_t depth,
                                           std::uint64_t& entries, std::uint64_t& bytes);

// What owned_git runs with: the copy's runtime, the owned copy's root (with "home" and "tmp")
// and the copy's process slot.
struct CopyContext {
  const source_import_runtime::NativeImportRuntime& runtime;
  const SourceDirectory& root;
  source_git_process::GitProcess& process;
};

// Git on the repository inside `work_tree` (its ".git"), its stdout as text. Filter drivers and
// other program-starting settings of that repository's configuration are switched off.
std::expected<std::string, SourceFault> owned_git(const CopyContext& context,
                                                  const SourceDirectory& work_tree,
                                                  const std::vector<std::string>& arguments,
                                                  const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_git_execution
