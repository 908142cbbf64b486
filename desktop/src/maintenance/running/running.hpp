#pragma once

// Which copies of `app` run, for the utility and for a start that must not take what another
// copy may still be writing. A copy of the application says it runs through the claim it holds
// inside its data folder for as long as it lives: asking that claim is the one answer to "does a
// copy run on this data folder", whatever session, executable or user asks.
//
//   running::copy_runs_on(data_dir);   // in the utility, before a reset or an uninstall

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace caldermoss::maintenance::running {

// Whether a copy of the application holds the claim of `data_dir` (a copy in this very process
// included): true or false where the claim could be asked, and otherwise why not, in a line for
// the user that names the file (a claim file that is not this user's, a lock the file system will
// not tell, a lock held by a program that is no copy, as a start says it). A caller that cannot
// tell removes nothing.
std::expected<bool, std::string> copy_runs_on(const std::filesystem::path& data_dir);

// Whether a process other than this one has the claim's file of `data_dir` open: a copy, or a
// start that waits for a copy to end and takes the claim the moment it has. Asked of the kernel (a
// write lease, refused while another open file refers to the file); nothing where it cannot tell
// (no such file, a network share, whose leases are not this kernel's own).
std::optional<bool> claim_open_elsewhere(const std::filesystem::path& data_dir);

// Whether a process of this user, other than this one, that was started with one of `flags` as
// its first argument (a helper of `app`) hides its open files from this process, as each does
// from its user's other processes (root sees them). What such a helper holds open cannot be
// shown to be free.
bool hidden_helper_runs(std::span<const std::string_view> flags);

}  // namespace caldermoss::maintenance::running
