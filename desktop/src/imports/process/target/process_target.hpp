#pragma once

// Where an imported command may run. A grant names a workspace by path, identity and revision;
// it is accepted only at the one location the application owns for that kind of target, opened
// by handle, and proven to be the recorded directory on the recorded commit (and branch). Nothing
// here writes or starts anything.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "imports/process/git/refs/process_git_refs.hpp"
#include "imports/process/types/process_types.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_target {

using file_access::SourceDirectory;
using process_git_refs::resolve_reference;
using process_types::ProcessCommon;
using process_types::ProcessTarget;
using process_types::ProcessWorkspace;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kTaskWorktrees = "task-worktrees";
inline constexpr std::string_view kProjectPreviews = "project-previews";
inline constexpr std::string_view kPreviewPrefix = "preview-";

// The grant's workspace, opened: a coding agent's worktree or a preview's working tree on its
// revision, or a preview checkout's empty directory. `data_directory` is the application data
// directory in its canonical form. The grant's source must still be held.
std::expected<SourceDirectory, SourceFault> held(const ProcessCommon& grant,
                                                 const std::filesystem::path& data_directory,
                                                 const InspectionControl& control);

// A Git working tree by handle, on `workspace.revision` (and on `branch` when one is expected).
std::expected<SourceDirectory, SourceFault> open(const ProcessWorkspace& workspace,
                                                 const std::optional<std::string>& branch,
                                                 const InspectionControl& control);

// 1 to 255 bytes, no control character.
bool valid_run_id(std::string_view text);

// The working directory relative to the workspace, whatever the kind of target.
const std::string& cwd(const ProcessTarget& target);

}  // namespace caldermoss::imports::process_target
