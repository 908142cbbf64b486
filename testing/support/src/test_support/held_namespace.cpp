#include "test_support/held_namespace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/namespace_turn.hpp"

namespace caldermoss::test_support {
namespace {

unique_fd::UniqueFd pidfd_of(pid_t pid) {
  return unique_fd::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool ended(const unique_fd::UniqueFd& pidfd, int wait_ms) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  return !pidfd || ::poll(&ready, 1, wait_ms) == 1;
}

// Runs in the forked child of a process with threads: system calls only, then _exit or sleep.
[[noreturn]] void make_namespace(int report, pid_t parent, std::optional<uid_t> as) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    ::_exit(1);
  // Nothing of the row's is kept open here: a socket or pipe it closes must close.
  if (report > 3)
    (void)::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
  int failed = 0;
  if (::unshare(CLONE_NEWPID) != 0) {
    failed = -errno;
    (void)!::write(report, &failed, sizeof failed);
    ::_exit(1);
  }
  const pid_t first = ::fork();
  if (first == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report);
    if (as) {
      // A change of user clears the parent-death signal: it is set again.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*as, *as, *as) != 0 ||
          ::setresuid(*as, *as, *as) != 0)
        ::_exit(1);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    for (;;)
      ::pause();
  }
  int told = first > 0 ? first : -errno;
  (void)!::write(report, &told, sizeof told);
  if (first < 0)
    ::_exit(1);
  for (;;)
    ::pause();
}

}  // namespace

std::expected<HeldNamespace, std::string> HeldNamespace::start(std::optional<uid_t> as) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(std::string("no pipe: ") + std::strerror(errno));
  unique_fd::UniqueFd read_end(ends[0]);
  unique_fd::UniqueFd write_end(ends[1]);
  const pid_t parent = ::getpid();
  // The maker closes every descriptor but its report, the turn's copy included.
  auto turn = NamespaceTurn::take();
  const pid_t maker = ::fork();
  if (maker < 0)
    return std::unexpected(std::string("no fork: ") + std::strerror(errno));
  if (maker == 0)
    make_namespace(write_end.get(), parent, as);
  write_end.reset();
  HeldNamespace held;
  held.maker_pid_ = maker;
  held.maker_ = pidfd_of(maker);
  int told = 0;
  pollfd ready{read_end.get(), POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1 || ::read(read_end.get(), &told, sizeof told) != sizeof told)
    return std::unexpected(std::string("the namespace's maker said nothing"));
  if (told <= 0)
    return std::unexpected(std::string("no pid namespace: ") + std::strerror(-told));
  held.first_ = told;
  held.first_fd_ = pidfd_of(told);
  turn.pass_once_started(told);
  struct stat space {};
  if (!held.first_fd_ ||
      ::stat(("/proc/" + std::to_string(told) + "/ns/pid").c_str(), &space) != 0 ||
      ended(held.first_fd_, 0))
    return std::unexpected(std::string("the namespace's first process went at once"));
  held.number_ = static_cast<std::uint64_t>(space.st_ino);
  return held;
}

std::expected<std::optional<HeldNamespace>, std::string> HeldNamespace::take_number(
    std::uint64_t number, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<HeldNamespace> below;
    for (;;) {
      auto next = start();
      if (!next)
        return std::unexpected(next.error());
      if (next->number() == number)
        return std::optional<HeldNamespace>(std::move(*next));
      // Someone else holds it now: what this took goes, and it tries again.
      if (next->number() > number || below.size() > 4096)
        break;
      below.push_back(std::move(*next));
    }
    below.clear();
    if (std::chrono::steady_clock::now() >= until)
      return std::optional<HeldNamespace>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HeldNamespace::HeldNamespace(HeldNamespace&& other) noexcept
    : maker_(std::move(other.maker_)),
      first_fd_(std::move(other.first_fd_)),
      maker_pid_(std::exchange(other.maker_pid_, 0)),
      first_(std::exchange(other.first_, 0)),
      number_(other.number_) {}

HeldNamespace& HeldNamespace::operator=(HeldNamespace&& other) noexcept {
  if (this != &other) {
    HeldNamespace gone(std::move(*this));
    maker_ = std::move(other.maker_);
    first_fd_ = std::move(other.first_fd_);
    maker_pid_ = std::exchange(other.maker_pid_, 0);
    first_ = std::exchange(other.first_, 0);
    number_ = other.number_;
  }
  return *this;
}

HeldNamespace::~HeldNamespace() {
  if (maker_pid_ == 0)
    return;
  if (first_fd_)
    (void)::syscall(SYS_pidfd_send_signal, first_fd_.get(), SIGKILL, nullptr, 0);
  if (maker_)
    (void)::syscall(SYS_pidfd_send_signal, maker_.get(), SIGKILL, nullptr, 0);
  (void)::waitpid(maker_pid_, nullptr, 0);
  // Once its maker is gone the first process is a subreaper's, this process's where it is one.
  if (first_fd_ && ended(first_fd_, 10000))
    (void)::waitpid(first_, nullptr, WNOHANG);
}

bool HeldNamespace::runs() const {
  return first_fd_ && !ended(first_fd_, 0);
}

bool anyone_in_pid_namespace(std::uint64_t number, dev_t device) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    struct stat in {};
    if (::stat((it->path() / "ns" / "pid").c_str(), &in) == 0 && in.st_ino == number &&
        in.st_dev == device)
      return true;
  }
  return false;
}

}  // namespace caldermoss::test_support
