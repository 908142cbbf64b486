#pragma once

// The one way the import builds a Git command: the runtime's own pinned Git, none of the user's
// environment, configuration, hooks, attributes, credentials or prompts, no optional locks, no
// automatic maintenance, no transport unless the caller allows one, and everything Git writes
// kept inside a private directory of the caller.
//
//   auto git = environment(runtime, workspace);     // base command
//   copy_boundary(*git, boundary);                  // read a source repository in place
//   git->arg("rev-parse") ...;                      // the caller's own options and arguments
//   auto [wrapped, watch] = *supervise_read(std::move(*git), workspace);
//   anchor(wrapped, directory);                     // last: where the child starts

#include <expected>
#include <filesystem>
#include <string_view>

#include "file_access/directory.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/command.hpp"

namespace caldermoss::imports::source_git_command {

using source_fault::SourceFault;
using source_git_process::Command;
using source_import_runtime::NativeImportRuntime;

// The runtime's library directories reach its programs through the loader's search path.
inline constexpr std::string_view kLibraryPathVariable = "LD_LIBRARY_PATH";

// The base command in `private_directory` (an absolute path the caller owns, holding "home",
// "tmp" and, as far as the command needs them, "git" and "worktree"). Nothing is created.
std::expected<Command, SourceFault> environment(const NativeImportRuntime& runtime,
                                                const std::filesystem::path& private_directory);

// Points the repository variables at the source's own directories; home, temporary and
// configuration directories stay private.
void copy_boundary(Command& command, const source_boundary::GitBoundary& boundary);

// The child starts in the directory the handle holds, whatever its path names by then.
std::expected<void, SourceFault> anchor(Command& command,
                                        const file_access::SourceDirectory& directory);

// The directories joined with ":"; PolicyUnavailable when one of them holds ":".
std::expected<std::string, SourceFault> join_paths(const std::vector<std::string>& directories);

}  // namespace caldermoss::imports::source_git_command
