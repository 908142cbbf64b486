#pragma once

// The checkout a Docker preview job builds from: proving that the directory is the granted one
// and a plain repository, and telling whether it still stands on the granted revision with no
// change to a tracked file. Git never reads the checkout's own configuration here: it runs
// against a private view of the Git directory, so no filter driver, hook, monitor or other
// program the repository names can start.

#include <expected>
#include <filesystem>
#include <string>

#include "file_access/directory.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::previews::docker_source {

using file_access::SourceDirectory;
using imports::source_import_runtime::NativeImportRuntime;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::GitProcess;

inline constexpr std::string_view kCheckoutsDirectory = "project-previews";
inline constexpr std::string_view kCheckoutPrefix = "preview-";

// The granted workspace: where it is, the identity it had when granted (device and inode
// numbers as decimal text) and the commit it must stand on.
struct Workspace {
  std::filesystem::path path;
  std::string device_id;
  std::string file_id;
  std::string revision;
};

// Opens the checkout, which must lie directly in `app_data`/project-previews under a name
// beginning with "preview-", be reached without a link, have the granted identity and hold a
// real ".git" directory of its own (no linked worktree).
std::expected<SourceDirectory, SourceFault> checkout(const Workspace& workspace,
                                                     const std::filesystem::path& app_data);

// True when HEAD is the granted revision and no tracked file differs from it. Untracked files do
// not count. The private Git view is made in `scratch` and removed again before returning.
std::expected<bool, SourceFault> unchanged(const Workspace& workspace,
                                           const SourceDirectory& checkout,
                                           const NativeImportRuntime& runtime, GitProcess& slot,
                                           const InspectionControl& control,
                                           const SourceDirectory& scratch);

}  // namespace caldermoss::previews::docker_source
