#pragma once

// The guard child: it checks its first line and the guard directory it names, runs the launch's
// program with its output masked, reports every step as an event line and settles the guard
// before it reports the end.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "guard_stream_types/guard_stream_types.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::guard_stream_entry {

using guard_stream_types::SourceFault;
using guard_stream_types::StreamLaunch;

inline constexpr std::string_view kIntentFile = "stream-intent.json";
inline constexpr std::string_view kFailureFile = "stream-failure.json";

// The first line a guard child reads.
struct GuardInit {
  std::string markerDirectory;
  source_guard::GuardBinding binding;
  std::optional<StreamLaunch> stream;

  static std::expected<GuardInit, json::ReadError> read(std::string_view text);
  // The line to send, newline included; refused when over the line limit.
  std::expected<secret::SecretString, SourceFault> line() const;
};

// Runs one stream; `input` continues after the first line.
std::expected<void, SourceFault> run(int input, int output,
                                     const source_guard::GuardDirectory& guard,
                                     const StreamLaunch& launch,
                                     source_git_process::GitProcess& slot);

// The whole guard mode on this process's standard input and output: 0 or 1.
int guard_main(int input, int output);

}  // namespace caldermoss::imports::guard_stream_entry
