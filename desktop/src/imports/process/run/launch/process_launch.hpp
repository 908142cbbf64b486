#pragma once

// Starting guard children of this executable for one imported-command process: the main command
// and the short verification commands that prepare its workspace. Each child owns a guard
// directory of its own below the process's guard, so the run's cleanup can find every one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "guard_stream_types/guard_stream_types.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_launch {

using guard_stream_driver::StreamDriver;
using guard_stream_types::Environment;
using guard_stream_types::StreamLaunch;
using source_fault::SourceFault;
using source_guard::GuardBinding;
using source_guard::GuardDirectory;
using source_guard::NativeImportRuntime;

inline constexpr std::string_view kGuardArgument = guard_stream_driver::kGuardChildArgument;
inline constexpr std::string_view kChildGuards = "guards";
inline constexpr std::uint64_t kMaxLocalOutput = 4194304;

// How long a guard child is given; tests shorten them.
struct Timings {
  std::chrono::milliseconds finish = std::chrono::seconds(10);
  std::chrono::milliseconds cancel = std::chrono::seconds(12);
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);
};

struct LocalOutput {
  std::string stdout_bytes;
  std::optional<SourceFault> fault;
  std::optional<std::int32_t> code;
};

class VerificationProcesses {
 public:
  VerificationProcesses(GuardDirectory owner_guard, NativeImportRuntime pinned,
                        std::stop_token stop)
      : owner(std::move(owner_guard)), runtime(std::move(pinned)), cancelled(std::move(stop)) {}

  VerificationProcesses(VerificationProcesses&&) noexcept = default;
  VerificationProcesses& operator=(VerificationProcesses&&) noexcept = default;

  // Never fails as such: a driver that could not start carries its fault, so callers drive one
  // kind of object either way.
  StreamDriver start(GuardDirectory guard, StreamLaunch launch) const;
  // One more guard directory, below the owner's payload, recorded in `children` and in a child
  // record of the owner.
  std::expected<GuardDirectory, SourceFault> child_owner();
  // Runs one command to its end under a child guard and collects its standard output.
  std::expected<LocalOutput, SourceFault> plain(const std::string& program,
                                                const std::vector<std::string>& args,
                                                Environment environment,
                                                const std::filesystem::path& working_directory,
                                                std::uint64_t time_limit_ms);

  bool is_cancelled() const { return cancelled.stop_requested(); }

  GuardDirectory owner;
  NativeImportRuntime runtime;
  // Drivers of children whose end was not confirmed: kept so their guards stay held.
  std::vector<StreamDriver> retained;
  std::vector<GuardBinding> children;
  std::stop_token cancelled;
  // The program started in guard mode; empty means this very executable.
  std::filesystem::path executable;
  Timings timings;
  // Whether a guard child could not be started for the user's process limit: the job then never
  // ran, and its end says that rather than an exit of its program.
  mutable bool at_process_limit = false;
};

// The name of the owner's record of one child guard.
std::string child_record_name(const GuardBinding& child);

}  // namespace caldermoss::imports::process_launch
