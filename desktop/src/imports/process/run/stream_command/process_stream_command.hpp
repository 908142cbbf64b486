#pragma once

// One imported command fully resolved and about to run in a guard child: what to run, where, with
// which ordinary environment. Turning it into the child's launch is the last gate before a
// process exists, so the pinned runtime, the guard and the workspace are checked once more there.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_access/directory.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_stream_command {

using file_access::SourceDirectory;
using guard_stream_types::Environment;
using guard_stream_types::StreamLaunch;
using guard_stream_types::StreamTargetKind;
using source_fault::SourceFault;
using source_guard::GuardDirectory;
using source_stream_process::OutputMode;
using source_stream_process::StreamProvider;

struct EnvironmentStreamCommand {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> maximum_output;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
  SourceDirectory workspace;
  std::string cwd = ".";
  OutputMode output_mode = OutputMode::text;
  StreamTargetKind target_kind = StreamTargetKind::preview;
  std::optional<StreamProvider> provider;
};

// The launch of `command` in `guard` with the project's values, which leave only inside the
// launch. Command and values are used up either way; a failure drops them.
std::expected<StreamLaunch, SourceFault> into_launch(EnvironmentStreamCommand command,
                                                     const GuardDirectory& guard,
                                                     Environment project_values);

}  // namespace caldermoss::imports::process_stream_command
