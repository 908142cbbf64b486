#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "async_runtime/readable.hpp"
#include "child_signals/child_signals.hpp"
#include "locking/locking.hpp"
#include "result/try.hpp"

namespace caldermoss::process {

using async_runtime::Deadline;
using async_runtime::Duration;
using async_runtime::TimePoint;
using async_runtime::WaitError;
using unique_fd::UniqueFd;

namespace {

// Without a pidfd or a wake event, nothing the follower polls shows the leader's end or a new
// kill time: it looks again after this long.
constexpr std::chrono::milliseconds kBlindPollSlice{100};
constexpr std::size_t kChunk = 64 * 1024;
// Reads taken from a pipe after the child ended: a descendant that keeps writing must not hold
// the end back for ever.
constexpr int kMaxDrainReads = 64;

ProcessError system_error(int err) {
  const std::error_code code(err, std::system_category());
  return ProcessError{code.message(), code};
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
  // Ends the follower's poll early: a stop request, or a kill time set from another thread.
  std::optional<async_runtime::WakeEvent> wake;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  std::deque<Output> pending;  // only the thread that follows the child touches these
  bool keep_leader = false;    // an ended leader waits for try_reap

  mutable locking::Mutex mutex;  // guards what the signalling members share
  std::optional<ExitStatus> reaped CALDERMOSS_GUARDED_BY(mutex);
  // The status of a kept leader that has ended and is not reaped yet.
  std::optional<ExitStatus> ended CALDERMOSS_GUARDED_BY(mutex);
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

  // How long the follower may sleep before the KILL is due.
  Duration kill_due_poll_limit() const {
    locking::Lock lock(mutex);
    return kill_due ? clock->poll_limit(*kill_due) : Duration::max();
  }

  bool leader_ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == ECHILD;
    return info.si_pid == pid;
  }

  // Takes the status of the ended leader, reaping it unless it is kept; a stop in progress takes
  // the rest of its group along first, while the group's id is still held by the unreaped leader.
  void end_leader() {
    locking::Lock lock(mutex);
    if (reaped || ended)
      return;
    if (terminating)
      signal_locked(SIGKILL);
    siginfo_t info{};
    const int options = WEXITED | (keep_leader ? WNOWAIT : 0);
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    } while (rc != 0 && errno == EINTR);
    const ExitStatus status = rc == 0 ? status_of(info) : ExitStatus{};
    // Without a zombie left to reap (it was reaped elsewhere), there is nothing to keep.
    if (keep_leader && rc == 0)
      ended = status;
    else
      reaped = status;
    kill_due.reset();
  }

  std::optional<ExitStatus> status_locked() const CALDERMOSS_REQUIRES(mutex) {
    return reaped ? reaped : ended;
  }

  // The zombie of a kept leader, reaped when its object ends.
  void reap_kept() {
    locking::Lock lock(mutex);
    if (reaped || !ended)
      return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 &&
           errno == EINTR) {
    }
    reaped = ended;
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
    if (state_)
      state_->reap_kept();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_ && !status())
    kill();
  if (state_)
    state_->reap_kept();
}

pid_t Child::release() {
  if (!state_)
    return -1;
  const pid_t pid = state_->pid;
  state_.reset();
  return pid;
}

namespace {

// Everything a child needs, built before fork: after it only async-signal-safe calls are made.
// Pointers refer into the options, which outlive the start.
struct ExecPlan {
  StreamEnds in, out, err;
  secret::SecretBuffer secret_block;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const int* exec_fd = nullptr;
  const std::filesystem::path* exec_path = nullptr;
  // For a forked child given a descriptor: the name under which exec opens that very file.
  const char* exec_name = nullptr;
  const char* working_directory = nullptr;
  struct Step {
    ChildStep::Kind kind;
    int fd;
    int target;
  };
  std::vector<Step> steps;
  int step_floor = 3;
  long open_max = 0;
  // The cgroup's member list, opened before the fork: the child writes "0" to it first.
  UniqueFd cgroup_procs;

