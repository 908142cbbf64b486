#pragma once

// Where this process may not make cgroups in its own, the user's service manager is asked, over
// the session bus, for a transient scope of this run's own, delegated to the user, with this
// process moved into it (what `systemd-run --user --scope` asks for). Job cgroups are then made
// below the scope.
//
// It is this process that goes in, not a child that only waits: a process may start a child in
// a cgroup only where it may write the cgroup both lie below, and outside the scope that is one
// the user does not own. In the scope, the scope is that cgroup. The process keeps the scope
// populated for the run; once it and every job left running are gone, the manager removes it.
//
//   auto base = job_cgroup::find_base();
//   if (!base)
//     base = job_cgroup::scope::base();  // asks once per run; nothing: the mark only

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace caldermoss::job_cgroup::scope {

// Every scope's name starts so; the rest is this process's id, a random token and ".scope".
inline constexpr std::string_view kUnitPrefix = "caldermoss-jobs-";
// A manager that has not made the scope within this is as good as absent.
inline constexpr std::chrono::milliseconds kTimeout{3000};

// The scope's cgroup directory, asked for at the first call and kept for the run (every later
// call, and every thread, gets what the first got). Nothing when there is no session bus, or
// only one whose daemon runs as another user (it is told nothing), when the manager refuses or
// does not answer in time, or when the scope it made cannot be written.
// Dev and ci builds ask only when the test override is unset or asks for a scope.
std::optional<std::filesystem::path> base();

}  // namespace caldermoss::job_cgroup::scope
