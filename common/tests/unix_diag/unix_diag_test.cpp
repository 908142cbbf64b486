/*
 * Checks abstract_listener() against real sockets in the abstract Unix namespace. It must find a
 * listener by its exact name and report its inode, owner and queue, find nothing for near misses,
 * and fail with timed_out once its deadline has passed. The helpers make the sockets and hold them
 * in UniqueFd, so a name is free again when its holder goes out of scope. One test needs a
 * listener under another user id, which it gets from a forked child that signals through a pipe
 * once it listens.
 */
#include "unix_diag/unix_diag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::unix_diag {
namespace {

using namespace std::chrono_literals;
using unique_fd::UniqueFd;

// A name no other run on this machine meets.
std::string unique_name(std::string_view what) {
  // The process id tells apart runs that are alive together, the random number those that get the
  // same id later. It also makes two calls with the same `what` give different names.
  std::random_device seed;
  return "caldermoss-diag-test/" + std::to_string(::getpid()) + "-" + std::to_string(seed()) + "/" +
         std::string(what);
}

// An abstract address begins with a NUL in sun_path, left there by the zero initialisation, and
// the name follows it without a terminator. The kernel takes every byte within the length as part
// of the name, so the length must be exact: a name of 5 bytes gives the offset of sun_path plus 6.
// The name has to fit in the rest of sun_path.
std::pair<sockaddr_un, socklen_t> abstract(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// A socket of `type` bound to the abstract `name`, listening with `backlog` where one is given.
UniqueFd bound(const std::string& name, int type, std::optional<int> backlog) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const auto [address, length] = abstract(name);
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function has to
  // return the socket.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  if (backlog) {
    EXPECT_EQ(::listen(fd.get(), *backlog), 0);
  }
  return fd;
}

// Nothing here accepts, so each connection stays in the listener's queue and counts as waiting.
// The socket is non-blocking so that a full queue fails the connect instead of hanging the test.
UniqueFd connected(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto [address, length] = abstract(name);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  return fd;
}

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + 30s;
}

// Two unaccepted connections against a backlog of 3 give `waiting` 2 and `backlog` 3, so a swap of
// the two figures would show. The inode from fstat ties the answer to this very socket rather than
// to its name alone.
TEST(UnixDiag, AListenerIsFoundByItsExactNameWithItsInodeOwnerAndQueue) {
  const std::string name = unique_name("guard");
  const UniqueFd listener = bound(name, SOCK_STREAM, 3);
  const UniqueFd first = connected(name);
  const UniqueFd second = connected(name);

  const auto found = abstract_listener(name, soon());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  struct stat st {};
  ASSERT_EQ(::fstat(listener.get(), &st), 0);
  EXPECT_EQ((*found)->inode, st.st_ino);
  EXPECT_EQ((*found)->owner, ::geteuid());
  EXPECT_EQ((*found)->waiting, 2U);
  EXPECT_EQ((*found)->backlog, 3U);
}

// The last two rows differ from the wanted name by one byte at the end, which catches a lookup
// that compares only a prefix.
TEST(UnixDiag, NothingButAListenerOnThatVeryNameIsFound) {
  const std::string name = unique_name("guard");
  struct Case {
    const char* what;
    std::string bound_name;
    int type;
    std::optional<int> backlog;
  };
  const Case rows[] = {
      {"nothing bound there", unique_name("elsewhere"), SOCK_STREAM, 1},
      {"a stream socket bound there, not listening", name, SOCK_STREAM, std::nullopt},
      {"a datagram socket bound there", name, SOCK_DGRAM, std::nullopt},
      {"a listener on a longer name", name + "x", SOCK_STREAM, 1},
      {"a listener on a shorter name", name.substr(0, name.size() - 1), SOCK_STREAM, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Closed at the end of each turn, which frees the name: the second and third rows both bind
    // `name` itself.
    const UniqueFd other = bound(row.bound_name, row.type, row.backlog);
    const auto found = abstract_listener(name, soon());
    // Two layers: the lookup must succeed, and its result must be empty. Finding nothing is an
    // answer, not an error.
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
  }
}

// Another user's listener is told as theirs, full queue or not, without connecting to it.
TEST(UnixDiag, AnotherUsersListenerIsToldAsTheirs) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root listens as another user";
  const std::string name = unique_name("theirs");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  UniqueFd read_end(ready[0]);
  UniqueFd write_end(ready[1]);
  // Worked out before the fork, so the child has its address ready and need not touch a
  // std::string.
  const auto [address, length] = abstract(name);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only: this process has threads.
    if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0)
      ::_exit(1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is set after the change of ids because that change clears it. If the parent
    // died before it was set, no signal will come, and the changed parent id shows that.
    if (::getppid() != parent)
      ::_exit(1);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // With a backlog of 0 the kernel still queues one connection and refuses the next, so this one
    // fills the queue and gives the `waiting` 1 and `backlog` 0 expected below.
    if (::bind(server, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(server, 0) != 0 ||
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), length) != 0)
      ::_exit(1);
    (void)::write(write_end.get(), "1", 1);
    for (;;)
      ::pause();
  }
  // With the parent's copy closed, a child that exits early leaves the pipe at end of file, so the
  // read returns 0 and the test fails at once instead of waiting out the poll.
  write_end.reset();
  // A failed ASSERT returns from the test early, so the child, which otherwise pauses forever, is
  // killed and reaped by a destructor.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  pollfd readable{read_end.get(), POLLIN, 0};
  char byte = 0;
  ASSERT_EQ(::poll(&readable, 1, 30000), 1);
  ASSERT_EQ(::read(read_end.get(), &byte, 1), 1) << "the premise: it listens";

  const auto found = abstract_listener(name, soon());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->owner, 4242U);
  EXPECT_EQ((*found)->waiting, 1U);
  EXPECT_EQ((*found)->backlog, 0U);
}

// The deadline lies a second in the past, so the lookup must report the timeout and not an empty
// result, which would read as "nobody listens there".
TEST(UnixDiag, ALookPastItsTimeEndsTimedOut) {
  const auto found = abstract_listener(unique_name("late"), std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), std::errc::timed_out);
}

}  // namespace
}  // namespace caldermoss::unix_diag
