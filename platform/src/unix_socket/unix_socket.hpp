#pragma once

// Small helpers for owner-only Unix sockets: the framework's bridges and hand-over, and the
// maintenance utility's window bridge, which is built without the framework.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::platform::detail {

using unique_fd::UniqueFd;

// Wakes a thread that polls its descriptor: readable from the first notify() on, for good.
class StopSignal {
 public:
  StopSignal();
  int fd() const { return fd_.get(); }
  void notify() const;

 private:
  UniqueFd fd_;
};

// Connects to the socket at `path`; nothing when nobody listens there.
std::expected<std::optional<UniqueFd>, Error> connect_unix(const std::filesystem::path& path);

// Connects to `path`, waiting no longer than `timeout` (also for room in a full queue). Otherwise
// the connect's errno: ENOENT when nothing is there, ECONNREFUSED when nobody listens on it,
// EAGAIN when its queue stayed full.
std::expected<UniqueFd, int> connect_unix_within(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout);

// Binds and listens at `path` with mode 0600 from the first moment: the socket is made in a
// private directory beside `path` and renamed into place without replacing. A stale socket
// at `path` (nobody listening) is removed first; a live one or another kind of file fails.
std::expected<UniqueFd, Error> listen_private(const std::filesystem::path& path);

// `listen_private` up to its last step: the private directory the socket was made in is left
// behind, empty. Removing a directory is the slowest step on some file systems, so a caller with a
// thread of its own removes it there (`::rmdir`) instead of on its way to serving.
struct PrivateListener {
  UniqueFd fd;
  std::filesystem::path empty_directory;
};
std::expected<PrivateListener, Error> listen_private_leaving_directory(
    const std::filesystem::path& path);

// A socket named `name` in the abstract namespace: no file, so found whatever runtime folder a
// session has, gone with the process that listens, and seen within one network namespace only.
// Anyone there may bind or reach such a name: a peer's user is checked on every connection.
// EADDRINUSE when it is taken.
std::expected<UniqueFd, int> listen_abstract(std::string_view name);
// Connects to the abstract `name`, as `connect_unix_within` does (ECONNREFUSED: nobody listens).
std::expected<UniqueFd, int> connect_abstract_within(std::string_view name,
                                                     std::chrono::milliseconds timeout);

// `write_all` whose first part carries the open descriptor `passed` to the peer (SCM_RIGHTS).
bool write_all_passing(int fd, std::string_view data, int passed);
// One `recv` of up to `size` bytes that also takes a descriptor the peer passed with them, into
// `passed` (close-on-exec); any further passed descriptor is closed. The bytes read, or -1.
ssize_t recv_taking_descriptor(int fd, char* buffer, std::size_t size, UniqueFd& passed);

// Waits until `fd` is readable; false once `stop_fd` becomes readable or polling fails.
bool wait_readable(int fd, int stop_fd);

// One descriptor held back for a listener at the descriptor limit (`ulimit -n`). There accept
// fails and leaves the connection waiting, so the listener stays readable: a loop polling it
// would spin while the connection waits for ever. Given up, the reserve's number takes that
// connection, so it can be told why and closed.
class DescriptorReserve {
 public:
  DescriptorReserve() { refill(); }
  // Whether one is held, opening it again when it is not.
  bool refill();
  // Frees its number for the next descriptor made.
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// One connection off `listen_fd`, or why there was none: `error` is accept's errno (EAGAIN on a
// non-blocking listener with none waiting). At the descriptor limit the waiting connection is
// taken on the reserve, sent `refusal(reason)` when its peer is this user, and closed
// (`refused`); where even that failed (`starved`), the connection still waits and the listener
// stays readable until a descriptor frees up, so the caller waits a while before polling it.
struct Accepted {
  UniqueFd fd;
  int error = 0;
  bool refused = false;
  bool starved = false;
};
using RefusalLine = std::string (*)(std::string_view reason);
Accepted accept_or_refuse(int listen_fd, DescriptorReserve& reserve, RefusalLine refusal);

// For a caller whose accept was `starved`: waits a short while, longer each time in a row (`round`
// counts them, from 0), for a descriptor to free up; false once `stop_fd` becomes readable.
bool wait_for_a_descriptor(int stop_fd, unsigned round);

// Why a connection was refused at the descriptor limit (`error`, EMFILE or ENFILE), in the user's
// words.
std::string_view descriptor_limit_reason(int error);

// Waits for the next connection on `listen_fd` from a process of this user; connections of other
// users are closed unread, and one that comes at the descriptor limit is sent its `refusal` line
// (where given) and closed. Nothing once `stop_fd` becomes readable or polling fails.
std::optional<UniqueFd> accept_same_user(int listen_fd, int stop_fd, DescriptorReserve& reserve,
                                         RefusalLine refusal = nullptr);

// The uid of the connected peer.
std::optional<uid_t> peer_uid(int fd);

// Writes everything; false on error (the peer went away).
bool write_all(int fd, std::string_view data);

// Receive time-out for a blocking socket.
void set_timeouts(int fd, std::chrono::milliseconds timeout);

// Identity of the file at `path` (device, inode), to remove only what we made.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path);
void unlink_if_same(const std::filesystem::path& path, std::optional<std::pair<dev_t, ino_t>> id);

}  // namespace caldermoss::platform::detail
