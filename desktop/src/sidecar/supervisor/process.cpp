#include "sidecar/supervisor/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace caldermoss::sidecar {

namespace {

std::string system_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// The thread that sends KILL when TERM was not enough.
struct Killer {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::jthread thread;
};

}  // namespace

ChildHandle::~ChildHandle() {
  if (killer_) {
    auto* k = static_cast<Killer*>(killer_.get());
    k->thread.request_stop();
    k->cv.notify_all();
    if (k->thread.joinable())
      k->thread.join();
  }
  if (stdin_fd_ >= 0)
    ::close(stdin_fd_);
}

bool ChildHandle::write_stdin(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (stdin_fd_ < 0 || exited_)
    return false;
  // A child that closed its stdin must not take the application down with SIGPIPE.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n;
  do {
    n = ::write(stdin_fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const bool ok = n == static_cast<ssize_t>(text.size());
  if (n < 0 && errno == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ChildHandle::signal_group(int sig) {
  // Only while the child is not reaped: its pid (and group id) cannot have been reused.
  if (!exited_ && pid_ > 0)
    ::kill(-pid_, sig);
}

void ChildHandle::terminate(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  if (exited_)
    return;
  signal_group(SIGTERM);
  if (killer_)
    return;
  auto killer = std::make_shared<Killer>();
  killer->thread = std::jthread([this, k = killer.get(), grace](std::stop_token stop) {
    std::unique_lock wait_lock(k->mutex);
    k->cv.wait_for(wait_lock, stop, grace, [] { return false; });
    if (stop.stop_requested())
      return;
    std::lock_guard state_lock(mutex_);
    signal_group(SIGKILL);
  });
  killer_ = std::move(killer);
}

void ChildHandle::kill_now() {
  std::lock_guard lock(mutex_);
  signal_group(SIGKILL);
}

bool ChildHandle::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

void ChildHandle::mark_exited() {
  std::lock_guard lock(mutex_);
  exited_ = true;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const Spec& spec) {
  int in[2], out[2], err[2], status_pipe[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    return std::unexpected(system_text(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(system_text(e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      ::close(fd);
    return std::unexpected(system_text(e));
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv{const_cast<char*>(spec.argv0.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(spec.environment.size() + 1);
  for (const auto& e : spec.environment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], status_pipe[0], status_pipe[1]}) {
      ::close(fd);
    }
    return std::unexpected(system_text(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Nothing of the application leaks into the child beyond the three pipes.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::fexecve(spec.executable_fd, argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] auto w = ::write(status_pipe[1], &e, sizeof(e));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status_pipe[1]);

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof(exec_errno))) {
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(system_text(exec_errno));
  }

  ChildProcess child;
  child.handle_ = std::shared_ptr<ChildHandle>(new ChildHandle());
  child.handle_->pid_ = pid;
  child.handle_->stdin_fd_ = in[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  ::fcntl(child.stdout_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(child.stderr_fd_, F_SETFL, O_NONBLOCK);
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : handle_(std::move(o.handle_)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      finished_(o.finished_),
      pending_(std::move(o.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_fds();
    handle_ = std::move(o.handle_);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    finished_ = o.finished_;
    pending_ = std::move(o.pending_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle_ && !finished_) {
    // Never leave a child behind unreaped.
    handle_->kill_now();
    if (handle_->pid_ > 0)
      ::waitpid(handle_->pid_, nullptr, 0);
    handle_->mark_exited();
  }
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
}

ChildEvent ChildProcess::next_event(std::stop_token stop) {
  if (!pending_.empty()) {
    ChildEvent e = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return e;
  }
  if (finished_)
    return ChildEvent{};

  const auto read_some = [](int& fd, ChildEvent::Kind kind) -> std::optional<ChildEvent> {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n > 0)
        return ChildEvent{kind, std::string(buffer, static_cast<std::size_t>(n)), {}, {}};
      if (n == 0) {
        close_fd(fd);
        return std::nullopt;
      }
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        close_fd(fd);
      return std::nullopt;
    }
  };

  for (;;) {
    if (stop.stop_requested()) {
      handle_->kill_now();
      ::waitpid(handle_->pid_, nullptr, 0);
      handle_->mark_exited();
      finished_ = true;
      return ChildEvent{};
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (stdout_fd_ >= 0)
      fds[count++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0)
      fds[count++] = {stderr_fd_, POLLIN, 0};
    if (pidfd_ >= 0)
      fds[count++] = {pidfd_, POLLIN, 0};
    const int ready = ::poll(fds, count, 100);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0) {
      if (pidfd_ < 0 && stdout_fd_ < 0 && stderr_fd_ < 0)
        break;
      continue;
    }
    bool exited = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (fds[i].fd == stdout_fd_) {
        if (auto e = read_some(stdout_fd_, ChildEvent::Kind::stdout_bytes))
          return std::move(*e);
      } else if (fds[i].fd == stderr_fd_) {
        if (auto e = read_some(stderr_fd_, ChildEvent::Kind::stderr_bytes))
          return std::move(*e);
      } else if (fds[i].fd == pidfd_) {
        exited = true;
      }
    }
    if (!exited)
      continue;
    // The child is gone: what it wrote before it ended comes first, then its end.
    while (stdout_fd_ >= 0) {
      auto e = read_some(stdout_fd_, ChildEvent::Kind::stdout_bytes);
      if (!e)
        break;
      pending_.push_back(std::move(*e));
    }
    while (stderr_fd_ >= 0) {
      auto e = read_some(stderr_fd_, ChildEvent::Kind::stderr_bytes);
      if (!e)
        break;
      pending_.push_back(std::move(*e));
    }
    siginfo_t info{};
    ChildEvent end{ChildEvent::Kind::terminated, {}, {}, {}};
    {
      std::lock_guard lock(handle_->mutex_);
      if (::waitid(P_PID, static_cast<id_t>(handle_->pid_), &info, WEXITED) == 0) {
        if (info.si_code == CLD_EXITED) {
          end.exit_code = info.si_status;
        } else {
          end.signal = info.si_status;
        }
      }
      handle_->exited_ = true;
    }
    pending_.push_back(std::move(end));
    finished_ = true;
    return next_event(stop);
  }
  // The facility failed: no termination event comes.
  handle_->kill_now();
  ::waitpid(handle_->pid_, nullptr, 0);
  handle_->mark_exited();
  finished_ = true;
  return ChildEvent{};
}

}  // namespace caldermoss::sidecar
