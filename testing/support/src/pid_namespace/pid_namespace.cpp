#include "pid_namespace/pid_namespace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "cgroup_box/cgroup_box.hpp"
#include "parent_death/parent_death.hpp"
#include "process_table/process_table.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/namespace_turn.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::pid_namespace {
namespace {

void write_line(int fd, const std::string& line) {
  (void)::write(fd, line.data(), line.size());
}

}  // namespace

pid_t fork_at(pid_t id, const std::function<void()>& child) {
  {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return -1;
    const std::string below = std::to_string(id - 1);
    const bool written = ::write(fd, below.data(), below.size()) == ssize_t(below.size());
    ::close(fd);
    if (!written)
      return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  return pid;
}

void clear() {
  if (auto listed = process_table::processes()) {
    for (const pid_t pid : *listed) {
      if (pid != ::getpid())
        ::kill(pid, SIGKILL);  // all of them this namespace's, as the test made it
    }
  }
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

namespace {

// The caller keeps its user and group ids (read before it made the user namespace, in which they
// read as unmapped until now) in the user namespace it just made.
bool keep_ids(uid_t user, gid_t group) {
  const auto write_file = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && written;
  };
  const std::string uid = std::to_string(user), gid = std::to_string(group);
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", uid + " " + uid + " 1\n") &&
         write_file("/proc/self/gid_map", gid + " " + gid + " 1\n");
}

}  // namespace

Report run(const std::function<void(const Say&)>& body, std::chrono::seconds limit, Maker maker) {
  Report report;
  const bool root = ::geteuid() == 0;
  // Only a maker of any user gets a user namespace; for any other the kernel says whether it may.
  const bool own_user_namespace = !root && maker == Maker::any_user;
  // The namespace in a cgroup of the test's, with the job cgroups made below it: once the
  // namespace is gone no later run can tell whose they were.
  const cgroup_box::Box cgroup(root ? job_cgroup::own_base() : std::nullopt, "namespace");
  const std::string procs = cgroup.made() ? (cgroup.path() / "cgroup.procs").string() : "";
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    report.skipped = "no pipe";
    return report;
  }
  const pid_t test = ::getpid();
  auto turn = test_support::NamespaceTurn::take();
  const pid_t outer = ::fork();
  if (outer == 0) {
    turn.leave();
    ::close(pipe[0]);
    // Ends with the test's process, also when that ended before the signal was set.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
      ::_exit(0);
    if (const int fd = procs.empty() ? -1 : ::open(procs.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)::write(fd, "0", 1);
      ::close(fd);
    }
    // Out of the test's group and session, so that a group signal cannot come back to it.
    ::setsid();
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    // A user namespace is a change of credentials, which may clear the parent-death signal.
    const parent_death::ParentDeath ending;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | (own_user_namespace ? CLONE_NEWUSER : 0)) != 0) {
      write_line(pipe[1],
                 std::string("skip\tthe namespaces were refused: ") + std::strerror(errno) + "\n");
      ::_exit(0);
    }
    if (own_user_namespace && !keep_ids(user, group)) {
      write_line(pipe[1], std::string("skip\tkeeping its ids in its user namespace was refused: ") +
                              std::strerror(errno) + "\n");
      ::_exit(0);
    }
    ending.again();
    // The namespace's first process reads its parent as none: this tie tells it that the parent
    // is gone, when it did before its parent-death signal was set, or since a change of user
    // cleared it.
    int tie[2];
    if (::pipe2(tie, O_CLOEXEC) != 0) {
      write_line(pipe[1], "skip\tno pipe\n");
      ::_exit(0);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      ::close(tie[1]);
      parent_death::tie_to_parent(unique_fd::UniqueFd(tie[0]));
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        ::_exit(0);
      parent_death::ParentDeath().again();
      const bool private_mounts = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      if (!private_mounts ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        write_line(pipe[1],
                   std::string("skip\t") +
                       (private_mounts ? "mounting its own /proc" : "making its mounts private") +
                       " was refused: " + std::strerror(errno) + "\n");
        ::_exit(0);
      }
      // Its own session and group, as the first process of a session has: group 1 is then this
      // namespace's, and a signal to this process's group stays in it.
      ::setsid();
      const int out = pipe[1];
      body([out](const std::string& row, const std::string& problem) {
        write_line(out, row + "\t" + problem + "\n");
      });
      ::_exit(0);
    }
    ::close(tie[0]);
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(0);
  }
  ::close(pipe[1]);
  if (outer > 0)
    turn.pass_once_forked(outer);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd wait{pipe[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[4096];
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  ::kill(outer, SIGKILL);  // our child, not yet reaped: its id is still its own
  ::waitpid(outer, nullptr, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos)
      continue;
    if (line.substr(0, tab) == "skip")
      report.skipped = "needs a pid and mount namespace of its own (" + line.substr(tab + 1) + ")";
    else
      report.rows[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return report;
}

}  // namespace caldermoss::pid_namespace
