#pragma once

// A row of code that must meet the user's process limit (RLIMIT_NPROC, as `ulimit -u` sets it),
// which root never meets: run in a forked child as an ordinary user.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "process/process.hpp"

namespace caldermoss::test_support {

// What the child reported: why it could not become the user (the row skips with it), or what
// went wrong ("" when everything held).
struct ChildReport {
  std::string skipped;
  std::string failed;
};

// Runs `body` in a forked child as uid 4242. `body` is handed a call that sets the user's
// process limit to none left, so that no thread or process can be made from then on, and
// returns what went wrong, or "". The child ends without exit handlers (the leak checker's own
// thread could not be made either) and with the test's process.
ChildReport as_a_user_at_its_process_limit(
    const std::function<std::string(const std::function<void()>& reach_the_limit)>& body);

// Makes `options` (its program named by its path) start under a process limit of `limit`
// processes and threads of its user, set by `prlimit` once the user is its own, with the leak
// checker off: its own thread could not be made at the end either.
void under_process_limit(process::LaunchOptions& options, std::uint64_t limit);

// The soft process limit of `pid` as its limits file says it ("unlimited" or a number), or "".
std::string soft_process_limit(pid_t pid);

}  // namespace caldermoss::test_support
