#pragma once

// The process groups a job started, remembered in the job's own directory so that whoever
// settles the job later can end them. A helper process that is killed leaves its children
// running, adopted by init; a parent-death signal does not help, as it follows the thread that
// forked, not the process. So each start is written down with what tells the process apart from
// a later one given the same id (its start time and the boot it ran in), and the settling side
// ends every recorded group that is still ours and waits for it to be gone.
//
//   GitProcess slot(started_groups::recorder(job / started_groups::kDirectory));
//   ... the job runs its commands in the slot, and may be killed ...
//   CALDERMOSS_CHECK(started_groups::end_all(job / started_groups::kDirectory, 10s));

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::started_groups {

using source_fault::SourceFault;

// The directory name a job keeps its records under.
inline constexpr std::string_view kDirectory = "started-groups";

struct StartedGroup {
  std::int64_t group = 0;        // the leader's process id, which is the group's id
  std::uint64_t start_time = 0;  // the leader's start, in clock ticks since boot
  std::string boot_id;           // the boot it started in

  // {"group","startTime","bootId"}, every member required, nothing else accepted.
  static std::expected<StartedGroup, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;

  friend bool operator==(const StartedGroup&, const StartedGroup&) = default;
};

// The leader `pid` as it runs now (a zombie too): EvidenceIncomplete when it cannot be read.
std::expected<StartedGroup, SourceFault> identify(pid_t pid);

// Writes the group as a new private record in `directory`, made (owner-only) when absent.
std::expected<void, SourceFault> record(const std::filesystem::path& directory,
                                        const StartedGroup& group);

// A spawn hook that records each child's group in `directory` before the child is used.
source_git_process::GitProcess::SpawnHook recorder(std::filesystem::path directory);

// Whether a live (not zombie) process of the recorded group is left that is still that group:
// the leader, when it is there, has the recorded start time, and no member started before it.
std::expected<bool, SourceFault> alive(const StartedGroup& group);

// Ends every group recorded in `directory` that still runs (TERM, then KILL shortly after) and
// waits at most `grace` for each to be gone: ShutdownUnconfirmed when one is not. A directory
// that does not exist records nothing; a record that cannot be read is EvidenceIncomplete, as it
// may stand for a group still running.
std::expected<void, SourceFault> end_all(const std::filesystem::path& directory,
                                         std::chrono::nanoseconds grace);

}  // namespace caldermoss::started_groups
