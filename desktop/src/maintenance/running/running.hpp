#pragma once

// Which copies of `app` run, for the utility and for a start that must not take what another
// copy may still be writing. A process of `app` keeps itself out of core dumps, and with that its
// /proc/<pid>/exe and fd are hidden from every other process of its user (root excepted). So each
// one says it runs another way: it holds a shared flock on the folder of its executable for as
// long as it lives, and /proc/locks shows every lock with the process that holds it to anyone.
// The folder, not the file, so that a copy whose executable has since been replaced still counts.
//
//   running::hold_while_running();                  // first thing in main
//   auto runs = running::holders_of_this_user(bin); // in the utility

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace caldermoss::maintenance::running {

// Takes the lock on this process's executable folder, kept until the process ends (children do
// not inherit it past exec). Nothing happens where it cannot be had: such a copy is then seen
// only where its /proc entries are.
void hold_while_running() noexcept;

// The processes of this user, other than this one, that hold that lock on `folder`. An error when
// the folder cannot be opened or locked to compare with, or /proc/locks cannot be read.
std::expected<std::vector<pid_t>, std::error_code> holders_of_this_user(
    const std::filesystem::path& folder);

// Whether another copy of `app` of this user, run from this process's own folder, hides its open
// files from this process (as every copy does from its user's other processes; root sees them).
// False when that cannot be told.
bool hidden_copy_runs();

}  // namespace caldermoss::maintenance::running
