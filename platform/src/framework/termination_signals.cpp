#include "framework/termination_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "locking/locking.hpp"
#include "process_start/process_start.hpp"
#include "threads/threads.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform {
namespace {

// Written by the signal handler: an atomic int is lock-free and safe to read there.
std::atomic<int> g_signal_pipe_write{-1};

extern "C" void on_termination_signal(int) {
  const int saved = errno;
  if (const int fd = g_signal_pipe_write.load(); fd >= 0) {
    const char c = 'x';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

void restore_if_ours(int signal, const struct sigaction& old) {
  struct sigaction now {};
  if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == on_termination_signal)
    ::sigaction(signal, &old, nullptr);
}

}  // namespace

struct TerminationSignals::Watch {
  std::function<void()> on_signal;
  unique_fd::UniqueFd read_end;
  unique_fd::UniqueFd write_end;
  detail::StopSignal stop;
  struct sigaction old_term {};
  struct sigaction old_int {};
  locking::Mutex mutex;
  std::optional<App> app CALDERMOSS_GUARDED_BY(mutex);
  bool pending CALDERMOSS_GUARDED_BY(mutex) = false;
  std::jthread thread;

  void caught() {
    if (on_signal)
      on_signal();
    std::optional<App> to;
    {
      locking::Lock lock(mutex);
      if (app)
        to = app;
      else
        pending = true;
    }
    if (to)
      to->request_exit(std::nullopt);
  }

  void run() {
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents != 0)
        return;
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(read_end.get(), buf, sizeof buf) > 0) {
        }
        caught();
      }
    }
  }
};

TerminationSignals::TerminationSignals(std::function<void()> on_signal)
    : watch_(std::make_unique<Watch>()) {
  watch_->on_signal = std::move(on_signal);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  watch_->read_end.reset(ends[0]);
  watch_->write_end.reset(ends[1]);
  g_signal_pipe_write = watch_->write_end.get();
  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &watch_->old_term);
  // A job started in the background by a shell has SIGINT ignored, so that a Ctrl-C meant for
  // the shell's script does not reach it: it stays so. SIGTERM is the exit request whatever.
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  if (!process_start::interrupt_ignored_on_entry()) {
    ::sigaction(SIGINT, &sa, &watch_->old_int);
    sigaddset(&taken, SIGINT);
  }
  // A launcher may pass its blocked mask on: held back here, a logout or a kill would never
  // reach the handler. Unblocked only now that the handler is in place, so that one already
  // pending is an exit request too, not the default end. The watch thread starts with this mask.
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  if (auto thread = threads::make([watch = watch_.get()] { watch->run(); })) {
    watch_->thread = std::move(*thread);
  } else {
    // Caught with nobody to read the pipe, a signal would be lost: the dispositions go back.
    no_thread_ = thread.error();
    restore_if_ours(SIGTERM, watch_->old_term);
    restore_if_ours(SIGINT, watch_->old_int);
    g_signal_pipe_write = -1;
    watch_->write_end.reset();
    watch_->read_end.reset();
  }
}

TerminationSignals::~TerminationSignals() {
  watch_->stop.notify();
  if (watch_->thread.joinable())
    watch_->thread.join();
  if (watch_->write_end) {
    // The handlers go before the pipe does, so no signal writes to a closed descriptor.
    restore_if_ours(SIGTERM, watch_->old_term);
    restore_if_ours(SIGINT, watch_->old_int);
    g_signal_pipe_write = -1;
  }
}

void TerminationSignals::deliver_to(App app) {
  bool pending = false;
  {
    locking::Lock lock(watch_->mutex);
    watch_->app = app;
    pending = std::exchange(watch_->pending, false);
  }
  if (pending)
    app.request_exit(std::nullopt);
}

void TerminationSignals::stop_delivering() {
  std::optional<App> gone;
  {
    locking::Lock lock(watch_->mutex);
    gone.swap(watch_->app);
  }
}

}  // namespace caldermoss::platform
