#include "test_support/premise.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "owned_files/owned_files.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {
namespace {

// Which step of an attempt was refused, and with what; step 0 when none was.
struct Refusal {
  int step = 0;
  int error = 0;
};

// Runs `attempt` in a child of its own, so that whatever it changes (its namespaces, its user)
// ends with it. The child has only system calls to make: the test process may have threads.
Refusal in_child(const std::function<Refusal()>& attempt) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    return {-1, errno};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    const Refusal refusal = attempt();
    (void)::write(pipe[1], &refusal, sizeof refusal);
    ::_exit(0);
  }
  ::close(pipe[1]);
  Refusal refusal{-1, child < 0 ? errno : ETIMEDOUT};
  if (child > 0) {
    pollfd wait{pipe[0], POLLIN, 0};
    if (::poll(&wait, 1, 30000) == 1 && ::read(pipe[0], &refusal, sizeof refusal) != sizeof refusal)
      refusal = {-1, EPIPE};
    ::kill(child, SIGKILL);  // ours and not yet reaped; gone already when it answered
    ::waitpid(child, nullptr, 0);
  }
  ::close(pipe[0]);
  return refusal;
}

std::string named(std::string_view need, const Refusal& refusal,
                  std::initializer_list<std::string_view> steps) {
  if (refusal.step == 0)
    return {};
  const std::string_view step =
      refusal.step > 0 && static_cast<std::size_t>(refusal.step) <= steps.size()
          ? *(steps.begin() + (refusal.step - 1))
          : std::string_view("the attempt");
  return std::string(need) + " (" + std::string(step) +
         " was refused: " + std::strerror(refusal.error) + ")";
}

Refusal private_mounts(int step) {
  if (::unshare(CLONE_NEWNS) != 0)
    return {step, errno};
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return {step + 1, errno};
  return {};
}

}  // namespace

std::string lacks_tracing(pid_t pid, std::string_view entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(entry);
  char target[64];
  int error = 0;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // "exe", "cwd": what a row reads is where the link leads.
    if (::readlink(path.c_str(), target, sizeof target) < 0)
      error = errno;
  } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    error = errno;
  } else {
    // Some entries are checked on the read, not the open. A directory is read through a copy of
    // the descriptor, which closedir closes; listing "fd" takes only the right to read any
    // folder, while what its links lead to is kept for whoever may trace the process.
    struct stat st {};
    if (entry == "mem") {
      // its open is the check
    } else if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      if (DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
        bool read_one = false;
        errno = 0;
        while (const dirent* each = ::readdir(dir)) {
          if (!read_one && each->d_type == DT_LNK) {
            read_one = true;
            if (::readlinkat(::dirfd(dir), each->d_name, target, sizeof target) < 0 &&
                errno != ENOENT) {
              error = errno;
              break;
            }
          }
          errno = 0;
        }
        if (error == 0)
          error = errno;
        ::closedir(dir);
      }
    } else {
      char byte = 0;
      if (::read(fd, &byte, 1) < 0)
        error = errno;
    }
    ::close(fd);
  }
  if (error != EACCES && error != EPERM)
    return {};
  return "needs to trace the app, which takes CAP_SYS_PTRACE (reading its " + std::string(entry) +
         " was refused: " + std::strerror(error) + ")";
}

