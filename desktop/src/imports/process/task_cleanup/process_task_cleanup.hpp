#pragma once

// Finding the guards of one project's coding-agent runs and showing, per run, that every process
// group started for it is gone and its files are cleaned up. Guards of an earlier native
// generation can be recovered first; stopped payloads are swept when a new agent service is ready.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::process_task_cleanup {

using source_fault::SourceFault;

inline constexpr std::string_view kCleanupUnavailable = "Native cleanup is unavailable.";
inline constexpr std::string_view kCleanupUnchecked = "Native cleanup could not be checked.";
inline constexpr std::string_view kCleanupUnverified =
    "Native cleanup evidence could not be verified.";

// One run whose every guard has a confirmed settlement.
struct TaskProcessSettlement {
  std::string runId;
  std::string taskId;
  std::string worktreeId;
  std::string workspacePath;
  std::string deviceId;
  std::string fileId;
  std::string settlementRef;
  std::vector<std::string> jobRefs;

  bool operator==(const TaskProcessSettlement&) const = default;
  json::Value to_json() const;
};

// The blocking scan of the processes root for one project, optionally one task and one run.
// With a current generation, guards of any other generation are recovered before they are read.
std::expected<std::vector<TaskProcessSettlement>, SourceFault> recover_scoped(
    const std::filesystem::path& root, const std::string& project,
    const std::optional<std::string>& task, const std::optional<std::string>& current_generation,
    const std::optional<std::string>& run);

// Where the job service keeps its guards and how it learns the current native generation.
struct ScopedOwners {
  std::optional<std::filesystem::path> root;
  // Keeps scans and sweeps of the root apart.
  std::mutex* lock = nullptr;
  std::function<std::expected<std::string, SourceFault>()> current_generation;
};

// The settlements of every fully settled run in scope, or one of the three texts above.
std::expected<std::vector<TaskProcessSettlement>, std::string> recover_task_owners(
    const ScopedOwners& owners, const std::string& project, const std::optional<std::string>& task,
    const std::optional<std::string>& run, bool settle_stale_generations);

// Cleans up the guards of stopped payloads under the root.
std::expected<void, SourceFault> recover_stopped_payloads(const std::filesystem::path& root,
                                                          std::mutex& lock);

}  // namespace caldermoss::imports::process_task_cleanup
