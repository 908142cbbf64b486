#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job_commands.hpp"
#include "parent_death/parent_death.hpp"
#include "pid_namespace/pid_namespace.hpp"
#include "process_table/process_table.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

// Ending a job where no control group holds it: its processes are those that carry its mark and
// those tied to one of them. Every row runs several times as the first process's child in a pid
// namespace of its own, once as root and once as an ordinary user (who may read the environment
// of, and signal, only its own processes), beside processes that must survive: one in a group of
// its own, one in the row's own group, and another job's command.

namespace caldermoss::started_groups {
namespace {

namespace fs = std::filesystem;
using source_git_process::GitProcess;
using namespace std::chrono_literals;
using namespace job_commands;

constexpr uid_t kUser = 4242;
constexpr uid_t kOtherUser = 65534;

// Set up by the namespace's first process for every row.
struct Tools {
  fs::path setuid_setpriv;  // a set-user-ID copy of setpriv: what sudo is to a user
  fs::path open_directory;  // where another user may open what a row makes for it
};

struct Place {
  fs::path directory;  // the job's records
  fs::path other;      // another job's records
  fs::path files;      // what the row's commands write
  const Tools& tools;
};

std::string comm(pid_t pid) {
  return test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm");
}

// The id a command wrote to `file`, once it is there.
std::optional<pid_t> told(const fs::path& file) {
  std::optional<pid_t> pid;
  test_support::eventually(
      [&] {
        const std::string text = fs::exists(file) ? test_support::read_file(file) : "";
        if (text.ends_with('\n'))
          pid = static_cast<pid_t>(std::stol(text));
        return pid.has_value();
      },
      10s);
  return pid;
}

// The live children of `parent` that run `name`.
std::vector<pid_t> children(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  auto listed = process_table::processes();
  for (const pid_t pid : listed ? *listed : std::vector<pid_t>{}) {
    const auto now = process_table::read(pid);
    if (now && now->live() && now->parent == parent && comm(pid) == name + "\n")
      found.push_back(pid);
  }
  return found;
}

// What must survive every row: processes without the mark in the row's session, one in a group
// of its own and one in the row's group, and another job's command.
struct Beside {
  explicit Beside(const fs::path& other) : other_job(other) {
    for (const bool own_group : {true, false}) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (own_group)
          ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
      }
      kept.push_back(pid);
    }
    kept.push_back(other_job.leader);
    ready = other_job.leader > 0 &&
            test_support::eventually(
                [&] { return comm(kept[0]) == "sleep\n" && comm(kept[1]) == "sleep\n"; }, 10s);
  }
  LiveJob other_job;
  std::vector<pid_t> kept;
  bool ready = false;
};

// Every live process of the namespace but its first, this one and `kept`.
std::vector<pid_t> left_running(const std::vector<pid_t>& kept) {
  std::vector<pid_t> left;
  auto listed = process_table::processes();
  for (const pid_t pid : listed ? *listed : std::vector<pid_t>{}) {
    if (pid != 1 && pid != ::getpid() && std::ranges::find(kept, pid) == kept.end() && running(pid))
      left.push_back(pid);
  }
  return left;
}

// The ending's verdict: the bystanders run on; with `followed`, the job ended and was confirmed;
// without, it reported success while something it could not follow runs, as the README says.
std::string verdict(const std::string& ended, const Beside& beside, const fs::path& directory,
                    bool followed = true) {
  for (const pid_t pid : beside.kept) {
    if (!running(pid))
      return "an unrelated process was signalled";
  }
  const auto left = left_running(beside.kept);
  if (!followed) {
    if (left.empty())
      return "it was followed after all: update this row and the README";
    return ended == "ended" ? "" : "ending gave " + ended;
  }
  if (!left.empty())
    return ended == "ended" ? "confirmed while a process of the job runs"
                            : "a process of the job runs on (" + ended + ")";
  if (ended != "ended")
    return "ending gave " + ended;
  return fs::exists(directory) ? "the records were left" : "";
}

