#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "locking/locking.hpp"
#include "result/try.hpp"

namespace caldermoss::process {

using async_runtime::Deadline;
using async_runtime::Duration;
using async_runtime::TimePoint;
using async_runtime::WaitError;
using unique_fd::UniqueFd;

namespace {

constexpr std::chrono::milliseconds kPollSlice{100};
constexpr std::size_t kChunk = 64 * 1024;
// Reads taken from a pipe after the child ended: a descendant that keeps writing must not hold
// the end back for ever.
constexpr int kMaxDrainReads = 64;

ProcessError system_error(int err) {
  return ProcessError{std::error_code(err, std::system_category()).message()};
}

std::expected<std::pair<UniqueFd, UniqueFd>, ProcessError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(system_error(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

// The descriptor the child gets as one standard stream, and the caller's end of a pipe.
struct StreamEnds {
  UniqueFd child;
  UniqueFd parent;
};

std::expected<StreamEnds, ProcessError> stream_ends(Stdio& stdio, bool child_reads) {
  switch (stdio.kind()) {
    case Stdio::Kind::null: {
      const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0)
        return std::unexpected(system_error(errno));
      return StreamEnds{UniqueFd(fd), {}};
    }
    case Stdio::Kind::file: {
      // Duplicated so the options keep owning what they were given.
      const int fd = ::fcntl(stdio.fd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0)
        return std::unexpected(system_error(errno));
      return StreamEnds{UniqueFd(fd), {}};
    }
    case Stdio::Kind::pipe: {
      CALDERMOSS_TRY(ends, make_pipe());
      auto& [read_end, write_end] = ends;
      if (child_reads)
        return StreamEnds{std::move(read_end), std::move(write_end)};
      ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
      return StreamEnds{std::move(write_end), std::move(read_end)};
    }
  }
  return std::unexpected(system_error(EINVAL));
}

}  // namespace

struct Child::State {
  const async_runtime::Clock* clock = nullptr;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  std::deque<Output> pending;  // only the thread that follows the child touches these

  mutable locking::Mutex mutex;  // guards what the signalling members share
  std::optional<ExitStatus> reaped CALDERMOSS_GUARDED_BY(mutex);
  std::optional<TimePoint> kill_due CALDERMOSS_GUARDED_BY(mutex);
  bool terminating CALDERMOSS_GUARDED_BY(mutex) = false;

  void signal_locked(int sig) CALDERMOSS_REQUIRES(mutex) {
    if (!reaped && pid > 0)
      ::kill(-pid, sig);
  }

  void enforce_kill_due() {
    locking::Lock lock(mutex);
    if (kill_due && clock->now() >= *kill_due) {
      signal_locked(SIGKILL);
      kill_due.reset();
    }
  }

  bool leader_ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == ECHILD;
    return info.si_pid == pid;
  }

  // Takes the status of the ended leader; a stop in progress takes the rest of its group along
  // first, while the group's id is still held by the unreaped leader.
  void reap() {
    locking::Lock lock(mutex);
    if (reaped)
      return;
    if (terminating)
      signal_locked(SIGKILL);
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    reaped = rc == 0 ? status_of(info) : ExitStatus{};
    kill_due.reset();
  }

  // One read of a pipe: bytes, or nothing at its end (then it is closed) or when none are ready.
  static std::optional<std::string> read_some(UniqueFd& fd) {
    std::array<char, kChunk> buffer;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0)
        return std::string(buffer.data(), static_cast<std::size_t>(n));
      if (n < 0 && errno == EINTR)
        continue;
      if (n == 0 || errno != EAGAIN)
        fd.reset();
      return std::nullopt;
    }
  }

  void drain(UniqueFd& fd, Output::Kind kind) {
    for (int i = 0; i < kMaxDrainReads && fd; ++i) {
      auto bytes = read_some(fd);
      if (!bytes)
        break;
      pending.push_back(Output{kind, std::move(*bytes), {}});
    }
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_ && !status())
      kill();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !status())
    kill();
}

pid_t Child::release() {
  if (!state_)
    return -1;
  const pid_t pid = state_->pid;
  state_.reset();
  return pid;
}

