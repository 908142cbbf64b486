#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "child_signals/child_signals.hpp"
#include "process_start/process_start.hpp"
#include "updater/updater.hpp"

namespace caldermoss::platform::updater {

std::expected<void, Error> start_after_exit(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  // Everything the waiter needs is made before the fork: after it only plain system calls.
  const std::string path = program.string();
  std::vector<std::string> owned = args;
  if (owned.empty())
    owned.push_back(path);
  std::vector<char*> argv;
  for (auto& arg : owned)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t asker = ::getpid();
  const bool interrupt_ignored = process_start::interrupt_ignored_on_entry();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(Error{ErrorKind::install_failed, "no pipe for the waiter"});
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(Error{ErrorKind::install_failed, "the waiter could not be forked"});
  }
  if (pid == 0) {
    ::close(ends[1]);
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(ends[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR))
        break;
    }
    ::close(ends[0]);
    // The pipe closes while the exit is still under way: wait until this waiter has been handed
    // to another parent, which happens only once the asking process is gone.
    for (int i = 0; i < 10'000 && ::getppid() == asker; ++i)
      ::usleep(1'000);
    // The application's signal set-up is its own (an exit holds some ignored until it is gone,
    // and an ignored signal stays so across exec): the new one starts from the defaults, but for
    // a SIGINT its launcher ignored, which the new copy takes over as this one did.
    child_signals::restore_default_signals();
    if (interrupt_ignored)
      ::sigaction(SIGINT, &ignore, nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(ends[0]);
  // The write end stays open on purpose: this process's exit is what closes it.
  return {};
}

}  // namespace caldermoss::platform::updater
