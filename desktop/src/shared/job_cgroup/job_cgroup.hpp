#pragma once

// A cgroup v2 of the job's own, where the system lets this process make one: every command the
// job starts joins it before it runs any code, and so does everything those commands start, with
// no way out by clearing the environment, `setsid`, forking twice, changing user or hiding memory.
// Ending the job ends what is in it; it is over exactly when the kernel reports it empty.
//
// What it does not follow: the kernel lets a process move itself into any cgroup whose
// `cgroup.procs` its user may write, as long as its user may also write the cgroup both lie
// below. A job's process may so move into the cgroup the job's was made in (this process's own,
// or its scope), or any other of its user's, and is then no longer the job's: the ending neither
// signals it nor waits for it.
//
//   const auto base = job_cgroup::find_base();              // nothing: no cgroup for jobs here
//   CALDERMOSS_TRY(cgroup, job_cgroup::make(job_directory, *base));
//   options.cgroup = dup(cgroup.directory);                 // the child starts inside
//   ...
//   CALDERMOSS_CHECK(job_cgroup::end(cgroup, 10s));         // through what was made
//
// The cgroup is recorded in the job's directory with its id (the inode of its directory) and the
// boot, for a later run that lost the job (end_recorded). A job's process can rewrite that record:
// the run that made the cgroup never reads it back, and a later run takes it only as where to
// look first. What it acts on and confirms from is what it looks at: every cgroup named for the
// job (its name carries the device and inode of the job's folder) right below a base a run of this
// boot recorded for itself (record_base), each opened there and found empty, or ended until it is.
// A cgroup the record names that is not such a one is never touched.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::job_cgroup {

using source_fault::SourceFault;

// The record of the job's cgroup, beside the job's other records.
inline constexpr std::string_view kRecordFile = "cgroup.json";
// Dev and ci builds only: "none" offers no cgroup; a path makes job cgroups below that one;
// "scope" counts this process's own cgroup as not writable, so that a scope is asked for.
inline constexpr std::string_view kBaseVariable = "CALDERMOSS_TEST_JOB_CGROUP_BASE";
inline constexpr std::string_view kAskForScope = "scope";
// Every job cgroup's name starts so; the rest is this process's pid namespace (the inode of
// /proc/self/ns/pid), its id there, the device and inode of the job's folder ("<device>.<inode>")
// and a random token.
inline constexpr std::string_view kNamePrefix = "caldermoss-job-";
// How long an ending waits after its TERM before it kills what is left: at most this, and at
// most half the grace, so that the wait after the KILL still has time.
inline constexpr auto kKillAfterAtMost = std::chrono::milliseconds(100);

// {"path","id","bootId"}, every member required, nothing else accepted.
struct CgroupRecord {
  std::string path;      // the cgroup's directory, absolute
  std::uint64_t id = 0;  // the inode of that directory, which is the cgroup's id
  std::string boot_id;   // the boot it was made in

  static std::expected<CgroupRecord, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
  friend bool operator==(const CgroupRecord&, const CgroupRecord&) = default;
};

// The directory of this process's own cgroup in the unified hierarchy (found from the mounts,
// which hybrid systems keep apart from the v1 controllers, and the "0::" line of
// /proc/self/cgroup), when this process may make cgroups in it: as root, or in a subtree
// delegated to its user. Nothing otherwise (then shared/job_cgroup/scope may ask for a scope).
std::optional<std::filesystem::path> find_base();
// The same without the test override.
std::optional<std::filesystem::path> own_base();
// This process's cgroup in the unified hierarchy, from the "0::" line of /proc/self/cgroup.
std::optional<std::string> own_cgroup();
// The same as own_base() from the texts of /proc/self/mountinfo and /proc/self/cgroup, without
// the check that it may be written. Only a cgroup2 mount that the mount tree leaves in view
// counts: none on the same parent sits on or above its point, none on its root, none above it.
std::optional<std::filesystem::path> base_from(std::string_view mountinfo,
                                               std::string_view self_cgroup);

// Says once per run, at the first job, whether jobs get cgroups (below `base`) or only the mark.
void log_mode_once(const std::optional<std::filesystem::path>& base);

// Where this run's jobs are contained, decided once by the application and handed to every
// helper process it starts that starts a job's commands, so that no helper finds another place
// (or none) for its jobs. Nothing: the mark alone.
struct Containment {
  struct Base {
    std::filesystem::path path;
    std::uint64_t id = 0;  // the inode of its directory
    std::string boot_id;
    friend bool operator==(const Base&, const Base&) = default;
  };
  std::optional<Base> base;

  // `base` (nothing: the mark alone) with its identity now; nothing when it cannot be read.
  static std::optional<Containment> of(const std::optional<std::filesystem::path>& base);
  // The environment entry ("NAME=value") that hands it to a helper.
  std::string entry() const;
  friend bool operator==(const Containment&, const Containment&) = default;
};
// The variable that carries it: "mark", or "cgroup <id> <boot> <path>".
inline constexpr std::string_view kHandedVariable = "CALDERMOSS_JOB_CONTAINMENT";

