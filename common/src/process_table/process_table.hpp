#pragma once

// What the kernel's process table tells of a process, read from /proc. A process may end, and its
// id be taken again, between any two readings: callers that need one particular process compare
// its start time.
//
//   if (auto leader = process_table::read(pid); leader && leader->live()) ...
//   auto left = process_table::live_members(group);  // an error when /proc cannot be listed
//
// An id read back from a file is only a number: process_table::recorded_id refuses one that no
// process can have. To act on one particular process, hold a pidfd and check it again through it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::process_table {

struct Stat {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', ..., 'Z' for a zombie, 'X' for dead
  pid_t parent = 0;
  pid_t group = 0;               // the process group
  std::uint64_t start_time = 0;  // in clock ticks since the machine's boot (see below)
  pid_t session = 0;

  // Not ended: an ended process may stay in the table until its parent reaps it.
  bool live() const { return state != 'Z' && state != 'X'; }

  friend bool operator==(const Stat&, const Stat&) = default;
};

// One line of /proc/<pid>/stat as this process read it; nothing when it is not one.
std::optional<Stat> parse(std::string_view line);

// The process `pid` as it is now; nothing when there is none (or it went while being read).
std::optional<Stat> read(pid_t pid);

// This process as its own /proc entry shows it, whichever pid namespace that /proc is of.
std::optional<Stat> read_self();

// A process's start is given in the clock of the reading process's time namespace, which a
// boot-time offset sets apart from the machine's. Every start read here has this process's offset
// taken out, so that starts read or written down in any namespace are on one clock and compare.
//
//   if (process_table::same_start(*now, record.started)) ...  // a start another process wrote

// What this process's time namespace adds to the machine's clocks (/proc/self/timens_offsets):
// none on a kernel without time namespaces. Where the process made a namespace for its children
// and stayed outside it, the file is theirs, and its own offsets cannot be told: taken as none.
struct ClockOffsets {
  std::chrono::nanoseconds monotonic{0};
  std::chrono::nanoseconds boottime{0};
  friend bool operator==(const ClockOffsets&, const ClockOffsets&) = default;
};
ClockOffsets own_clock_offsets();
// The offsets file's text; nothing when it is not one.
std::optional<ClockOffsets> parse_clock_offsets(std::string_view text);

// `seen`, a start in ticks of `tick` as a namespace `offset` ahead of the machine reads it, on the
// machine's clock. Exact for an offset of whole ticks (whole seconds, as `unshare` sets); another
// one leaves the kernel's rounding unknown, and the nearest tick is taken.
std::uint64_t machine_ticks(std::uint64_t seen, std::chrono::nanoseconds offset,
                            std::chrono::nanoseconds tick);
// The reverse: `ticks` on the machine's clock as that namespace reads them.
std::uint64_t namespace_ticks(std::uint64_t ticks, std::chrono::nanoseconds offset,
                              std::chrono::nanoseconds tick);

// Whether `recorded`, a start another process wrote down, is that of `now`. Earlier versions
// wrote a start as their own namespace read it: one written in this process's namespace is that
// process's in that form too.
bool same_start(const Stat& now, std::uint64_t recorded);

// The ids the process has in each pid namespace from that of /proc down to its own (the NSpid
// line of its status, which every user may read): its own id, as getpid() gives it, last. An
// error when its status cannot be read or lists no such line (a kernel before 4.1). The second
// is this process's own, whichever /proc it reads through.
std::expected<std::vector<pid_t>, std::error_code> namespace_ids(pid_t pid);
std::expected<std::vector<pid_t>, std::error_code> own_namespace_ids();

// The user ids of the process (real, effective, saved, file system) as its status gives them,
// which every user may read; an error when it cannot be read.
struct UserIds {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  uid_t file_system = 0;
  friend bool operator==(const UserIds&, const UserIds&) = default;
};
std::expected<UserIds, std::error_code> user_ids(pid_t pid);

// Every live member of process group `group`, possibly none. The error is that of listing /proc,
// so that a table that could not be read is never taken for an empty group.
std::expected<std::vector<Stat>, std::error_code> live_members(pid_t group);

// The locks this kernel lists for the file of device `dev` and inode `ino` (/proc/locks: flock,
// POSIX and open-file locks), each by the process it names, 0 where it names none (an open file's
// lock, one of another pid namespace). Those that wait for a lock hold nothing and are left out;
// a lock another machine holds on a share is not this kernel's to list. Empty where /proc/locks
// cannot be read.
std::vector<pid_t> file_locks(dev_t dev, ino_t ino);

// Every process id /proc lists now.
std::expected<std::vector<pid_t>, std::error_code> processes();

// The kernel's highest process id plus one (/proc/sys/kernel/pid_max).
std::expected<std::int64_t, std::error_code> pid_max();

// `value`, read back from a record, as a process or group id: nothing when no process could have
// it (outside 2 to pid_max, or pid_max cannot be read). Never narrowed: 2^32 + 1 is not 1.
std::optional<pid_t> recorded_id(std::int64_t value);

// Whether the environment the process was started with holds `entry` ("NAME=value") exactly. An
// error when it cannot be read: another user's process, one that went, or no /proc.
std::expected<bool, std::error_code> environment_holds(pid_t pid, std::string_view entry);
// The same, telling an exec under way apart: its new program is in place before its environment
// is laid out, which reads as empty until then, and may hold `entry` a moment later. That one is
// `empty`; an environment that is empty once laid out is `no`.
enum class Carries { yes, no, empty };
std::expected<Carries, std::error_code> environment_carries(pid_t pid, std::string_view entry);

// Whether the process's argument `index` (0 is its program) is `text`. An error when its
// arguments cannot be read; false when it has fewer, or they run past what is read of them.
std::expected<bool, std::error_code> argument_is(pid_t pid, std::size_t index,
                                                 std::string_view text);
// The same for several texts, its arguments read once: the position in `texts` of the one that
// argument `index` is, or nothing.
std::expected<std::optional<std::size_t>, std::error_code> argument_among(
    pid_t pid, std::size_t index, std::span<const std::string_view> texts);

// A descriptor that names the process `pid` is now and no other, even once the id is reused.
std::expected<unique_fd::UniqueFd, std::error_code> open_pidfd(pid_t pid);
// `signal` (0 only asks) to the process behind `pidfd`: ESRCH once it has been reaped.
std::expected<void, std::error_code> send_signal(const unique_fd::UniqueFd& pidfd, int signal);
// Whether the process behind `pidfd` has ended, reaped or not. A live one still holds its id, and
// with it the id of any group or session it leads.
bool exited(const unique_fd::UniqueFd& pidfd);
// Whether the process behind `pidfd` has not been reaped yet: until then, ended or not, its id
// (and the group or session id it leads) is no one else's. Another user's process counts too.
bool holds_id(const unique_fd::UniqueFd& pidfd);

// Whether every thread of `pid` is stopped (or has ended), so that it can start nothing until it
// is let go; nothing when its threads cannot be read (it went, or no /proc).
std::optional<bool> stopped(pid_t pid);

}  // namespace caldermoss::process_table