// A member without the mark, in the group of the live marked leader, whose parent has exited:
// its TERM handler starts a child with a cleared environment and exits at once.
std::string handler_row(const Place& place) {
  const Beside beside(place.other);
  const fs::path member = place.files / "member", started = place.files / "started";
  const LiveJob job(place.directory,
                    "(/usr/bin/env -i /bin/sh -c 'trap \"/usr/bin/env -i /bin/sleep 300 "
                    "</dev/null >/dev/null 2>&1 & echo > " +
                        started.string() +
                        "; exit 0\" TERM; while :; do /bin/sleep 0.05; done' </dev/null "
                        ">/dev/null 2>&1 &" +
                        tell(member) + ");");
  const auto pid = told(member);
  const auto entry = mark_entry(place.directory);
  if (!beside.ready || job.leader < 0 || !pid || !entry)
    return "the job did not start";
  // Its loop runs, so its handler is set; its parent has exited.
  if (!test_support::eventually(
          [&] {
            const auto now = process_table::read(*pid);
            return now && now->parent == 1 && now->group == job.leader &&
                   process_table::environment_holds(*pid, *entry) != true &&
                   !children(*pid, "sleep").empty();
          },
          10s))
    return "the member did not drop the mark and its parent";
  const auto ended = outcome(end_all(place.directory, 5s));
  if (!fs::exists(started))
    return "the handler did not run";
  return verdict(ended, beside, place.directory);
}

// A marked command that starts a child with a cleared environment every 5 ms.
std::string rapid_row(const Place& place) {
  const Beside beside(place.other);
  GitProcess slot(recorder(place.directory));
  if (!beside.ready ||
      !slot.spawn(launch(shell("while :; do /usr/bin/env -i /bin/sleep 300 </dev/null "
                               ">/dev/null 2>&1 & /bin/sleep 0.005; done"))))
    return "the job did not start";
  const pid_t leader = slot.child()->pid();
  if (!test_support::eventually([&] { return children(leader, "sleep").size() >= 8; }, 10s))
    return "the command did not start its children";
  const auto ended = outcome(end_all(place.directory, 5s));
  return verdict(ended, beside, place.directory);
}

// A marked command starts a program that hides its memory and goes into the background. Root
// reads its environment all the same; its own user cannot, and nothing else ties it to the job.
std::string hidden_row(const Place& place) {
  const Beside beside(place.other);
  const fs::path file = place.files / "hidden";
  const std::string program = std::string(CALDERMOSS_BIN_DIR) + "/started_groups_helper";
  const LiveJob job(place.directory, "'" + program + "' hide '" + file.string() + "';");
  const auto pid = told(file);
  const auto entry = mark_entry(place.directory);
  if (!beside.ready || job.leader < 0 || !pid || !entry ||
      !test_support::eventually([&] { return ::getsid(*pid) == *pid; }, 10s))
    return "the program did not go into the background";
  const bool root = ::geteuid() == 0;
  if (!root && process_table::environment_holds(*pid, *entry))
    return "the hidden program's environment could be read";
  const auto ended = outcome(end_all(place.directory, 2s));
  return verdict(ended, beside, place.directory, root);
}