std::expected<Child, ProcessError> Child::spawn(LaunchOptions options,
                                                const async_runtime::Clock& clock) {
  if (options.argv.empty())
    return std::unexpected(ProcessError{"no program arguments"});

  CALDERMOSS_TRY(in, stream_ends(options.in, true));
  CALDERMOSS_TRY(out, stream_ends(options.out, false));
  CALDERMOSS_TRY(err, stream_ends(options.err, false));
  CALDERMOSS_TRY(status_pipe, make_pipe());

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : options.argv)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::size_t secret_size = 0;
  for (const auto& s : options.secret_environment)
    secret_size += s.size() + 1;
  secret::SecretBuffer secret_block;
  secret_block.resize(secret_size);
  std::vector<char*> envp;
  for (auto& e : options.environment)
    envp.push_back(e.data());
  {
    auto* at = reinterpret_cast<char*>(secret_block.bytes().data());
    for (const auto& s : options.secret_environment) {
      std::copy(s.reveal().begin(), s.reveal().end(), at);
      at[s.size()] = '\0';
      envp.push_back(at);
      at += s.size() + 1;
    }
  }
  envp.push_back(nullptr);
  const int* exec_fd = std::get_if<int>(&options.executable);
  const auto* exec_path = std::get_if<std::filesystem::path>(&options.executable);

  const char* working_directory =
      options.working_directory ? options.working_directory->c_str() : nullptr;
  struct StepPlan {
    ChildStep::Kind kind;
    int fd;
    int target;
  };
  std::vector<StepPlan> steps;
  // The steps' descriptors are moved above every target, so that placing one cannot overwrite
  // another that a later step still needs.
  int step_floor = 3;
  for (const auto& step : options.steps) {
    if (!step.fd || (step.kind == ChildStep::Kind::place && step.target < 3))
      return std::unexpected(system_error(EBADF));
    steps.push_back({step.kind, step.fd.get(), step.target});
    step_floor = std::max(step_floor, step.target + 1);
  }

  const int child_fds[3] = {in.child.get(), out.child.get(), err.child.get()};
  const int report_fd = status_pipe.second.get();
  // For kernels without close_range: every descriptor up to the limit is marked one by one.
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);
  const pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(system_error(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
      ::sigaction(sig, &dfl, nullptr);
    const auto fail = [report_fd](int e) {
      [[maybe_unused]] auto w = ::write(report_fd, &e, sizeof(e));
      ::_exit(127);
    };
    // Out of the way of the streams set up below and of every target.
    for (auto& step : steps) {
      step.fd = ::fcntl(step.fd, F_DUPFD_CLOEXEC, step_floor);
      if (step.fd < 0)
        fail(errno);
    }
    // Moved above 2 first, so that no dup2 below overwrites a source that sits at 0 to 2.
    int moved[3];
    for (int i = 0; i < 3; ++i)
      moved[i] = ::fcntl(child_fds[i], F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i)
      ::dup2(moved[i], i);
    // Nothing of this process reaches the child beyond its three streams.
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < open_max; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (working_directory && ::chdir(working_directory) != 0)
      fail(errno);
    for (const auto& step : steps) {
      if (step.kind == ChildStep::Kind::enter) {
        if (::fchdir(step.fd) != 0)
          fail(errno);
        continue;
      }
      if (step.fd != step.target && ::dup2(step.fd, step.target) < 0)
        fail(errno);
      if (::fcntl(step.target, F_SETFD, 0) != 0)
        fail(errno);
    }
    if (exec_fd)
      ::fexecve(*exec_fd, argv.data(), envp.data());
    else
      ::execve(exec_path->c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::setpgid(pid, pid);
  in.child.reset();
  out.child.reset();
  err.child.reset();
  status_pipe.second.reset();

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe.first.get(), &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(exec_errno))) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error(exec_errno));
  }

  auto state = std::make_unique<State>();
  state->clock = &clock;
  state->pid = pid;
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  state->stdin_fd = std::move(in.parent);
  state->stdout_fd = std::move(out.parent);
  state->stderr_fd = std::move(err.parent);
  return Child(std::move(state));
}

pid_t Child::pid() const {
  return state_->pid;
}

UniqueFd Child::take_stdin() {
  return std::move(state_->stdin_fd);
}
UniqueFd Child::take_stdout() {
  return std::move(state_->stdout_fd);
}
UniqueFd Child::take_stderr() {
  return std::move(state_->stderr_fd);
}

void Child::signal_group(int signal) {
  locking::Lock lock(state_->mutex);
  state_->signal_locked(signal);
}

void Child::begin_terminate(Duration grace) {
  locking::Lock lock(state_->mutex);
  if (state_->reaped)
    return;
  state_->terminating = true;
  state_->signal_locked(SIGTERM);
  const TimePoint due = state_->clock->now() + grace;
  if (!state_->kill_due || due < *state_->kill_due)
    state_->kill_due = due;
}

std::optional<ExitStatus> Child::status() const {
  locking::Lock lock(state_->mutex);
  return state_->reaped;
}

