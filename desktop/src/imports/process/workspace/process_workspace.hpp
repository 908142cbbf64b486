#pragma once

// The workspace an imported command runs in: a fresh clone of the verified project copy at the
// recorded commit, never the copy itself, and a digest of its tracked state (commit, index and
// the content of every tracked file) taken before and after the command, so that the system can
// tell whether the command changed tracked files. Every Git command runs as its own guarded
// child, with the locked-down verification environment, against a private view of the Git
// directory rather than the project's own configuration.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_access/directory.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "imports/process/environment/process_environment.hpp"
#include "secret/secret_buffer.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_workspace {

using file_access::SourceDirectory;
using process_environment::Environment;
using process_environment::VerificationRuntime;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::uint64_t kCloneTimeLimitMs = 60000;
inline constexpr std::uint64_t kGitTimeLimitMs = 30000;

// How one guarded Git child ended.
struct GitRun {
  std::string stdout_bytes;
  std::optional<SourceFault> fault;
  std::optional<std::int32_t> code;
};

// What the workspace steps need of the run's guarded children: running one command to its end
// in a child guard, whether any child had to be retained (its Git view must then stay), and the
// owner guard's payload directory, where views are made and every Git child starts.
struct GitChildren {
  std::function<std::expected<GitRun, SourceFault>(
      const std::string& program, const std::vector<std::string>& args,
      const Environment& environment, const std::filesystem::path& working_directory,
      std::uint64_t time_limit_ms)>
      run;
  std::function<bool()> retained;
  std::function<std::expected<std::filesystem::path, SourceFault>()> payload;
};

// The run's verification processes (their `plain`, `retained` and `owner`) as GitChildren. They
// must outlive the result.
template <class Processes>
GitChildren guarded(Processes& processes) {
  return GitChildren{
      [&processes](const std::string& program, const std::vector<std::string>& args,
                   const Environment& environment, const std::filesystem::path& working_directory,
                   std::uint64_t time_limit_ms) -> std::expected<GitRun, SourceFault> {
        guard_stream_types::Environment plain;
        for (const auto& [name, value] : environment)
          plain.emplace(name, secret::SecretString::copy_of(value));
        auto ended =
            processes.plain(program, args, std::move(plain), working_directory, time_limit_ms);
        if (!ended)
          return std::unexpected(ended.error());
        return GitRun{std::move(ended->stdout_bytes), ended->fault, ended->code};
      },
      [&processes] { return !processes.retained.empty(); },
      [&processes] { return processes.owner.payload(); }};
}

// Clones `copy` at `expected` into the new directory `destination`, leaving a detached checkout
// with a minimal configuration (no remote, no branch settings).
std::expected<void, SourceFault> clone_into(const GitChildren& children,
                                            const VerificationRuntime& runtime,
                                            const Environment& environment,
                                            const SourceDirectory& copy, std::string_view expected,
                                            const std::filesystem::path& destination,
                                            const InspectionControl& control);

struct TrackedWorkspace {
  std::filesystem::path path;
  std::string expected;  // the commit it must be at
};

// The tracked-state digest, 64 lower-case hex digits. With `verify` the workspace must also be at
// its expected commit with an index that matches it and files that match the index.
std::expected<std::string, SourceFault> tracked_state(
    const GitChildren& children, const std::filesystem::path& git, const Environment& environment,
    const TrackedWorkspace& workspace, const InspectionControl& control, bool verify);

// One Git command against a fresh private view of the workspace's Git directory; its stdout.
// Failing or faulting is SourceChanged.
std::expected<std::string, SourceFault> git(const GitChildren& children,
                                            const std::filesystem::path& program,
                                            const Environment& environment,
                                            const std::filesystem::path& workspace,
                                            const std::vector<std::string>& args);

}  // namespace caldermoss::imports::process_workspace