std::string lacks_tracing_what_keeps_itself_from_it() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::string("needs to trace a process kept from tracing (no pipe: ") +
           std::strerror(errno) + ")";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    (void)::write(ready[1], "1", 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  pollfd readable{ready[0], POLLIN, 0};
  const bool up = child > 0 && ::poll(&readable, 1, 30'000) == 1 && ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  std::string lacking =
      up ? lacks_tracing(child, "fd") : "needs to trace a process kept from tracing";
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return lacking;
}

std::string lacks_ptrace() {
  // Asked as a child asks to be traced by its parent: the least that any tracing needs.
  const Refusal refusal = in_child([] {
    return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? Refusal{} : Refusal{1, errno};
  });
  return named("needs to trace a process of its own", refusal, {"ptrace"});
}

bool refuse_ptrace_from_here() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string lacks_own_pid_namespace() {
  const Refusal refusal = in_child([] {
    if (::unshare(CLONE_NEWPID) != 0)
      return Refusal{1, errno};
    if (const Refusal mounts = private_mounts(2); mounts.step != 0)
      return mounts;
    // Its /proc is mounted by the namespace's first process.
    const pid_t first = ::fork();
    if (first < 0)
      return Refusal{4, errno};
    if (first == 0) {
      const bool mounted =
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
      ::_exit(mounted ? 0 : errno);
    }
    int status = 0;
    if (::waitpid(first, &status, 0) != first || !WIFEXITED(status))
      return Refusal{4, ECHILD};
    return WEXITSTATUS(status) == 0 ? Refusal{} : Refusal{4, WEXITSTATUS(status)};
  });
  return named("needs a pid and mount namespace of its own", refusal,
               {"a pid namespace", "a mount namespace", "making its mounts private",
                "mounting its own /proc"});
}

std::string lacks_machines_first_pid_namespace() {
  // The kernel numbers that namespace once, for good; every later one from 0xF0000000 on.
  constexpr ino_t kFirst = 0xEFFFFFFCU;
  struct stat own {};
  if (::stat("/proc/self/ns/pid", &own) != 0)
    return std::string("needs the machine's first pid namespace (its own could not be read: ") +
           std::strerror(errno) + ")";
  if (own.st_ino != kFirst)
    return "needs the machine's first pid namespace (this runs in a pid namespace of its own, "
           "number " +
           std::to_string(own.st_ino) + ")";
  return {};
}

std::string lacks_mounting() {
  std::optional<TempDir> target;
  try {
    target.emplace();
  } catch (const std::exception& failed) {
    return std::string("needs to mount a file system (no folder to mount on: ") + failed.what() +
           ")";
  }
  const std::string at = target->path().string();
  const Refusal refusal = in_child([&at] {
    if (const Refusal mounts = private_mounts(1); mounts.step != 0)
      return mounts;
    if (::mount("none", at.c_str(), "tmpfs", 0, "size=64k") != 0)
      return Refusal{3, errno};
    return Refusal{};
  });
  return named("needs to mount a file system", refusal,
               {"a mount namespace", "making its mounts private", "mounting a tmpfs"});
}

std::string lacks_hiding_proc() {
  const Refusal refusal = in_child([] {
    if (const Refusal mounts = private_mounts(1); mounts.step != 0)
      return mounts;
    if (::mount("proc", "/proc", "proc", 0, "hidepid=invisible") != 0)
      return Refusal{3, errno};
    return Refusal{};
  });
  return named("needs a /proc that hides other processes", refusal,
               {"a mount namespace", "making its mounts private", "mounting /proc with hidepid"});
}

std::string lacks_own_network() {
  const Refusal refusal = in_child([] {
    return ::unshare(CLONE_NEWNET) == 0 ? Refusal{} : Refusal{1, errno};
  });
  return named("needs a network namespace of its own", refusal, {"a network namespace"});
}

std::string lacks_time_namespace(std::optional<uid_t> user) {
  // Made before the child, which only makes system calls.
  const std::string map = user ? "0 " + std::to_string(*user) + " 1\n" : std::string();
  const Refusal refusal = in_child([user, &map] {
    if (user && (::setresgid(*user, *user, *user) != 0 || ::setresuid(*user, *user, *user) != 0))
      return Refusal{1, errno};
    // Changing user made its /proc entries root's, as a program the user starts has them not.
    if (user && ::prctl(PR_SET_DUMPABLE, 1) != 0)
      return Refusal{1, errno};
    if (::unshare(CLONE_NEWTIME | (user ? CLONE_NEWUSER : 0)) != 0)
      return Refusal{2, errno};
    // Mapped to root there, as `--map-root-user` maps it, which may then set the clock.
    const auto put = [](const char* path, std::string_view text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0)
        return errno;
      const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      const int error = errno;
      ::close(fd);
      return done ? 0 : error;
    };
    if (user) {
      const std::pair<const char*, std::string_view> maps[] = {{"/proc/self/setgroups", "deny\n"},
                                                               {"/proc/self/uid_map", map},
                                                               {"/proc/self/gid_map", map}};
      for (const auto& [path, text] : maps) {
        if (const int error = put(path, text); error != 0)
          return Refusal{3, error};
      }
    }
    // Set before any process is in it, as unshare sets it.
    if (const int error = put("/proc/self/timens_offsets", "boottime 1000 0\n"); error != 0)
      return Refusal{4, error};
    return Refusal{};
  });
  return named("needs a time namespace with a boot clock of its own", refusal,
               {user ? "becoming uid " + std::to_string(*user) : std::string("becoming the user"),
                user ? "a user and time namespace" : "a time namespace",
                "mapping the user to root in its namespace", "setting its boot clock's offset"});
}

std::string lacks_another_user(uid_t user) {
  const Refusal refusal = in_child([user] {
    if (::setresgid(user, user, user) != 0)
      return Refusal{1, errno};
    if (::setresuid(user, user, user) != 0)
      return Refusal{2, errno};
    return Refusal{};
  });
  return named("needs to act as another user", refusal,
               {"taking its group", "becoming uid " + std::to_string(user)});
}

namespace {

// A probe file of `dir`, which nobody else has open: "" where the kernel grants a write lease on
// it (with `local_only`, only where the sweep takes the file system's leases for this kernel's).
std::string lacks_leases_in(const std::filesystem::path& dir, bool local_only) {
  const auto probe = dir / "lease-probe";
  const unique_fd::UniqueFd fd(
      ::open(probe.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  if (!fd)
    return std::string("needs a file to probe leases in ") + dir.string() + " (" +
           std::strerror(errno) + ")";
  if (local_only && !owned_files::leases_are_local(fd.get()))
    return "needs a file system whose leases are this kernel's own (elsewhere the sweep reads "
           "/proc)";
  // Nobody else has the probe open: a refusal with EAGAIN is a fault the row is to show.
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0 && errno != EAGAIN)
    return std::string("needs a file system that keeps leases (") + std::strerror(errno) + ")";
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return "";
}

}  // namespace

std::string lacks_local_leases(const std::filesystem::path& dir) {
  return lacks_leases_in(dir, true);
}

std::string lacks_leases(const std::filesystem::path& dir) {
  return lacks_leases_in(dir, false);
}

}  // namespace caldermoss::test_support