// What `value` hands over, checked on arrival: the base must still be the directory of that id
// in this boot, in the unified hierarchy, and this process must be able to make cgroups in it.
// PolicyUnavailable when it is not, EvidenceIncomplete when the value is not one.
std::expected<Containment, SourceFault> handed(std::string_view value);

// A job's cgroup as the process that made it holds it for the job's life: its record, the
// cgroup it was made in and itself, open. What the job's folder says later changes nothing here.
struct JobCgroup {
  CgroupRecord record;
  unique_fd::UniqueFd parent;
  unique_fd::UniqueFd directory;
  std::string name;

  // It has been removed (by an ending of another process, once it had emptied).
  bool removed() const;
};

// A new cgroup below `base` (the run's decision, opened and checked to be still that directory)
// for the job whose records are kept in `directory` (an existing owner-only directory), recorded
// there (after removing the empty job cgroups below `base` that processes now gone made). A
// record that is already there is not this process's, and is never taken: EvidenceIncomplete, as
// for a record that cannot be written. PolicyUnavailable when none can be made.
std::expected<JobCgroup, SourceFault> make(const std::filesystem::path& directory,
                                           const Containment::Base& base);

// The cgroup a helper that made it told this process of, opened right below `base` (this run's
// own, the one handed to the helper) by its name and checked to be that very cgroup of this
// boot: the record in the job's folder is never read for it. Nothing when it is gone (it had
// emptied: no other cgroup gets its name); ShutdownUnconfirmed when it is not that one, or not
// where this run puts its jobs, as then nothing says where the job is.
std::expected<std::optional<JobCgroup>, SourceFault> open_told(const CgroupRecord& told,
                                                               const Containment::Base& base);

// How what outlives the TERM is ended: `cgroup.kill`, or freezing the cgroup, killing each and
// thawing until it is empty (for kernels without `cgroup.kill`, and to test that way).
enum class Kill { kill_file, freeze };

// TERM to every process the cgroup and those below it list, where they can be read, each through
// a pidfd opened from a listing and found in the next; then, shortly after, KILL to all that is
// left in it and below it, whatever the job made there; waits at most `grace` for it to be
// empty, then removes it. Nothing outside it is signalled. ShutdownUnconfirmed while anything
// remains in it, or when it cannot be read. A held cgroup that was removed had emptied.
std::expected<void, SourceFault> end(const JobCgroup& held, std::chrono::nanoseconds grace,
                                     Kill how = Kill::kill_file);

// Each run that makes job cgroups records its base in `folder` (an owner-only directory, made
// when missing), one file each, named so; a base already recorded in this boot is not again.
inline constexpr std::string_view kBaseRecordPrefix = "base-";
std::expected<void, SourceFault> record_base(const std::filesystem::path& folder,
                                             const Containment::Base& base);
// The bases recorded in `folder` in this boot whose directories are there; the records of other
// boots, and of bases gone, are removed. Nothing when the folder is missing or not private.
std::vector<Containment::Base> recorded_bases(const std::filesystem::path& folder);

// What a later run made of a job's record.
enum class Recorded {
  none,      // nothing was recorded
  ended,     // the record was of the job's own cgroup, or of one gone, or of another boot
  not_held,  // the record names no cgroup of the job right below one of the bases: not acted on
};
// For a run that lost the job of `directory`: ends every cgroup named for the job right below one
// of `bases` (see record_base) of this boot, whatever the record says, the one it names first
// where that is the job's own there with the recorded id; each is checked empty and removed. The
// record is retired once they are, unless it does not hold (not_held: it is kept). Only what was
// looked at confirms: a record that names a cgroup gone or of another boot is ended as the
// others. EvidenceIncomplete for a record that cannot be read, which is kept, after the job's
// cgroups have been ended all the same; ShutdownUnconfirmed while one of them is not empty.
std::expected<Recorded, SourceFault> end_recorded(const std::filesystem::path& directory,
                                                  std::span<const Containment::Base> bases,
                                                  std::chrono::nanoseconds grace,
                                                  Kill how = Kill::kill_file);
// Removes the job's cgroup record from `directory`, the folder it was kept in: one that is not
// there is retired already.
std::expected<void, SourceFault> retire_record(const std::filesystem::path& directory);

// Once the job has been ended (its cgroups through end_recorded, its mark otherwise): whether
// nothing of the job can be left in a cgroup, as no cgroup named for the job right below one of
// `bases` holds anything, and neither does the one a record of this boot names, which is only
// read. Each is given at most `wait` to read empty: the kernel counts a process that has just
// ended in its cgroup until it is off the CPU for good, after its pidfd reads ready and even
// after it is reaped. Then the record is retired and those empty cgroups of the job removed;
// false keeps it, and the ending unconfirmed. EvidenceIncomplete for a record that cannot be read.
std::expected<bool, SourceFault> retire_if_emptied(const std::filesystem::path& directory,
                                                   std::span<const Containment::Base> bases,
                                                   std::chrono::nanoseconds wait = {});

}  // namespace caldermoss::job_cgroup
