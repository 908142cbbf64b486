#pragma once

// Which copies of `app` run, for the utility. A process of `app` keeps itself out of core dumps,
// and with that its /proc/<pid>/exe is hidden from every other process of its user (root
// excepted). So each one says it runs another way: it holds a shared flock on the folder of its
// executable for as long as it lives, and /proc/locks shows every lock with the process that
// holds it to anyone. The folder, not the file, so that a copy whose executable has since been
// replaced still counts.
//
//   running::hold_while_running();                  // first thing in main
//   auto runs = running::held_by_this_user(bin);    // in the utility

#include <expected>
#include <filesystem>
#include <system_error>

namespace caldermoss::maintenance::running {

// Takes the lock on this process's executable folder, kept until the process ends (children do
// not inherit it past exec). Nothing happens where it cannot be had: such a copy is then seen
// only where its /proc entries are.
void hold_while_running() noexcept;

// Whether a process of this user, other than this one, holds that lock on `folder`. An error when
// the folder cannot be opened or locked to compare with, or /proc/locks cannot be read.
std::expected<bool, std::error_code> held_by_this_user(const std::filesystem::path& folder);

}  // namespace caldermoss::maintenance::running
