#pragma once

// How close the user is to its process limit (`ulimit -u`), which counts every process and
// thread of the user's real id across the machine, whatever program runs them.

#include <cstdint>

namespace caldermoss::sidecar {

// How many of `wanted` more processes and threads this process's user may start now. Asked of
// the kernel by starting that many threads and letting them go: a count of /proc misses the
// user's processes in other pid namespaces, and whatever else caps the user (a cgroup's
// `pids.max`, the system's thread limit) answers the same way.
std::uint64_t process_room_of_this_user(std::uint64_t wanted);

}  // namespace caldermoss::sidecar
