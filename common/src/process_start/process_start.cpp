#include "process_start/process_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>

namespace caldermoss::process_start {
namespace {

std::atomic<bool> g_interrupt_ignored{false};

// Each closed one of 0, 1, 2 in turn: open(2) takes the lowest free number, which is then that
// one, as every lower one is open by then.
std::expected<void, std::error_code> open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> begin() {
  struct sigaction interrupt {};
  g_interrupt_ignored =
      ::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return open_standard_descriptors();
}

bool interrupt_ignored_on_entry() {
  return g_interrupt_ignored.load();
}

}  // namespace caldermoss::process_start