// A marked program starts another user's process through a set-user-ID helper, as `sudo -u
// nobody` would, beside a marked `setsid sleep` of the job's own. Its signals give EPERM: every
// ending keeps it held and stays unconfirmed while it runs, though the first ended the marked
// parent that tied it to the job; each still ends what it can; once it is gone, one confirms.
std::string other_user_row(const Place& place) {
  const Beside beside(place.other);
  const fs::path fifo = place.tools.open_directory / ("release-" + std::to_string(::getpid()));
  if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chmod(fifo.c_str(), 0666) != 0)
    return "the fifo could not be made";
  const unique_fd::UniqueFd release(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  const fs::path other = place.files / "other", own = place.files / "own";
  LiveJob job(place.directory,
              "/usr/bin/setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 &" + tell(own) + "; '" +
                  place.tools.setuid_setpriv.string() + "' --reuid=" + std::to_string(kOtherUser) +
                  " --regid=" + std::to_string(kOtherUser) +
                  " --clear-groups /bin/sh -c 'read _ < \"$0\"' '" + fifo.string() +
                  "' </dev/null >/dev/null 2>&1 &" + tell(other) + ";");
  const auto theirs = told(other);
  const auto ours = told(own);
  if (!release || !beside.ready || job.leader < 0 || !theirs || !ours)
    return "the job did not start";
  auto pidfd = process_table::open_pidfd(*theirs);
  struct stat owner {};
  if (!pidfd || !test_support::eventually(
                    [&] {
                      return comm(*theirs) == "sh\n" &&
                             ::stat(("/proc/" + std::to_string(*theirs)).c_str(), &owner) == 0 &&
                             owner.st_uid == kOtherUser && comm(*ours) == "sleep\n";
                    },
                    10s))
    return "the other user's process did not start";
  pid_t leader = job.leader;
  for (const char* attempt : {"the first", "the second"}) {
    const auto ended = outcome(end_all(place.directory, 2s));
    if (ended != "shutdown_unconfirmed")
      return std::string(attempt) + " ending gave " + ended;
    if (running(job.leader) || running(*ours))
      return std::string(attempt) + " ending left the job's own processes";
    if (process_table::exited(*pidfd))
      return "the other user's process was ended";
    // Reaped, as init reaps it: nothing but this run's holding ties the other user's process to
    // the job now.
    if (leader > 0 && job.slot.child()->release() == leader)
      ::waitpid(std::exchange(leader, -1), nullptr, 0);
  }
  if (::write(release.get(), "\n", 1) != 1 ||
      !test_support::eventually([&] { return process_table::exited(*pidfd); }, 10s))
    return "the other user's process did not end";
  const auto ended = outcome(end_all(place.directory, 2s));
  return verdict(ended, beside, place.directory);
}

// An ending that runs out of time has held a member without the mark that only its group's
// leader tied to the job. The leader is then killed and reaped: the next ending still ends the
// member, which it holds from before.
std::string retention_row(const Place& place) {
  const Beside beside(place.other);
  const fs::path member = place.files / "member";
  LiveJob job(place.directory,
              "(/usr/bin/env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 &" + tell(member) + ");");
  const auto pid = told(member);
  const auto entry = mark_entry(place.directory);
  if (!beside.ready || job.leader < 0 || !pid || !entry ||
      !test_support::eventually(
          [&] {
            const auto now = process_table::read(*pid);
            return now && now->parent == 1 && now->group == job.leader && comm(*pid) == "sleep\n" &&
                   process_table::environment_holds(*pid, *entry) != true;
          },
          10s))
    return "the member did not drop the mark and its parent";
  const auto first = outcome(end_all(place.directory, 0s));
  if (first != "shutdown_unconfirmed")
    return "the ending out of time gave " + first;
  if (!running(*pid) || !running(job.leader))
    return "the ending out of time signalled";
  const pid_t leader = job.slot.child()->release();
  if (::kill(leader, SIGKILL) != 0 || ::waitpid(leader, nullptr, 0) != leader)
    return "the leader could not be ended";
  const auto ended = outcome(end_all(place.directory, 2s));
  return verdict(ended, beside, place.directory);
}

