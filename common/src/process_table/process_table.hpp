#pragma once

// What the kernel's process table tells of a process, read from /proc. A process may end, and its
// id be taken again, between any two readings: callers that need one particular process compare
// its start time.
//
//   if (auto leader = process_table::read(pid); leader && leader->live()) ...
//   auto left = process_table::live_members(group);  // an error when /proc cannot be listed

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace caldermoss::process_table {

struct Stat {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', ..., 'Z' for a zombie, 'X' for dead
  pid_t parent = 0;
  pid_t group = 0;               // the process group
  std::uint64_t start_time = 0;  // in clock ticks since boot

  // Not ended: an ended process may stay in the table until its parent reaps it.
  bool live() const { return state != 'Z' && state != 'X'; }

  friend bool operator==(const Stat&, const Stat&) = default;
};

// One line of /proc/<pid>/stat; nothing when it is not one.
std::optional<Stat> parse(std::string_view line);

// The process `pid` as it is now; nothing when there is none (or it went while being read).
std::optional<Stat> read(pid_t pid);

// Every live member of process group `group`, possibly none. The error is that of listing /proc,
// so that a table that could not be read is never taken for an empty group.
std::expected<std::vector<Stat>, std::error_code> live_members(pid_t group);

}  // namespace caldermoss::process_table
