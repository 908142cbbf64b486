#pragma once

// One question to the kernel's socket diagnostics over netlink: which Unix socket listens on an
// abstract name, who owns it and how full its queue is. The kernel picks the listening sockets
// out itself and sends only those, so what is read does not grow with the machine's other
// sockets, and the owner is known without connecting.
//
//   auto found = unix_diag::abstract_listener("name", steady_clock::now() + 5s);
//   if (found && *found && (*found)->owner == ::geteuid()) ...

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

namespace caldermoss::unix_diag {

struct Listener {
  std::uint32_t inode = 0;    // as /proc/<pid>/fd links it: "socket:[<inode>]"
  uid_t owner = 0;            // who made the socket
  std::uint32_t waiting = 0;  // connections not yet accepted
  std::uint32_t backlog = 0;  // how many may wait
};

// The socket listening on the abstract `name` (without its leading NUL) in this thread's network
// namespace; nothing when the kernel lists none. The list is not a snapshot: the kernel sends it in
// parts, each resumed by position, so a socket closed elsewhere meanwhile can make it pass over a
// listener that never went away. A socket found was there; none found proves nothing alone. The
// kernel's answer is read to the match, however long, until `until`: past it the error is
// timed_out.
std::expected<std::optional<Listener>, std::error_code> abstract_listener(
    std::string_view name, std::chrono::steady_clock::time_point until);

}  // namespace caldermoss::unix_diag