  // Once forked, the child's ends belong to it alone.
  void drop_child_ends() {
    in.child.reset();
    out.child.reset();
    err.child.reset();
  }
};

std::expected<void, ProcessError> plan_exec(LaunchOptions& options, ExecPlan& plan) {
  if (options.argv.empty())
    return std::unexpected(ProcessError{"no program arguments"});
  CALDERMOSS_TRY_ASSIGN(plan.in, stream_ends(options.in, true));
  CALDERMOSS_TRY_ASSIGN(plan.out, stream_ends(options.out, false));
  CALDERMOSS_TRY_ASSIGN(plan.err, stream_ends(options.err, false));
  // A source at 0 to 2 would be overwritten while the streams are put in place.
  for (auto* ends : {&plan.in, &plan.out, &plan.err}) {
    if (ends->child.get() > 2)
      continue;
    const int moved = ::fcntl(ends->child.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
      return std::unexpected(system_error(errno));
    ends->child.reset(moved);
  }

  for (auto& a : options.argv)
    plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
#if defined(CALDERMOSS_PROCESS_PASS_TUNABLES)
  // The memory tests choose glibc's string functions for the process that holds the secret,
  // whichever of the app's children that is; builds without tests hand on nothing they do not
  // name.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    const bool named = std::ranges::any_of(
        options.environment, [](const std::string& e) { return e.starts_with("GLIBC_TUNABLES="); });
    if (!named)
      options.environment.push_back(std::string("GLIBC_TUNABLES=") + tunables);
  }
#endif
  std::size_t secret_size = 0;
  for (const auto& s : options.secret_environment)
    secret_size += s.size() + 1;
  plan.secret_block.resize(secret_size);
  for (auto& e : options.environment)
    plan.envp.push_back(e.data());
  {
    auto* at = reinterpret_cast<char*>(plan.secret_block.bytes().data());
    for (const auto& s : options.secret_environment) {
      std::copy(s.reveal().begin(), s.reveal().end(), at);
      at[s.size()] = '\0';
      plan.envp.push_back(at);
      at += s.size() + 1;
    }
  }
  plan.envp.push_back(nullptr);
  plan.exec_fd = std::get_if<int>(&options.executable);
  plan.exec_path = std::get_if<std::filesystem::path>(&options.executable);
  plan.working_directory = options.working_directory ? options.working_directory->c_str() : nullptr;
  // The steps' descriptors are moved above every target, so that placing one cannot overwrite
  // another that a later step still needs.
  for (const auto& step : options.steps) {
    if (!step.fd || (step.kind == ChildStep::Kind::place && step.target < 3))
      return std::unexpected(system_error(EBADF));
    plan.steps.push_back({step.kind, step.fd.get(), step.target});
    plan.step_floor = std::max(plan.step_floor, step.target + 1);
  }
  if (options.cgroup) {
    plan.cgroup_procs.reset(::openat(options.cgroup.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    if (!plan.cgroup_procs)
      return std::unexpected(system_error(errno));
  }
  // For kernels without close_range: every descriptor up to the limit is marked one by one.
  plan.open_max = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);
  return {};
}

// In the forked child: its own process group, default signals, the planned streams and steps,
// then the program. A failure is written to `report_fd` as an errno before the child exits.
[[noreturn]] void become_program(ExecPlan& plan, int report_fd) {
  const auto fail = [report_fd](int e) {
    [[maybe_unused]] auto w = ::write(report_fd, &e, sizeof(e));
    ::_exit(127);
  };
  if (plan.cgroup_procs && ::write(plan.cgroup_procs.get(), "0", 1) != 1)
    fail(errno);
  ::setpgid(0, 0);
  child_signals::restore_default_signals();
  // Out of the way of the streams set up below and of every target.
  for (auto& step : plan.steps) {
    step.fd = ::fcntl(step.fd, F_DUPFD_CLOEXEC, plan.step_floor);
    if (step.fd < 0)
      fail(errno);
  }
  // plan_exec put every source above 2, so no dup2 here overwrites one still to be placed.
  const int child_fds[3] = {plan.in.child.get(), plan.out.child.get(), plan.err.child.get()};
  for (int i = 0; i < 3; ++i)
    ::dup2(child_fds[i], i);
  // Nothing of this process reaches the child beyond its three streams.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < plan.open_max; ++fd)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (plan.working_directory && ::chdir(plan.working_directory) != 0)
    fail(errno);
  for (const auto& step : plan.steps) {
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
  if (plan.exec_name)
    ::execve(plan.exec_name, plan.argv.data(), plan.envp.data());
  else if (plan.exec_fd)
    ::fexecve(*plan.exec_fd, plan.argv.data(), plan.envp.data());
  else
    ::execve(plan.exec_path->c_str(), plan.argv.data(), plan.envp.data());
  fail(errno);
  ::_exit(127);
}

// The errno a child reported before its exec, or 0 once the pipe reached its end (the exec
// closed the child's copy).
int read_exec_report(const UniqueFd& report) {
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.get(), &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(exec_errno)) ? exec_errno : 0;
}

// posix_spawn's attributes and file actions for one start. The first action that cannot be
// added is kept as the start's error.
class SpawnRequest {
 public:
  SpawnRequest() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnRequest() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnRequest(const SpawnRequest&) = delete;
  SpawnRequest& operator=(const SpawnRequest&) = delete;

