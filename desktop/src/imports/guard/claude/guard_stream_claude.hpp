#pragma once

// Claude gets the project values from a shell file that it sources itself, named by
// CLAUDE_ENV_FILE, instead of its process environment.

#include <expected>

#include "file_access/directory.hpp"
#include "source_fault/inspection.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::imports::guard_stream_claude {

using source_stream_process::Command;
using source_stream_process::ProjectEnvironment;
using source_stream_process::SourceFault;

inline constexpr std::string_view kEnvironmentDirectory = "command-environment";
inline constexpr std::string_view kEnvironmentFile = "claude-env.sh";

// The script text: one `export NAME='value'` line per value, in name order.
std::expected<secret::SecretString, SourceFault> script(const ProjectEnvironment& values);

// Writes the script as a new file in a new directory under `payload` and points the command at
// it. The directory must not exist yet.
std::expected<void, SourceFault> prepare(const file_access::SourceDirectory& payload,
                                         const ProjectEnvironment& values, Command& command);

// Removes what prepare wrote; a missing file or directory is not an error.
void remove(const file_access::SourceDirectory& payload);

}  // namespace caldermoss::imports::guard_stream_claude
