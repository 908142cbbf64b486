#include "syscall_hold/syscall_hold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace caldermoss::syscall_hold {
namespace {

constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;

// What descriptor `fd` of `thread` names ("" for none), or with `fd` AT_FDCWD its directory.
std::string named_by(pid_t thread, long long fd) {
  const std::string link = "/proc/" + std::to_string(thread) +
                           (fd == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(fd));
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The path a call acts on: the one it names in its arguments, completed by its directory
// descriptor when relative, or the file behind the descriptor it takes.
std::string path_of(pid_t thread, const __ptrace_syscall_info& info) {
  int at = -1;
  bool relative_to_dirfd = false;
  switch (info.entry.nr) {
    case SYS_open:
    case SYS_stat:
    case SYS_lstat:
    case SYS_truncate:
    case SYS_unlink:
    case SYS_rename:
    case SYS_access:
      at = 0;
      break;
    case SYS_openat:
    case SYS_newfstatat:
    case SYS_statx:
    case SYS_unlinkat:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_faccessat:
    case SYS_faccessat2:
    case SYS_openat2:
      at = 1;
      relative_to_dirfd = true;
      break;
    // The calls on an open file, a lock's among them.
    case SYS_flock:
    case SYS_fcntl:
    case SYS_close:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_fstat:
    case SYS_ftruncate:
    case SYS_read:
    case SYS_write:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_lseek:
      return named_by(thread, static_cast<int>(info.entry.args[0]));
    default:
      return {};
  }
  char buf[4096];
  iovec local{buf, sizeof buf - 1};
  iovec remote{reinterpret_cast<void*>(info.entry.args[at]), sizeof buf - 1};
  const ssize_t n = ::process_vm_readv(thread, &local, 1, &remote, 1, 0);
  if (n <= 0)
    return {};
  buf[n] = '\0';
  std::string path(buf);
  if (!path.empty() && path.front() != '/') {
    const long long dir = relative_to_dirfd ? static_cast<int>(info.entry.args[0]) : AT_FDCWD;
    path = named_by(thread, dir) + "/" + path;
  }
  return path;
}

// Seizes every thread `pid` has, again until a pass finds no new one.
bool seize_all(pid_t pid, std::set<pid_t>& seized) {
  for (bool found = true; found;) {
    found = false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
      return false;
    while (const dirent* entry = ::readdir(dir)) {
      const pid_t thread = static_cast<pid_t>(std::atol(entry->d_name));
      if (thread <= 0 || seized.contains(thread))
        continue;
      if (::ptrace(PTRACE_SEIZE, thread, nullptr, kOptions) != 0 ||
          ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) {
        ::closedir(dir);
        return false;
      }
      seized.insert(thread);
      found = true;
    }
    ::closedir(dir);
  }
  return true;
}

// Forks a tracer of the test's own that runs `body` with a descriptor to report on; the body
// writes '1' first once it follows what it should. The tracer ends with the test's process
// however that ends, and its end lets go what it holds. Whether it said '1' within 30 s.
bool start_tracer(pid_t& tracer, int& reports, const std::function<void(int)>& body) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return false;
  const pid_t test = ::getpid();
  tracer = ::fork();
  if (tracer == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
      ::_exit(0);
    ::close(ends[0]);
    body(ends[1]);
    ::_exit(0);
  }
  ::close(ends[1]);
  reports = ends[0];
  pollfd readable{reports, POLLIN, 0};
  char ok = 0;
  return tracer > 0 && ::poll(&readable, 1, 30'000) == 1 && ::read(reports, &ok, 1) == 1 &&
         ok == '1';
}

void end_tracer(pid_t tracer, int reports) {
  if (tracer > 0) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
  }
  if (reports >= 0)
    ::close(reports);
}

// Which of `suffixes` `path` ends in, or -1.
int matching(const std::string& path, const std::vector<std::string>& suffixes) {
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    if (!path.empty() && path.ends_with(suffixes[i]))
      return static_cast<int>(i);
  }
  return -1;
}

bool lock_call(const __ptrace_syscall_info& info) {
  return info.entry.nr == SYS_flock || info.entry.nr == SYS_fcntl;
}

[[noreturn]] void trace(pid_t pid, const std::vector<std::string>& suffixes, Calls calls,
                        int report) {
  std::set<pid_t> seized;
  const char ok = seize_all(pid, seized) ? '1' : '0';
  (void)::write(report, &ok, 1);
  for (;;) {
    int status = 0;
    const pid_t thread = ::waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR)
        continue;
      ::_exit(0);  // nothing left to follow
    }
    if (!WIFSTOPPED(status))
      continue;  // a thread ended
    const int stop = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (stop == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && (calls == Calls::any || lock_call(info))) {
        if (const int which = matching(path_of(thread, info), suffixes); which >= 0) {
          const char held = static_cast<char>('a' + which);
          (void)::write(report, &held, 1);
          continue;  // left where it is
        }
      }
    } else if (event == PTRACE_EVENT_STOP || event == PTRACE_EVENT_CLONE) {
      // A group stop, the stop that follows the seizing, or a new thread's start.
    } else {
      deliver = stop;  // a signal for the thread: it gets it as it would have
    }
    (void)::ptrace(PTRACE_SYSCALL, thread, nullptr, deliver);
  }
}

