#pragma once

// Deciding that an imported command's guard may be forgotten: the process group is gone and its
// payload removed. Neither operation guesses: a step that cannot be confirmed answers "not yet".

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "imports/process/run/launch/process_launch.hpp"
#include "imports/source/guard/guard_records.hpp"

namespace caldermoss::imports::process_settlement {

using process_launch::VerificationProcesses;
using source_fault::SourceFault;
using source_guard::GuardSettlement;

inline constexpr std::string_view kProcessBindingFile = "process-binding.json";

// Settles the guard of a run still held in memory, its child guards first. Refuses while any
// child's end is unconfirmed, so no settlement is written for a group that may be alive. The
// endings it runs share `limit`.
std::expected<GuardSettlement, SourceFault> cleanup(
    VerificationProcesses& processes,
    std::chrono::nanoseconds limit = source_guard::kGroupEndGrace);

// Settles a preview job from its files alone: true when nothing of it can still run or remain.
std::expected<bool, SourceFault> settle_preview(const std::filesystem::path& processes_root,
                                                const std::string& job_ref,
                                                const std::string& preview_id,
                                                const std::string& native_generation);

enum class StoppedRuns {
  confirmed,    // nothing an earlier run saw stopped is left unsettled
  unconfirmed,  // one of them cannot be confirmed yet
  // This run's own generation is unknown, so a stopped guard could be this run's as well as an
  // earlier one's: none was touched, and none is vouched for.
  unknown_generation,
};

// Settles what earlier runs of the application in this boot left after seeing a guard child end
// without a settlement: each such child's guard is settled as stopped (which ends what it left
// running), then the run's own guard once no child of it is open. Runs of `current_generation`
// are this run's and left to it; without one, nothing is settled. Every ending it runs is held to
// what is left of `limit`, so one call takes about that long at most.
std::expected<StoppedRuns, SourceFault> settle_stopped(
    const std::filesystem::path& processes_root,
    const std::optional<std::string>& current_generation,
    std::chrono::nanoseconds limit = source_guard::kGroupEndGrace);

}  // namespace caldermoss::imports::process_settlement
