#pragma once

// What a job started, remembered in the job's own directory so that whoever settles the job later
// can end it. A helper process that is killed leaves its children running, adopted by init; a
// parent-death signal does not help, as it follows the thread that forked, not the process.
//
// Where the system lets this process make a cgroup v2 (see shared/job_cgroup), in its own or in a
// scope the user's service manager makes for the run (shared/job_cgroup/scope), the job gets one
// of its own, recorded in its directory before the first command starts, and every command starts
// inside it: what its commands start stays in it however it clears its environment, changes its
// session or forks, and ending the job ends what is in it, over exactly when it is empty. The
// kernel lets one way out: a process of the job may write its own id into a cgroup its user may
// write, the one the job's lies below (this process's own, or its scope) included; it has then
// left the job, and the ending neither sees nor waits for it. The place is decided once for the
// run (containment) and handed to every helper that starts a job's commands. Only where there is
// no cgroup does the job rest on its mark alone.
//
// A recorded process or group id proves nothing: once its process is gone the kernel gives the id
// to someone else. So every command a job starts carries a mark in its environment, a random value
// written in the job's directory before the first command starts, which its descendants inherit
// wherever they go (another group, another session). Ending the job looks for the mark in each
// process's environment, holds a pidfd on each one that has it, checks the mark again and signals
// through the pidfd, so that an id reused in between is never signalled.
//
// A descendant may drop the mark (`env -i`, `env -u`). While a process of the job lives, its id
// is no one else's, and neither is the group or the session it leads: so a process in such a group
// or session, or a child of such a process, is the job's too, and is held and checked the same
// way. What dropped the mark after every process it could be traced to had ended (a process that
// cleared its environment and left its group and session, once its parent and the leaders had
// exited) is not seen, and not signalled.
//
//   GitProcess slot(started_groups::recorder(job / started_groups::kDirectory));
//   ... the job runs its commands in the slot, and may be killed ...
//   CALDERMOSS_CHECK(started_groups::end_all(job / started_groups::kDirectory, 10s));

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "process/process.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "source_fault/source_fault.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::started_groups {

using source_fault::SourceFault;

// The directory name a job keeps its records under.
inline constexpr std::string_view kDirectory = "started-groups";
// The record of the job's mark in that directory, and the variable that carries it.
inline constexpr std::string_view kMarkFile = "mark.json";
inline constexpr std::string_view kMarkVariable = "CALDERMOSS_JOB_MARK";

// {"mark"}: 32 lowercase hexadecimal digits, drawn once for the directory.
struct JobMark {
  std::string mark;

  static std::expected<JobMark, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

// What earlier versions wrote for each command, "<group>-<startTime>.json": still read, as a job
// may have been left with them. Such a record cannot prove that anything is ours, so nothing is
// ever signalled for it; it only keeps the job unsettled while its group may still run.
struct StartedGroup {
  std::int64_t group = 0;        // the leader's process id, which is the group's id
  std::uint64_t start_time = 0;  // the leader's start, in clock ticks since boot
  std::string boot_id;           // the boot it started in

  // {"group","startTime","bootId"}, every member required, nothing else accepted.
  static std::expected<StartedGroup, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;

  friend bool operator==(const StartedGroup&, const StartedGroup&) = default;
};

// For a helper mode the application starts with a place for its jobs: takes that place (the
// hand-over variable, removed from the environment so that nothing this process starts inherits
// it) as this run's decision. Called before the first job.
void take_handed();
// For every other launch: a hand-over variable in the application's own environment decides
// nothing (it came from whoever started the application); it is removed, and said once.
void drop_handed();

// The folder of the application's data where each run records the base it makes job cgroups in,
// and finds those of the runs before it: a run that lost a job acts on its cgroup record only
// right below one of them (see end_all). Set by the application before its first job; a process
// with none keeps its own base in memory only.
inline constexpr std::string_view kBasesDirectory = "job-containment";
void keep_bases_in(std::filesystem::path folder);

// Where this run's jobs are contained, decided at the first call and the same for the rest of
// the run: what take_handed() took, or else this process's own cgroup where it may write it, a
// scope of the user's service manager, or the mark alone, logged once whichever way it came. A
// handed place that fails its checks is a fault, and then no job starts here.
const std::expected<job_cgroup::Containment, SourceFault>& containment();

// Hands this run's containment to a helper about to start (its environment gets the entry), so
// that the jobs it starts are contained where this process's are. PolicyUnavailable, as for a
// job, when there is none to hand.
std::expected<void, SourceFault> hand_to(process::LaunchOptions& helper);

// Hooks that give every child the holder starts the mark of `directory` (made owner-only, with
// its mark, before the first child starts) and start it in the job's cgroup where the run
// decided on cgroups: made and recorded there for the job's first child in this process, and
// held for every later one, whatever the folder holds by then. A record already there is not
// taken. A mark or a cgroup that cannot be made starts nothing.
source_git_process::GitProcess::Hooks recorder(std::filesystem::path directory);

// What a helper that starts a job's commands tells the application of them before the first
// runs, over the channel they share: the mark it gives them, and the cgroup it made for them
// where the run decided on cgroups. One line: {"jobMark","cgroupPath","cgroupId","cgroupBootId"},
// the three cgroup members null in the mark alone.
struct Told {
  JobMark mark;
  std::optional<job_cgroup::CgroupRecord> cgroup;

  static std::expected<Told, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

// For such a helper: makes the job's mark and, where the run decided on cgroups, its cgroup now,
// held as recorder() holds them, so that what it returns can be told before the first command.
std::expected<Told, SourceFault> hold_for_telling(const std::filesystem::path& directory);
// The same, told at once as one line on `output` (the channel to the application), before the
// first command of the job of `directory` runs: should the helper be killed, the application
// ends the job by what it was told, never by the folder, which the job's processes can rewrite.
// Where they cannot be made, nothing is told, and the first command fails as it would have.
std::expected<void, SourceFault> tell(int output, const std::filesystem::path& directory);

// For the application: what the helper starting the job of `directory` told. From here on the
// job is ended here through that (see end_all), never through the folder's records: the told
// cgroup is opened, when the job is ended, right below this run's own base and checked to be
// that one (one gone had emptied), and one that does not hold keeps the ending unconfirmed while
// the told mark is still followed. Nothing is held open meanwhile.
void told(const std::filesystem::path& directory, Told what);
// For the application: the helper of the job of `directory` confirmed its ending itself, so what
// it told is let go.
void forget(const std::filesystem::path& directory);

// Ends the job of `directory`. Where this process started its commands, or was told of them:
// through the cgroup it made (or was told of) and holds, or where the run decided on the mark
// alone, through the marks it gave (or was told of);
// the folder's records are retired unread. Otherwise (a job this process did not start, or lost
// with an earlier run) from what `directory` holds, which the job's processes can rewrite: every
// cgroup named for the job right below a base this run or a run before it recorded in this boot,
// whatever its cgroup record says, which only says where to look first (see
// job_cgroup::end_recorded; a record naming any other cgroup keeps the ending unconfirmed while
// that one holds anything, and is never acted on), and then every process that carries the
// recorded mark, with every process in a group or session one of them leads and every child of
// one, found again until none is added (TERM, then KILL shortly after); both also when the cgroup
// record cannot be read. Waits at most `grace` for them to be gone; confirmed once the job's
// cgroups are then found empty within it; then retires the records, so that nothing is left to
// stand for the job. Nothing is signalled that is not held by a pidfd through which the mark, or
// the tie to a live process of the job, was seen again. ShutdownUnconfirmed when one does not end,
// when /proc cannot be read, or when an earlier version's record names a group that may still run;
// EvidenceIncomplete when a record cannot be read, or names an id no process can have. A directory
// that does not exist records nothing.
std::expected<void, SourceFault> end_all(const std::filesystem::path& directory,
                                         std::chrono::nanoseconds grace);

}  // namespace caldermoss::started_groups