// Seizes every thread `pid` has without stopping any, so that no call of theirs is cut short;
// one that a seized thread made meanwhile is followed already.
bool seize_running(pid_t pid, std::set<pid_t>& seized) {
  for (bool found = true; found;) {
    found = false;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr)
      return false;
    while (const dirent* entry = ::readdir(dir)) {
      const pid_t thread = static_cast<pid_t>(std::atol(entry->d_name));
      if (thread <= 0 || seized.contains(thread))
        continue;
      if (::ptrace(PTRACE_SEIZE, thread, nullptr, PTRACE_O_TRACECLONE) == 0) {
        seized.insert(thread);
        found = true;
      } else if (errno != EPERM || seized.empty()) {
        ::closedir(dir);
        return false;
      }
    }
    ::closedir(dir);
  }
  return true;
}

[[noreturn]] void follow_births(pid_t pid, const memory_scan::Hidden& value, std::size_t window,
                                int report) {
  std::set<pid_t> seized;
  const char ok = seize_running(pid, seized) ? '1' : '0';
  (void)::write(report, &ok, 1);
  for (;;) {
    int status = 0;
    const pid_t thread = ::waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR)
        continue;
      ::_exit(0);
    }
    if (!WIFSTOPPED(status)) {
      seized.erase(thread);
      continue;
    }
    const int event = status >> 16;
    int deliver = 0;
    if (!seized.contains(thread)) {
      // Its first stop, before anything of its own ran.
      seized.insert(thread);
      Birth birth{thread, 0, 0};
#if defined(__x86_64__)
      if (auto registers = memory_scan::vector_registers_of(thread)) {
        for (std::size_t i = 0; i < registers->count; ++i) {
          const auto runs = memory_scan::find_in(registers->at(i), value, window);
          birth.holding += runs.empty() ? 0 : 1;
          for (const auto& run : runs)
            birth.longest = std::max(birth.longest, static_cast<int>(run.length));
        }
        ::explicit_bzero(registers->bytes, sizeof registers->bytes);
      } else {
        birth.holding = -1;
      }
#endif
      (void)::write(report, &birth, sizeof birth);
    } else if (event == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal for the thread: it gets it as it would have
    }
    (void)::ptrace(PTRACE_CONT, thread, nullptr, deliver);
  }
}

}  // namespace

ThreadBirths::ThreadBirths(pid_t pid, const memory_scan::Hidden& value, std::size_t window) {
  following_ = start_tracer(tracer_, reports_,
                            [&](int report) { follow_births(pid, value, window, report); });
}

ThreadBirths::~ThreadBirths() {
  end_tracer(tracer_, reports_);
}

const std::vector<Birth>& ThreadBirths::births() {
  for (;;) {
    pollfd readable{reports_, POLLIN, 0};
    Birth birth;
    if (reports_ < 0 || ::poll(&readable, 1, 0) != 1 ||
        ::read(reports_, &birth, sizeof birth) != static_cast<ssize_t>(sizeof birth))
      return births_;
    births_.push_back(birth);
  }
}

SyscallHold::SyscallHold(pid_t pid, std::string suffix, Calls calls)
    : SyscallHold(pid, std::vector<std::string>{std::move(suffix)}, calls) {}

SyscallHold::SyscallHold(pid_t pid, std::vector<std::string> suffixes, Calls calls)
    : held_(suffixes.size(), 0) {
  following_ =
      start_tracer(tracer_, reports_, [&](int report) { trace(pid, suffixes, calls, report); });
}

SyscallHold::~SyscallHold() {
  end_tracer(tracer_, reports_);
}

int SyscallHold::held() {
  read_reports();
  int all = 0;
  for (const int n : held_)
    all += n;
  return all;
}

int SyscallHold::held(std::size_t which) {
  read_reports();
  return which < held_.size() ? held_[which] : 0;
}

void SyscallHold::read_reports() {
  char buf[64];
  for (;;) {
    pollfd readable{reports_, POLLIN, 0};
    if (reports_ < 0 || ::poll(&readable, 1, 0) != 1)
      return;
    const ssize_t n = ::read(reports_, buf, sizeof buf);
    if (n <= 0)
      return;
    for (ssize_t i = 0; i < n; ++i) {
      const auto which = static_cast<std::size_t>(buf[i] - 'a');
      if (which < held_.size())
        ++held_[which];
    }
  }
}

HeldThread::HeldThread(pid_t thread) {
  held_ = start_tracer(tracer_, reports_, [thread](int report) {
    char ok = '0';
    int status = 0;
    if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0 &&
        ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0 &&
        ::waitpid(thread, &status, __WALL) == thread && WIFSTOPPED(status))
      ok = '1';
    (void)::write(report, &ok, 1);
    for (;;) {
      const pid_t got = ::waitpid(thread, &status, __WALL);
      if ((got == thread && (WIFEXITED(status) || WIFSIGNALED(status))) ||
          (got < 0 && errno != EINTR))
        return;
    }
  });
}

HeldThread::~HeldThread() {
  end_tracer(tracer_, reports_);
}

}  // namespace caldermoss::syscall_hold