  // Its own process group, no signal blocked, and every signal at its default.
  void own_group_default_signals() {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // The C library's own signals (the first real-time ones) as well: sigfillset leaves them out,
    // and posix_spawn ignores each it is not asked to default, which exec would keep.
    std::uint64_t first_word = 0;
    std::memcpy(&first_word, &defaults, sizeof(first_word));
    for (int sig = 32; sig < SIGRTMIN; ++sig)
      first_word |= std::uint64_t{1} << (sig - 1);
    std::memcpy(&defaults, &first_word, sizeof(first_word));
    keep(::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    keep(::posix_spawnattr_setpgroup(&attributes_, 0));
    keep(::posix_spawnattr_setsigmask(&attributes_, &none));
    keep(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
  }
  void dup2(int from, int to) { keep(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void close(int fd) { keep(::posix_spawn_file_actions_addclose(&actions_, fd)); }
  void close_from(int fd) { keep(::posix_spawn_file_actions_addclosefrom_np(&actions_, fd)); }
  void chdir(const char* path) { keep(::posix_spawn_file_actions_addchdir_np(&actions_, path)); }
  void fchdir(int fd) { keep(::posix_spawn_file_actions_addfchdir_np(&actions_, fd)); }

  std::expected<pid_t, ProcessError> start(const char* path, ExecPlan& plan) {
    if (error_ != 0)
      return std::unexpected(system_error(error_));
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, path, &actions_, &attributes_, plan.argv.data(), plan.envp.data());
    if (rc != 0)
      return std::unexpected(system_error(rc));
    return pid;
  }

 private:
  void keep(int rc) {
    if (error_ == 0)
      error_ = rc;
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

// The name under which exec opens the very file behind `fd`, or nothing when only fexecve can
// run it as it runs today: without /proc, or when it is not an ELF program (an interpreter
// named by a `#!` line would have to open the file again, after the descriptor is gone).
std::optional<std::string> exec_name_of(int fd) {
  constexpr char kElfMagic[4] = {'\x7f', 'E', 'L', 'F'};
  char magic[sizeof(kElfMagic)];
  if (::pread(fd, magic, sizeof(magic), 0) != static_cast<ssize_t>(sizeof(magic)) ||
      std::memcmp(magic, kElfMagic, sizeof(magic)) != 0)
    return std::nullopt;
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  struct stat by_fd {};
  struct stat by_name {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(name.c_str(), &by_name) != 0 ||
      by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino)
    return std::nullopt;
  return name;
}

// A link named as the program (the last part of its argv[0]) to the descriptor's /proc name, in
// a directory of its own that only this user can write. Exec through it runs the very same file,
// and the kernel names the process after the link, where ps and top would otherwise show the
// descriptor's number. Removed with the value; a link that cannot be made leaves path() empty.
class ProgramLink {
 public:
  ProgramLink(std::string_view argv0, const std::string& target) {
    const std::string_view name = argv0.substr(argv0.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..")
      return;
    const char* tmp = std::getenv("TMPDIR");
    directory_ =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/caldermoss-exec-XXXXXX";
    if (::mkdtemp(directory_.data()) == nullptr) {
      directory_.clear();
      return;
    }
    std::string path = directory_ + "/" + std::string(name);
    if (::symlink(target.c_str(), path.c_str()) == 0)
      path_ = std::move(path);
  }
  ~ProgramLink() {
    if (!path_.empty())
      ::unlink(path_.c_str());
    if (!directory_.empty())
      ::rmdir(directory_.c_str());
  }
  ProgramLink(const ProgramLink&) = delete;
  ProgramLink& operator=(const ProgramLink&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

// Starts the child without copying this process: its streams, a clean descriptor table, the
// working directory and the steps are file actions run in the child before the exec.
std::expected<pid_t, ProcessError> spawn_program(ExecPlan& plan, int exec_fd,
                                                 const char* exec_name) {
  SpawnRequest request;
  request.own_group_default_signals();
  const int streams[3] = {plan.in.child.get(), plan.out.child.get(), plan.err.child.get()};
  for (int i = 0; i < 3; ++i)
    request.dup2(streams[i], i);
  // The steps' descriptors are gathered just above every target and the exec descriptor
  // (copied above every source first, so that gathering overwrites none), which lets one
  // close_from drop all else this process has open above them.
  const int gather = exec_fd >= 0 ? std::max(plan.step_floor, exec_fd + 1) : plan.step_floor;
  int above = gather;
  for (int fd : streams)
    above = std::max(above, fd + 1);
  for (const auto& step : plan.steps)
    above = std::max(above, step.fd + 1);
  const int count = static_cast<int>(plan.steps.size());
  for (int i = 0; i < count; ++i)
    request.dup2(plan.steps[static_cast<std::size_t>(i)].fd, above + i);
  if (above != gather) {
    // Lowest first: a slot written here is either free or a copy already moved.
    for (int i = 0; i < count; ++i)
      request.dup2(above + i, gather + i);
  }
  request.close_from(gather + count);
  // Below them only the exec descriptor stays, close-on-exec as this process has it.
  for (int fd = 3; fd < gather; ++fd) {
    if (fd != exec_fd)
      request.close(fd);
  }
  if (plan.working_directory)
    request.chdir(plan.working_directory);
  for (int i = 0; i < count; ++i) {
    const auto& step = plan.steps[static_cast<std::size_t>(i)];
    // A copy made by dup2 has close-on-exec cleared, as a placed descriptor must.
    if (step.kind == ChildStep::Kind::enter)
      request.fchdir(gather + i);
    else
      request.dup2(gather + i, step.target);
  }
  if (count > 0)
    request.close_from(gather);
  return request.start(exec_name, plan);
}

// fork and exec, for a program that only fexecve runs as it should.
std::expected<pid_t, ProcessError> fork_program(ExecPlan& plan) {
  CALDERMOSS_TRY(status_pipe, make_pipe());
  const pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(system_error(errno));
  if (pid == 0)
    become_program(plan, status_pipe.second.get());
  // The parent sets the group too, so that signalling the group right after the start cannot
  // come before the child has set it itself.
  ::setpgid(pid, pid);
  status_pipe.second.reset();
  if (const int exec_errno = read_exec_report(status_pipe.first)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_error(exec_errno));
  }
  return pid;
}

std::expected<pid_t, ProcessError> start_program(ExecPlan& plan) {
  // posix_spawn cannot place its child in a cgroup: the forked child joins before its exec.
  const bool forked = static_cast<bool>(plan.cgroup_procs);
  if (plan.exec_path)
    return forked ? fork_program(plan) : spawn_program(plan, -1, plan.exec_path->c_str());
  // A copy of our own: close-on-exec whatever the caller's is, and above every target.
  UniqueFd exec_fd(::fcntl(*plan.exec_fd, F_DUPFD_CLOEXEC, plan.step_floor));
  if (!exec_fd)
    return std::unexpected(system_error(errno));
  if (auto name = exec_name_of(exec_fd.get())) {
    // Exec returns once it is done, so the link is no longer needed after it.
    const ProgramLink link(plan.argv[0], *name);
    const char* exec_name = link.path().empty() ? name->c_str() : link.path().c_str();
    if (!forked)
      return spawn_program(plan, exec_fd.get(), exec_name);
    plan.exec_name = exec_name;
    return fork_program(plan);
  }
  return fork_program(plan);
}

}  // namespace

std::expected<Child, ProcessError> Child::spawn(LaunchOptions options,
                                                const async_runtime::Clock& clock) {
  ExecPlan plan;
  CALDERMOSS_CHECK(plan_exec(options, plan));
  CALDERMOSS_TRY(pid, start_program(plan));
  plan.drop_child_ends();

  auto state = std::make_unique<State>();
  state->clock = &clock;
  state->pid = pid;
  state->keep_leader = options.keep_leader_unreaped;
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (auto wake = async_runtime::WakeEvent::create())
    state->wake.emplace(std::move(*wake));
  state->stdin_fd = std::move(plan.in.parent);
  state->stdout_fd = std::move(plan.out.parent);
  state->stderr_fd = std::move(plan.err.parent);
  return Child(std::move(state));
}

std::expected<void, ProcessError> spawn_detached(LaunchOptions options) {
  // Pipes would tie the program to us; it gets files or nothing.
  for (const Stdio* stdio : {&options.in, &options.out, &options.err}) {
    if (stdio->kind() == Stdio::Kind::pipe)
      return std::unexpected(system_error(EINVAL));
  }
  ExecPlan plan;
  CALDERMOSS_CHECK(plan_exec(options, plan));
  CALDERMOSS_TRY(status_pipe, make_pipe());
  // A go-between in a new session forks the program and ends at once, so the program is
  // nobody's child here: it is adopted by init and never waited for.
  const pid_t between = ::fork();
  if (between < 0)
    return std::unexpected(system_error(errno));
  if (between == 0) {
    const int report_fd = status_pipe.second.get();
    if (::setsid() < 0) {
      const int e = errno;
      [[maybe_unused]] auto w = ::write(report_fd, &e, sizeof(e));
      ::_exit(127);
    }
    const pid_t program = ::fork();
    if (program == 0)
      become_program(plan, report_fd);
    if (program < 0) {
      const int e = errno;
      [[maybe_unused]] auto w = ::write(report_fd, &e, sizeof(e));
    }
    ::_exit(0);
  }
  plan.drop_child_ends();
  status_pipe.second.reset();
  int ignored;
  while (::waitpid(between, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (const int exec_errno = read_exec_report(status_pipe.first))
    return std::unexpected(system_error(exec_errno));
  return {};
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
  if (state_->status_locked())
    return;
  state_->terminating = true;
  state_->signal_locked(SIGTERM);
  const TimePoint due = state_->clock->now() + grace;
  if (!state_->kill_due || due < *state_->kill_due) {
    state_->kill_due = due;
    // A follower asleep without a time-out must now wake for the KILL.
    if (state_->wake)
      state_->wake->wake();
  }
}

std::optional<ExitStatus> Child::status() const {
  locking::Lock lock(state_->mutex);
  return state_->status_locked();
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

std::expected<Output, WaitError> Child::next(const Deadline& deadline, std::stop_token stop) {
  State& s = *state_;
  using OnStop = std::stop_callback<async_runtime::WakeEvent::OnStop>;
  std::optional<OnStop> on_stop;
  if (s.wake && stop.stop_possible())
    on_stop.emplace(stop, async_runtime::WakeEvent::OnStop{&*s.wake});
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
    if (deadline.expired()) {
      // A deadline already due still gets a look that does not sleep, so that a wait of no time
      // reports an end that is already there; a child still running times out, however much it
      // writes.
      if (!s.leader_ended())
        return std::unexpected(WaitError::timed_out);
    } else {
      // The output, the leader's end and the wake event are all descriptors: the poll sleeps until
      // one of them shows or a deadline is due, and not a moment on a timer otherwise.
      std::array<pollfd, 4> fds{};
      nfds_t count = 0;
      for (const int fd :
           {s.stdout_fd.get(), s.stderr_fd.get(), s.pidfd.get(), s.wake ? s.wake->fd() : -1}) {
        if (fd >= 0)
          fds[count++] = {fd, POLLIN, 0};
      }
      Duration limit = std::min(deadline.poll_limit(), s.kill_due_poll_limit());
      if (!s.pidfd || !s.wake)
        limit = std::min<Duration>(limit, kBlindPollSlice);
      const int ready = ::poll(fds.data(), count, async_runtime::poll_timeout_ms(limit));
      if (ready > 0) {
        for (nfds_t i = 0; i < count; ++i) {
          if (fds[i].revents == 0)
            continue;
          if (s.wake && fds[i].fd == s.wake->fd()) {
            s.wake->clear();
            continue;
          }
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
    }
    // What the child wrote before it ended comes before its end.
    s.drain(s.stdout_fd, Output::Kind::stdout_bytes);
    s.drain(s.stderr_fd, Output::Kind::stderr_bytes);
    s.stdout_fd.reset();
    s.stderr_fd.reset();
    s.end_leader();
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
    // A kept leader's group is its caller's to end once the leader itself has ended.
    if (!state_->ended)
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
