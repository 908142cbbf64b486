#include "test_support/namespace_turn.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "process_table/process_table.hpp"

namespace caldermoss::test_support {
namespace {

// Abstract, so that it needs no folder every user may write, and goes with its holder however that
// ends; every run in the network namespace meets the same name on purpose.
constexpr std::string_view kName = "caldermoss-test-namespace-turn";
// The id whose sole process is the turn across network namespaces: none of the own users' or
// their marks', and no row runs as it.
constexpr uid_t kTurnUser = 4249;

unique_fd::UniqueFd try_bind() {
  unique_fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, kName.data(), kName.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kName.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return {};
  return socket;
}

// The clock the kernel takes a process's start from, in nanoseconds since the machine's boot, as
// the process table gives starts: this process's time namespace's offset taken out.
std::uint64_t boot_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec) -
         static_cast<std::uint64_t>(process_table::own_clock_offsets().boottime.count());
}

}  // namespace

NamespaceTurn NamespaceTurn::take(std::chrono::seconds limit) {
  NamespaceTurn turn;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The sole process first: a run that takes the name alone never waits on it.
  std::minstd_rand jitter(static_cast<std::uint32_t>(::getpid()) ^
                          static_cast<std::uint32_t>(boot_clock_ns()));
  while (::getpwuid(kTurnUser) == nullptr) {
    auto sole = SoleProcess::begin(kTurnUser);
    if (!sole)
      break;  // this run may not change user: the name alone
    if (*sole) {
      turn.sole_.emplace(std::move(**sole));
      break;
    }
    if (std::chrono::steady_clock::now() >= until)
      return turn;
    // Two that ask at once each find the other: apart by chance the next time.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 5000));
  }
  while (!(turn.socket_ = try_bind()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!turn.socket_)
    turn.sole_.reset();
  return turn;
}

void NamespaceTurn::leave() {
  if (sole_)
    sole_->leave();
  sole_.reset();
  socket_.reset();
}

void NamespaceTurn::pass() {
  socket_.reset();
  sole_.reset();
}

void NamespaceTurn::pass_once_started(pid_t first) {
  if (const auto stat = process_table::read(first); stat && stat->live()) {
    const auto tick_ns = 1'000'000'000U / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // The kernel rounds a start down to its tick; a millisecond past the next one is safely out.
    const std::uint64_t out = (stat->start_time + 1) * tick_ns + 1'000'000U;
    if (const std::uint64_t now = boot_clock_ns(); now < out)
      std::this_thread::sleep_for(std::chrono::nanoseconds(out - now));
  }
  pass();
}

void NamespaceTurn::pass_once_forked(pid_t maker, std::chrono::seconds limit) {
  const std::string children =
      "/proc/" + std::to_string(maker) + "/task/" + std::to_string(maker) + "/children";
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream listed(children);
    // A kernel that lists no children: no worse than no turn.
    if (!listed.is_open())
      break;
    if (pid_t first = 0; listed >> first) {
      pass_once_started(first);
      return;
    }
    const auto stat = process_table::read(maker);
    if (!stat || !stat->live())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pass();
}

}  // namespace caldermoss::test_support
