#pragma once

// How close the user is to its process limit (`ulimit -u`), which counts every process and
// thread of the user's real id, whatever program runs them.

#include <cstdint>
#include <optional>

namespace caldermoss::sidecar {

// How many more processes and threads this process's user may start before its soft limit, or
// nothing where no limit holds it: none is set, or it is root, whom the limit does not hold.
std::optional<std::uint64_t> process_room_of_this_user();

}  // namespace caldermoss::sidecar
