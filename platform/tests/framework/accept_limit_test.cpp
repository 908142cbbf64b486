// Accepting at the descriptor limit (`ulimit -n`), as the hand-over listener and the utility's
// window take connections: one that comes when no descriptor is left is told why and closed on
// the reserve, or waits without a thread spinning where even the reserve is gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "test_support/test_support.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string refusal(std::string_view reason) {
  return "refused: " + std::string(reason) + "\n";
}

// Every number below the limit taken: the limit set to what is open, the gaps filled.
void take_every_descriptor() {
  std::size_t open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = open;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  while (::dup(0) >= 0) {
  }
}

// What `fd` gives within `limit`: its bytes up to its end, or nothing when it stays open
// without a line.
std::optional<std::string> read_within(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0)
      continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

struct Row {
  const char* name;
  bool reserve_held;  // made before the limit was reached, or only tried after
};

// By its name, not its bytes: a test's name is the same in every listing.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class AcceptAtTheDescriptorLimit : public ::testing::TestWithParam<Row> {};

TEST_P(AcceptAtTheDescriptorLimit, RefusesWithTheReasonOrWaitsWithoutSpinning) {
  const auto dir = test_support::short_temp_dir();
  const fs::path path = dir.path() / "s";
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(3);
    auto listener = listen_private(path);
    if (!listener)
      ::_exit(4);
    const StopSignal stop;
    std::optional<DescriptorReserve> reserve;
    if (GetParam().reserve_held)
      reserve.emplace();
    take_every_descriptor();
    if (!reserve)
      reserve.emplace();  // finds no number left
    // Told by the test when to stop; a thread needs no descriptor.
    std::thread stopper([&] {
      char c = 0;
      (void)::read(go[0], &c, 1);
      stop.notify();
    });
    (void)::write(ready[1], "r", 1);
    const auto taken = accept_same_user(listener->get(), stop.fd(), *reserve, refusal);
    stopper.join();
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    const long ms = used.ru_utime.tv_sec * 1000 + used.ru_utime.tv_usec / 1000 +
                    used.ru_stime.tv_sec * 1000 + used.ru_stime.tv_usec / 1000;
    const std::string said = std::to_string(ms);
    (void)::write(ready[1], said.data(), said.size());
    ::_exit(taken ? 5 : 0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  const auto reap = [&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };
  pollfd up{ready[0], POLLIN, 0};
  char r = 0;
  ASSERT_TRUE(::poll(&up, 1, 30000) == 1 && ::read(ready[0], &r, 1) == 1 && r == 'r');

  const unique_fd::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Two seconds at the limit: a thread that spun would have used them.
  const auto got = read_within(client.get(), 2s);
  if (GetParam().reserve_held) {
    EXPECT_EQ(got, std::optional<std::string>("refused: the app's open-file limit was reached\n"));
  } else {
    EXPECT_EQ(got, std::nullopt) << "no descriptor to take it with, yet it was taken";
  }
  (void)::write(go[1], "g", 1);
  ::close(go[1]);
  const auto cpu = read_within(ready[0], 30s);
  ::close(ready[0]);
  const int status = reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(cpu.has_value());
  std::cerr << "CPU of the accepting side: " << *cpu << " ms\n";
  EXPECT_LT(std::stol(*cpu), 500);
}

INSTANTIATE_TEST_SUITE_P(Reserve, AcceptAtTheDescriptorLimit,
                         ::testing::Values(Row{"Held", true}, Row{"Gone", false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::platform::detail
