/*
 * Makes, connects, accepts on and talks over Unix stream sockets, at a path or under an abstract
 * name. A path listener is completed in a private folder and only then moved to its name.
 * accept_same_user ties the serving side together: it waits for the listener or a stop descriptor,
 * accepts through accept_or_refuse, checks the peer's uid and backs off when no descriptor can be
 * had. Functions whose error is an int hand back an errno, while the others carry a finished
 * message.
 */
#include "unix_socket/unix_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::platform::detail {

// The counter starts at 0, which is not readable; nothing here reads it back, so after one notify
// every thread polling it sees the stop.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

void StopSignal::notify() const {
  if (fd_) {
    // An eventfd accepts writes of eight bytes, hence the 64-bit type.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
}

namespace {

// On Linux sun_path has 108 bytes, so a path of 107 fits and one of 108 is refused.
constexpr std::size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;  // and its NUL

std::expected<sockaddr_un, Error> make_addr(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty())
    return std::unexpected(Error{"the socket path is empty"});
  if (s.size() > kLongestPath) {
    return std::unexpected(Error{fmt::format(
        "the socket path {} is too long ({} bytes; at most {} fit)", s, s.size(), kLongestPath)});
  }
  // The extra byte copies the closing NUL, for which the length check left room.
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

Error sys_error(std::string_view what, const std::filesystem::path& where) {
  return Error{fmt::format("{} {}: {}", what, where.string(), std::strerror(errno))};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Where the socket is bound inside the private folder. The folder's name is longer than the
// socket's own path, so when its path does not fit, the folder is reached through its descriptor
// instead: a path that fits must never fail because of the place it is made in first.
std::expected<sockaddr_un, Error> temporary_addr(const std::filesystem::path& tmp, int tmp_dir_fd) {
  // The folder adds 7 bytes and "/s" another 2: a path of 98 bytes gives 107 and is used directly,
  // one of 102 gives 111 and goes through /proc. The descriptor must stay open until the bind is
  // done.
  if (tmp.native().size() <= kLongestPath)
    return make_addr(tmp);
  return make_addr(fmt::format("/proc/self/fd/{}/{}", tmp_dir_fd, tmp.filename().string()));
}

}  // namespace

namespace {

// A stream socket connected to `addr`, or the errno of the step that failed. A `timeout` also
// bounds a connect that waits for room in the listener's queue (the send time-out does).
std::expected<UniqueFd, int> connect_at(const sockaddr_un& addr,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        socklen_t length = sizeof(sockaddr_un)) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(errno);
  // Set before connecting, since the send time-out is what bounds the connect. Both time-outs stay
  // on the socket that is returned.
  if (timeout)
    set_timeouts(fd.get(), *timeout);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return std::unexpected(errno);
  return fd;
}

}  // namespace

// Without a time-out this may wait while the listener's queue is full. Only a missing file or a
// refused connection counts as nobody listening; listen_private_leaving_directory removes a socket
// on that answer, so other errors must stay errors.
std::expected<std::optional<UniqueFd>, Error> connect_unix(const std::filesystem::path& path) {
  CALDERMOSS_TRY(addr, make_addr(path));
  auto fd = connect_at(addr, std::nullopt);
  if (fd)
    return std::optional<UniqueFd>(std::move(*fd));
  if (fd.error() == ENOENT || fd.error() == ECONNREFUSED)
    return std::optional<UniqueFd>{};
  // sys_error reads errno, which may have changed since connect_at stored the code.
  errno = fd.error();
  return std::unexpected(sys_error("could not connect to", path));
}

std::expected<UniqueFd, int> connect_unix_within(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout) {
  // An empty path also comes back as ENAMETOOLONG, because make_addr's message has no errno to
  // pass on.
  auto addr = make_addr(path);
  if (!addr)
    return std::unexpected(ENAMETOOLONG);
  return connect_at(*addr, timeout);
}

namespace {

// The address of the abstract `name` and its length, which is part of the name.
std::optional<std::pair<sockaddr_un, socklen_t>> abstract_addr(std::string_view name) {
  // Zeroing leaves the first byte of sun_path NUL, which is what marks a name as abstract; the
  // name itself starts one byte later and needs no closing NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() > kLongestPath)
    return std::nullopt;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // A name of 5 bytes gives 2 + 1 + 5 = 8. With the full struct size the trailing zeros would
  // become part of the name, and a peer using the exact length would not find it.
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

}  // namespace

std::expected<UniqueFd, int> listen_abstract(std::string_view name) {
  const auto addr = abstract_addr(name);
  if (!addr)
    return std::unexpected(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(errno);
  // The errno is copied into the result before the socket's owner is destroyed, so closing cannot
  // alter it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0 ||
      ::listen(fd.get(), 64) != 0)
    return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> connect_abstract_within(std::string_view name,
                                                     std::chrono::milliseconds timeout) {
  const auto addr = abstract_addr(name);
  if (!addr)
    return std::unexpected(ENAMETOOLONG);
  // The exact length has to go along here too, or the name would differ from the one that was
  // bound.
  return connect_at(addr->first, timeout, addr->second);
}

std::expected<UniqueFd, Error> listen_private(const std::filesystem::path& path) {
  CALDERMOSS_TRY(made, listen_private_leaving_directory(path));
  ::rmdir(made.empty_directory.c_str());
  return std::move(made.fd);
}

std::expected<PrivateListener, Error> listen_private_leaving_directory(
    const std::filesystem::path& path) {
  // Tested before anything is touched: the rename at the end would accept a longer path, leaving a
  // socket that clients could not address by it.
  CALDERMOSS_CHECK(make_addr(path));
  struct stat st {};
  // lstat makes a link at the path count as "not a socket", even when it leads to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(Error{fmt::format("{} exists and is not a socket", path.string())});
    }
    // Connecting is the test for life: an accepted connect means in use, nobody listening means
    // stale. An error that settles neither returns here and leaves the file in place.
    CALDERMOSS_TRY(live, connect_unix(path));
    if (live)
      return std::unexpected(Error{fmt::format("{} is in use", path.string())});
    ::unlink(path.c_str());
  }
  // The folder is made beside the path so that the rename stays within one file system. mkdtemp
  // writes the chosen name over the X's and gives the folder mode 0700.
  std::string dir_template = path.string() + ".XXXXXX";
  if (!::mkdtemp(dir_template.data())) {
    return std::unexpected(
        sys_error("could not make a private folder for the socket in", folder_of(path)));
  }
  std::filesystem::path tmp_dir = dir_template;
  std::filesystem::path tmp = tmp_dir / "s";
  // The socket has to go first, since rmdir removes only an empty folder. Where no socket was
  // bound yet, the unlink simply finds nothing.
  auto cleanup = [&] {
    ::unlink(tmp.c_str());
    ::rmdir(tmp_dir.c_str());
  };
  // The error is built before this body runs, so its text keeps the errno of the failed step and
  // not one from the cleanup.
  auto failed = [&](Error e) {
    cleanup();
    return std::unexpected(std::move(e));
  };
  UniqueFd tmp_dir_fd(::open(tmp_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!tmp_dir_fd)
    return failed(sys_error("could not open the socket's private folder", tmp_dir));
  const auto tmp_addr = temporary_addr(tmp, tmp_dir_fd.get());
  if (!tmp_addr)
    return failed(tmp_addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return failed(sys_error("could not create a socket for", path));
  // bind gives the file a mode that depends on the umask; until the chmod below, the folder's 0700
  // keeps other users away from it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*tmp_addr), sizeof *tmp_addr) != 0)
    return failed(sys_error("could not bind a socket at", tmp));
  if (::fchmodat(tmp_dir_fd.get(), tmp.filename().c_str(), 0600, 0) != 0)
    return failed(sys_error("could not make the socket owner-only at", tmp));
  // Must come before the rename: a socket at its final path that does not listen yet would refuse
  // connections, and another start would take it for stale and remove it.
  if (::listen(fd.get(), 64) != 0)
    return failed(sys_error("could not listen at", tmp));
  // Two starts can both find the path free. The one that renames first gets it, and the other
  // fails with EEXIST instead of replacing a live socket.
  if (::renameat2(tmp_dir_fd.get(), tmp.filename().c_str(), AT_FDCWD, path.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return failed(errno == EEXIST ? Error{fmt::format("{} is in use", path.string())}
                                  : sys_error("could not move the socket into place at", path));
  }
  return PrivateListener{std::move(fd), std::move(tmp_dir)};
}

bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // Looked at before the other descriptor, so a stop wins over waiting data. Any event counts,
    // errors included.
    if (fds[1].revents != 0)
      return false;
    if ((fds[0].revents & POLLIN) != 0)
      return true;
  }
}

bool DescriptorReserve::refill() {
  if (!fd_)
    fd_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return static_cast<bool>(fd_);
}

Accepted accept_or_refuse(int listen_fd, DescriptorReserve& reserve, RefusalLine refusal) {
  Accepted out;
  out.fd = UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (out.fd)
    return out;
  out.error = errno;
  // Running out of descriptors is handled below; for any other error the reserve is just topped up
  // for later.
  if (out.error != EMFILE && out.error != ENFILE) {
    (void)reserve.refill();
    return out;
  }
  // A reserve that could not be opened again after its last use is tried once more first: a
  // descriptor may have freed up since.
  if (!reserve.refill()) {
    out.starved = true;
    return out;
  }
  // The freed number is what the next accept uses, so nothing that opens a descriptor may come
  // between the two.
  reserve.release();
  UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection) {
    // Another thread took the number first, or the system as a whole has none.
    out.starved = errno == EMFILE || errno == ENFILE;
  } else {
    // A fresh socket's buffer takes the one line; a write that would wait is dropped with it.
    if (refusal != nullptr && peer_uid(connection.get()) == ::getuid()) {
      // out.error still holds the first accept's errno, which tells the app's limit from the
      // system's.
      const std::string line = refusal(descriptor_limit_reason(out.error));
      (void)::send(connection.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // Closed before the refill below, so that its number is free for the reserve to take back.
    connection.reset();
    out.refused = true;
  }
  (void)reserve.refill();
  return out;
}

// Rounds 0 to 3 wait 50, 100, 200 and 400 ms, and later rounds 1000. The shift is only reached
// below 4, so a large count cannot overflow it.
bool wait_for_a_descriptor(int stop_fd, unsigned round) {
  // Nothing tells a process that a descriptor freed up: it looks again, soon at first, then
  // about once a second.
  const int wait_ms = round < 4 ? 50 << round : 1000;
  pollfd stop{stop_fd, POLLIN, 0};
  while (true) {
    const int n = ::poll(&stop, 1, wait_ms);
    if (n < 0 && errno == EINTR)
      continue;
    // 0 means that the time ran out and the caller may try again; a stop event or a failed poll
    // gives false.
    return n == 0;
  }
}

std::string_view descriptor_limit_reason(int error) {
  return error == ENFILE ? "the system's open-file limit was reached"
                         : "the app's open-file limit was reached";
}

std::optional<UniqueFd> accept_same_user(int listen_fd, int stop_fd, DescriptorReserve& reserve,
                                         RefusalLine refusal) {
  unsigned starved = 0;
  while (wait_readable(listen_fd, stop_fd)) {
    auto taken = accept_or_refuse(listen_fd, reserve, refusal);
    // An unknown peer is an empty optional, which equals no uid, so it is turned away like another
    // user; the descriptor is closed when `taken` goes out of scope.
    if (taken.fd && peer_uid(taken.fd.get()) == ::getuid())
      return std::move(taken.fd);
    if (!taken.starved) {
      // A refused or foreign connection and an ordinary accept error also end the run, so the next
      // shortage starts again at 50 ms.
      starved = 0;
    } else if (!wait_for_a_descriptor(stop_fd, starved++)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The kernel recorded these credentials when the connection was made, so the peer cannot choose
// what is reported.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::nullopt;
  return cred.uid;
}

// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end the
// process. On a socket with a send time-out, running out of time is also false, and part of the
// data may have gone out by then. Empty data succeeds without a call.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_passing(int fd, std::string_view data, int passed) {
  // On a stream socket a descriptor travels only along with at least one byte of data.
  if (data.empty())
    return false;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<char*>(data.data()), data.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN is the header plus the payload, without the padding that CMSG_SPACE counted for the
  // buffer.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    return false;
  // The descriptor went with the first bytes, so the rest is sent plainly and it is passed once.
  // If 4 of 10 bytes went out, write_all sends the other 6. The caller's own `passed` stays open.
  data.remove_prefix(static_cast<std::size_t>(n));
  return write_all(fd, data);
}

ssize_t recv_taking_descriptor(int fd, char* buffer, std::size_t size, UniqueFd& passed) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  iovec part{buffer, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The flag makes received descriptors close-on-exec as they arrive, leaving no moment in which a
  // child could inherit one. An interrupted call is not repeated: the caller sees -1 with EINTR.
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n < 0)
    return n;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
      continue;
    // With 4-byte ints on a 64-bit system, two descriptors give a length of 24; less the 16 of the
    // header, that is 8 bytes, so 2.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      // Owned at once, so each one that is not kept is closed at the end of its round. If `passed`
      // already holds a descriptor on entry, that one stays and all new ones are closed.
      UniqueFd taken(got);
      if (!passed)
        passed = std::move(taken);
    }
  }
  return n;
}

// Applies to sending as well as receiving. 1500 ms becomes 1 s and 500000 µs; 0 ms sets no limit
// at all, because the kernel reads a zero timeval as waiting for ever.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// An empty `id` removes nothing, and a path that is gone yields an empty identity that matches no
// real one. The comparison spares a socket that someone else has since put at the same path.
void unlink_if_same(const std::filesystem::path& path, std::optional<std::pair<dev_t, ino_t>> id) {
  if (id && file_identity(path) == id)
    ::unlink(path.c_str());
}

}  // namespace caldermoss::platform::detail