// Ending a member can orphan its group, and the kernel then lets the group's stopped members go
// (SIGHUP, then SIGCONT). A marked loop that ignores SIGHUP and starts children without waiting
// for them until it is ended, left in
// a group whose leader has ended, beside a marked member whose parent is in the session but out
// of the group: the group's last tie to its session, so ending that member orphans the group.
std::string orphaned_row(const Place& place) {
  const Beside beside(place.other);
  const fs::path loop = place.files / "loop";
  GitProcess slot(recorder(place.directory));
  if (!beside.ready ||
      !slot.spawn(launch(shell(
          "/bin/sh -c 'trap \"\" HUP; while :; do /bin/sleep 300 & i=0; while [ $i -lt 100 ]; "
          "do i=$((i+1)); done; done' "
          "</dev/null >/dev/null 2>&1 &" +
          tell(loop) + "; exit 0"))))
    return "the job did not start";
  const pid_t leader = slot.child()->pid();
  if (!test_support::eventually([&] { return slot.leader_exited().value_or(false); }, 10s))
    return "the job's command did not exit";
  ::waitpid(slot.child()->release(), nullptr, 0);
  const auto looping = told(loop);
  const auto entry = mark_entry(place.directory);
  if (!looping || !entry ||
      !test_support::eventually(
          [&] {
            const auto now = process_table::read(*looping);
            return now && now->parent == 1 && !children(*looping, "sleep").empty();
          },
          10s))
    return "the loop did not start";
  const std::string variable = *entry;
  const pid_t member = ::fork();
  if (member == 0) {
    ::setpgid(0, leader);
    char sleep[] = "sleep", seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    char* env[] = {const_cast<char*>(variable.c_str()), nullptr};
    ::execve("/bin/sleep", argv, env);
    ::_exit(127);
  }
  if (!test_support::eventually(
          [&] {
            return comm(member) == "sleep\n" && ::getpgid(member) == leader &&
                   process_table::environment_holds(member, variable) == true;
          },
          10s))
    return "the member did not join the group";
  const auto ended = outcome(end_all(place.directory, 5s));
  return verdict(ended, beside, place.directory);
}

struct Row {
  std::string name;
  std::function<std::string(const Place&)> run;
  bool as_root = true;
  int runs = 3;
  // It needs a set-user-ID helper of root's and another user: not for a runner that is not root.
  bool needs_root = false;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"a member whose TERM handler starts a child with a cleared environment", handler_row, true,
       10},
      {"a command that starts such children every 5 ms", rapid_row, true, 10},
      {"a program that hides its memory and goes into the background", hidden_row},
      {"a member held by an ending that ran out of time, once its leader is gone", retention_row},
      {"a group that ending one member orphans, with a loop that ignores SIGHUP", orphaned_row,
       true, 5},
      // Root may signal every process: only an ordinary user meets this one.
      {"another user's process that the job started", other_user_row, false, 3, true},
  };
  return table;
}

