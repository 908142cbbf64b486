#pragma once

// What the parts of this module share: reading and writing the files of a cgroup a job may have
// taken its owner's modes from, and resolving a recorded cgroup. Not for other modules.

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/job_cgroup/job_cgroup.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::job_cgroup::detail {

using Clock = std::chrono::steady_clock;
using Kind = SourceFault::Kind;

inline std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Far more than any of the files read here holds, and a bound on a hostile one.
inline constexpr std::size_t kMaxText = 1 << 22;
inline constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;
inline constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | kOpenFlags;

// Which cgroup a descriptor handed to open_in is: the job's own (or one it made), whose modes
// the job may have taken too, or the one the job's lies in, which is not the job's to change.
enum class At { job, outside_job };

// `name` below the cgroup open at `at`, with the owner's modes given back where the job took
// them: `needed` on `name`, and search on `at` itself when it is the job's.
unique_fd::UniqueFd open_in(int at, const char* name, int flags, mode_t needed, At which = At::job);
// The whole of a small file under `at` (or an absolute path, with AT_FDCWD).
std::optional<std::string> read_text(int at, const char* name);
bool write_text(int at, const char* name, std::string_view text);
std::vector<std::string_view> split(std::string_view line, char by);
// Whether `path` is `over` or lies below it; both absolute and plain, as the kernel prints them.
bool within(std::string_view path, std::string_view over);
// The names of the cgroups right below the one open at `directory`.
std::optional<std::vector<std::string>> below(int directory);

// The open file is on a cgroup2 file system.
bool on_cgroup2(int fd);
// This process may make a cgroup in `base` and move its children from its own cgroup into it.
bool writable(const std::filesystem::path& base);
// The mount points of the reachable cgroup2 mounts, read once and kept.
std::vector<std::filesystem::path> mount_points();

// A recorded cgroup, resolved once by a later run: its parent and itself, opened without
// following a link at the last step, and checked against the record. Everything after acts
// through these.
enum class Resolution { ours, gone, someone_elses };

struct Resolved {
  Resolution found = Resolution::gone;
  unique_fd::UniqueFd parent;
  unique_fd::UniqueFd directory;
  std::string name;
};

// A record's path names a job cgroup: absolute, plain, named as this module names them, and, in
// the boot it was made in, below a cgroup2 mount this process reaches.
bool valid(const CgroupRecord& record, const std::string& boot);

// "<namespace>-<pid>[-<folder>]-<token>" after the prefix: who made the cgroup and, in names
// that carry it, the folder of the job it was made for as "<device>.<inode>". Names of earlier
// versions carry the inode alone, which another file system may have too, or no folder.
struct NameParts {
  std::uint64_t pid_namespace = 0;
  pid_t maker = 0;
  std::optional<std::uint64_t> folder_device;
  std::optional<std::uint64_t> folder_inode;
};
std::optional<NameParts> parts_of(std::string_view name);

// Whether the cgroup open at `directory` holds a process, until `until`: a process that has just
// ended (its pidfd ready, even reaped) is still counted until it is off the CPU for good. What
// cannot be read counts as one. Its files are only read, as it may not be the job's.
bool populated_at(int directory, Clock::time_point until);

// Ends the job cgroup `name`, open at `directory` below `parent`, and removes it once empty.
std::expected<void, SourceFault> end_at(int parent, int directory, const std::string& name,
                                        std::chrono::nanoseconds grace, Kill how);

// Removes the empty cgroup `name` below `parent` and every cgroup the job made below it, the
// deepest first.
bool remove_tree(int parent, const std::string& name);

}  // namespace caldermoss::job_cgroup::detail