std::expected<bool, std::error_code> Child::leader_exited() const {
  {
    locking::Lock lock(state_->mutex);
    if (state_->reaped)
      return true;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return info.si_pid == state_->pid;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_reap() {
  locking::Lock lock(state_->mutex);
  if (state_->reaped)
    return state_->reaped;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (info.si_pid != state_->pid)
    return std::nullopt;
  state_->reaped = status_of(info);
  state_->kill_due.reset();
  return state_->reaped;
}

std::expected<bool, std::error_code> Child::group_alive() const {
  if (state_->pid < 2)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::kill(-state_->pid, 0) == 0)
    return true;
  if (errno == ESRCH)
    return false;
  return std::unexpected(std::error_code(errno, std::system_category()));
}

std::expected<Output, WaitError> Child::next(const Deadline& deadline, std::stop_token stop) {
  State& s = *state_;
  for (;;) {
    if (!s.pending.empty()) {
      Output o = std::move(s.pending.front());
      s.pending.pop_front();
      return o;
    }
    if (auto done = status())
      return Output{Output::Kind::exited, {}, *done};
    s.enforce_kill_due();
    if (stop.stop_requested())
      return std::unexpected(WaitError::stopped);
    if (deadline.expired())
      return std::unexpected(WaitError::timed_out);

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    for (const auto* fd : {&s.stdout_fd, &s.stderr_fd, &s.pidfd}) {
      if (*fd)
        fds[count++] = {fd->get(), POLLIN, 0};
    }
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Duration>(kPollSlice, deadline.remaining()));
    const int ready = ::poll(fds.data(), count, static_cast<int>(slice.count()));
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
          continue;
        for (auto [fd, kind] : {std::pair{&s.stdout_fd, Output::Kind::stdout_bytes},
                                std::pair{&s.stderr_fd, Output::Kind::stderr_bytes}}) {
          if (*fd && fds[i].fd == fd->get()) {
            if (auto bytes = State::read_some(*fd))
              s.pending.push_back(Output{kind, std::move(*bytes), {}});
          }
        }
      }
      if (!s.pending.empty())
        continue;
    }
    if (!s.leader_ended())
      continue;
    // What the child wrote before it ended comes before its end.
    s.drain(s.stdout_fd, Output::Kind::stdout_bytes);
    s.drain(s.stderr_fd, Output::Kind::stderr_bytes);
    s.stdout_fd.reset();
    s.stderr_fd.reset();
    s.reap();
    s.pending.push_back(Output{Output::Kind::exited, {}, *status()});
  }
}

std::expected<ExitStatus, WaitError> Child::wait(const Deadline& deadline, std::stop_token stop) {
  for (;;) {
    CALDERMOSS_TRY(o, next(deadline, stop));
    if (o.kind == Output::Kind::exited)
      return o.status;
  }
}

ExitStatus Child::terminate(Duration grace) {
  begin_terminate(grace);
  return *wait(Deadline::never(*state_->clock));
}

ExitStatus Child::kill() {
  {
    locking::Lock lock(state_->mutex);
    state_->terminating = true;
    state_->signal_locked(SIGKILL);
  }
  return *wait(Deadline::never(*state_->clock));
}

std::expected<RunResult, ProcessError> run(LaunchOptions options, const RunLimits& limits,
                                           std::stop_token stop) {
  CALDERMOSS_TRY(child, Child::spawn(std::move(options), *limits.clock));
  // Nothing is fed to a piped stdin: the child reads its end at once.
  child.take_stdin();
  RunResult result;
  const auto deadline = Deadline::after(*limits.clock, limits.time_limit);
  const auto keep = [&](std::string& text, bool& truncated, std::string_view bytes) {
    const std::size_t room = limits.output_cap - std::min(limits.output_cap, text.size());
    if (bytes.size() > room)
      truncated = true;
    text.append(bytes.substr(0, room));
  };
  for (;;) {
    auto o = child.next(deadline, stop);
    if (!o) {
      (o.error() == WaitError::timed_out ? result.timed_out : result.stopped) = true;
      result.status = child.terminate(limits.kill_grace);
      return result;
    }
    switch (o->kind) {
      case Output::Kind::stdout_bytes:
        keep(result.stdout_text, result.stdout_truncated, o->bytes);
        break;
      case Output::Kind::stderr_bytes:
        keep(result.stderr_text, result.stderr_truncated, o->bytes);
        break;
      case Output::Kind::exited:
        result.status = o->status;
        return result;
    }
  }
}

std::expected<std::size_t, std::error_code> write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  if (n < 0 && e == EPIPE) {
    // The signal raised for this thread is taken before the mask is restored.
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n < 0)
    return std::unexpected(std::error_code(e, std::system_category()));
  return static_cast<std::size_t>(n);
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty())
    return std::nullopt;
  const auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  while (!path_list.empty()) {
    const auto colon = path_list.find(':');
    const auto dir = path_list.substr(0, colon);
    path_list = colon == std::string_view::npos ? std::string_view{} : path_list.substr(colon + 1);
    // An empty entry would mean the working directory: never searched.
    if (dir.empty())
      continue;
    auto p = std::filesystem::path(dir) / name;
    if (runnable(p))
      return p;
  }
  return std::nullopt;
}

}  // namespace caldermoss::process