// Runs `row` in a child of this, the namespace's first process, as `uid`, and reaps whatever is
// left to this process at once, as init does (a reaped process ties nothing to the job). What
// the row said, or why it said nothing.
std::string run_as(uid_t uid, const std::function<std::string()>& row) {
  sigset_t child_ended;
  ::sigemptyset(&child_ended);
  ::sigaddset(&child_ended, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
  const unique_fd::UniqueFd reaps(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
  int said[2];
  if (!reaps || ::pipe2(said, O_CLOEXEC) != 0)
    return "the row could not be started";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
    ::close(said[0]);
    // A session of its own, as a desktop session's is: what is left to the first process is then
    // in another session, as what init adopts is.
    ::setsid();
    // A runner that is not root is that user already, and may not drop its groups there.
    const parent_death::ParentDeath ending;
    if (uid != 0 && uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
         ::setresuid(uid, uid, uid) != 0))
      ::_exit(1);
    // A user that is not root keeps its id in the namespace's user namespace, and with it the
    // powers over that namespace that making it gave: the row ends with none, as a user's.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (uid != 0 && ::syscall(SYS_capset, &header, none) != 0)
      ::_exit(1);
    // Both changes clear the parent-death signal.
    ending.again();
    const std::string problem = row() + "\n";
    (void)::write(said[1], problem.data(), problem.size());
    ::_exit(0);
  }
  ::close(said[1]);
  const unique_fd::UniqueFd answer(said[0]);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (bool open = true; open;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd wait[] = {{answer.get(), POLLIN, 0}, {reaps.get(), POLLIN, 0}};
    if (left.count() <= 0 || ::poll(wait, 2, static_cast<int>(left.count())) <= 0)
      break;
    if (wait[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(reaps.get(), &info, sizeof info) > 0) {
      }
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (wait[0].revents != 0) {
      char buffer[512];
      const ssize_t n = ::read(answer.get(), buffer, sizeof buffer);
      open = n > 0;
      if (open)
        text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  pid_namespace::clear();
  ::sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
  if (!text.ends_with('\n'))
    return "no answer (the row's process ended or hung)";
  text.pop_back();
  return text;
}

std::string mode(bool root) {
  return root ? " (ending as root)" : " (ending as a user)";
}

// Which rows run here: a runner that is not root runs the user's rows as itself.
bool runs_here(const Row& row, bool root) {
  const bool root_here = ::geteuid() == 0;
  return (!root || (row.as_root && root_here)) && (root_here || !row.needs_root);
}

void run_rows(const fs::path& base, const pid_namespace::Say& say) {
  ::setenv("PATH", "x", 1);  // what the bystanders carry, and no job's mark
  const Tools tools{base / "tools" / "setpriv", base / "open"};
  fs::create_directories(tools.setuid_setpriv.parent_path());
  fs::create_directories(tools.open_directory);
  fs::permissions(tools.open_directory, fs::perms::all);
  std::error_code copied;
  fs::copy_file("/usr/bin/setpriv", tools.setuid_setpriv, copied);
  if (copied || ::chmod(tools.setuid_setpriv.c_str(), 04755) != 0)
    return;
  int n = 0;
  for (const auto& row : rows()) {
    for (const bool root : {true, false}) {
      if (!runs_here(row, root))
        continue;
      std::string problem;
      for (int run = 1; run <= row.runs && problem.empty(); ++run) {
        // The user's own directory, as a desktop session's would be.
        const fs::path home = base / ("run" + std::to_string(++n));
        fs::create_directories(home / "files");
        const uid_t uid = root ? 0 : ::geteuid() == 0 ? kUser : ::geteuid();
        for (const auto& made : {home, home / "files"}) {
          (void)::chown(made.c_str(), uid, uid);
          fs::permissions(made, fs::perms::owner_all);
        }
        const Place place{home / "job" / std::string(kDirectory),
                          home / "other" / std::string(kDirectory), home / "files", tools};
        problem = run_as(uid, [&] {
          fs::create_directories(place.directory.parent_path());
          fs::create_directories(place.other.parent_path());
          return row.run(place);
        });
        if (!problem.empty())
          problem =
              "run " + std::to_string(run) + " of " + std::to_string(row.runs) + ": " + problem;
      }
      say(row.name + mode(root), problem);
    }
  }
}

class MarkModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    // Others may pass through to what a row gives them.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The mode without a cgroup, whatever this machine offers.
    ::setenv(std::string(job_cgroup::kBaseVariable).c_str(), "none", 1);
  }
  void TearDown() override { ::unsetenv(std::string(job_cgroup::kBaseVariable).c_str()); }

  // First: the user the rows run as reaches the folders made after it.
  test_support::ReachableTemporaryRoot reachable_root_;
  test_support::TempDir temp_;
  fs::path base_;
};

// What the mark and its ties can follow is ended and confirmed, from root and from a user; what
// they cannot is reported as the README lists it; nothing unrelated is ever signalled.
TEST_F(MarkModeTest, EndingAJobStopsWhatItFindsAndHoldsItForTheRun) {
  const auto report =
      pid_namespace::run([&](const pid_namespace::Say& say) { run_rows(base_, say); },
                         std::chrono::seconds(240), pid_namespace::Maker::any_user);
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  for (const auto& row : rows()) {
    for (const bool root : {true, false}) {
      if (root && !row.as_root)
        continue;
      if (!runs_here(row, root)) {
        std::cout << row.name << mode(root) << ": not run, it needs root\n";
        continue;
      }
      const auto found = report.rows.find(row.name + mode(root));
      if (found == report.rows.end())
        ADD_FAILURE() << row.name << mode(root) << ": no answer";
      else
        EXPECT_EQ(found->second, "") << row.name << mode(root);
    }
  }
}

}  // namespace
}  // namespace caldermoss::started_groups
