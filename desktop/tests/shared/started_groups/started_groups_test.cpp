#include "shared/started_groups/started_groups.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../job_cgroup/rewritten_record.hpp"
#include "cgroup_box/cgroup_box.hpp"
#include "file_access/private_records.hpp"
#include "parent_death/parent_death.hpp"
#include "pid_namespace/pid_namespace.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "test_support/held_data_folder.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::started_groups {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using source_git_process::Command;
using source_git_process::GitProcess;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

Command shell(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c"}).arg(script);
  c.env("PATH", "/usr/bin:/bin");
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    c.env("ASAN_OPTIONS", asan);
  c.current_dir("/");
  return c;
}

process::LaunchOptions launch(Command command) {
  return std::move(command).launch(process::Stdio::null(), process::Stdio::null(),
                                   process::Stdio::null());
}

bool running(pid_t pid) {
  const auto now = process_table::read(pid);
  return now && now->live();
}

std::string outcome(const std::expected<void, SourceFault>& ended) {
  if (ended)
    return "ended";
  switch (ended.error().kind()) {
    case Kind::EvidenceIncomplete:
      return "evidence_incomplete";
    case Kind::ShutdownUnconfirmed:
      return "shutdown_unconfirmed";
    default:
      return "another fault";
  }
}

// ---- inside a pid namespace of the test's own ----
//
// Everything below runs as the first process of a fresh pid namespace, with a /proc of that
// namespace: a signal sent by mistake (to -1, to a group of a forged id) reaches nothing outside
// it, and whatever is left is killed with it.

// How the rows run: whether the job gets a cgroup of its own or only the mark, and whether the
// rows run as root or as an ordinary user whose cgroup is delegated to it, as a desktop session's
// is. Set once in the namespace's process before the rows.
struct Mode {
  bool cgroup = false;
  bool user = false;

  std::string name() const {
    return std::string(cgroup ? "with a cgroup" : "with the mark only") +
           (user ? ", as an ordinary user: " : ", as root: ");
  }
};

struct Setting {
  Mode mode;
  fs::path hide_helper;    // started_groups_helper, to run as it stands
  fs::path nobody_helper;  // the same, setuid root
  std::function<void()> clear = [] { pid_namespace::clear(); };
};

Setting& setting() {
  static Setting current;
  return current;
}

const Mode& mode() {
  return setting().mode;
}

// A process that only waits, in a group of its own when `own_group`.
pid_t bystander(bool own_group) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group)
      ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  return pid;
}

// A live process of the namespace other than this one, whose session it leads.
std::optional<pid_t> session_leader() {
  auto listed = process_table::processes();
  if (!listed)
    return std::nullopt;
  for (const pid_t pid : *listed) {
    if (pid != ::getpid() && pid != 1 && running(pid) && ::getsid(pid) == pid)
      return pid;
  }
  return std::nullopt;
}

// The live members of `group`.
std::vector<pid_t> members_of(pid_t group) {
  std::vector<pid_t> out;
  if (auto found = process_table::live_members(group)) {
    for (const auto& member : *found)
      out.push_back(member.pid);
  }
  return out;
}

struct Job {
  pid_t leader = -1;
  std::uint64_t start = 0;
};

// Runs `script` as a job's command recorded in `directory`, until its leader has exited and been
// reaped; what it started in the background runs on.
std::optional<Job> run_job(const fs::path& directory, const std::string& script) {
  GitProcess slot(recorder(directory));
  if (!slot.spawn(launch(shell(script))))
    return std::nullopt;
  Job job{slot.child()->pid(), 0};
  if (auto leader = process_table::read(job.leader))
    job.start = leader->start_time;
  if (!test_support::eventually([&] { return slot.leader_exited().value_or(false); }, 10s))
    return std::nullopt;
  // Reaped by hand, as init reaps the leader of a holder that was killed: what it started in
  // the background is then no longer kept in the group by the holder's zombie.
  ::waitpid(slot.child()->release(), nullptr, 0);
  if (!test_support::eventually([&] { return !process_table::read(job.leader); }, 10s))
    return std::nullopt;
  return job;
}

// The group an earlier version wrote for the job, as it wrote it.
bool write_legacy(const fs::path& directory, const StartedGroup& group) {
  if (!records::private_directory(directory) && !records::create_directory(directory))
    return false;
  const std::string name =
      std::to_string(group.group) + "-" + std::to_string(group.start_time) + ".json";
  return records::write_record_new(directory, name, group).has_value();
}

// A pid's group is taken again by a group that has nothing to do with the job. `leader_stays`:
// its leader runs on; else it exits (and is reaped), leaving a member.
std::optional<pid_t> reuse(pid_t id, bool leader_stays) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::nullopt;
  const pid_t got = pid_namespace::fork_at(id, [&] {
    ::setpgid(0, 0);
    if (leader_stays) {
      ::close(ready[1]);
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
    if (::fork() == 0) {
      ::close(ready[1]);
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
  });
  ::close(ready[1]);
  char byte;
  (void)::read(ready[0], &byte, 1);  // end of file once every copy of the pipe is closed
  ::close(ready[0]);
  if (got != id)
    return std::nullopt;
  if (!leader_stays)
    ::waitpid(got, nullptr, 0);
  const auto members = members_of(id);
  if (members.size() != 1)
    return std::nullopt;
  return members.front();
}

// A job's command ran and ended; its id went to an unrelated group; the job is ended.
std::string reused_row(const fs::path& directory, bool leader_stays) {
  const auto job = run_job(directory, "exit 0");
  if (!job)
    return "the job did not run";
  const auto stranger = reuse(job->leader, leader_stays);
  if (!stranger)
    return "the id could not be reused";
  const auto ended = outcome(end_all(directory, 2s));
  if (!running(*stranger))
    return "the unrelated group was signalled";
  if (ended != "ended")
    return "ending gave " + ended;
  return fs::exists(directory) ? "the records were left" : "";
}

// A job whose command started a member and exited: the member, in the leader's group.
std::expected<pid_t, std::string> job_member(const fs::path& directory) {
  const auto job = run_job(directory, "/bin/sleep 300 & exit 0");
  if (!job)
    return std::unexpected("the job did not run");
  const auto left = members_of(job->leader);
  if (left.size() != 1)
    return std::unexpected("the member is not in its group");
  return left.front();
}

// The variable that carries the job's mark, once a command of the job has made it.
std::optional<std::string> mark_entry(const fs::path& directory) {
  auto mark = records::read_record<JobMark>(directory, kMarkFile);
  if (!mark)
    return std::nullopt;
  return std::string(kMarkVariable) + "=" + mark->mark;
}

// Whether `pid` has become a `sleep` that does not carry `entry`. Its name changes a moment before
// its new environment is laid out, so this only says what a sleep started without the mark (or
// with it) will carry.
bool sleeps_without(pid_t pid, const std::string& entry) {
  return test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n" &&
         process_table::environment_holds(pid, entry) != true;
}
bool sleeps_with(pid_t pid, const std::string& entry) {
  return test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n" &&
         process_table::environment_holds(pid, entry) == true;
}

// The process a job's command wrote to `file` ("<pid>\n", written whole), once it runs as a
// `sleep` without the job's mark.
std::optional<pid_t> unmarked(const fs::path& file, const fs::path& directory) {
  std::optional<pid_t> pid;
  const bool ready = test_support::eventually(
      [&] {
        const auto entry = mark_entry(directory);
        const std::string text = fs::exists(file) ? test_support::read_file(file) : "";
        if (!entry || !text.ends_with('\n'))
          return false;
        pid = static_cast<pid_t>(std::stol(text));
        return sleeps_without(*pid, *entry);
      },
      10s);
  return ready ? pid : std::nullopt;
}

// " echo $! > file", written whole, for a command of the job.
std::string tell(const fs::path& file) {
  return " echo $! >'" + file.string() + ".new' && mv '" + file.string() + ".new' '" +
         file.string() + "'";
}

// A `sleep` forked from this process with exactly `environment`, after `before` ran in it.
pid_t sleeper(
    const std::vector<std::string>& environment, const std::function<void()>& before = [] {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    before();
    std::vector<char*> env;
    for (const auto& variable : environment)
      env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char sleep[] = "sleep", seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    ::execve("/bin/sleep", argv, env.data());
    ::_exit(127);
  }
  return pid;
}

// A job's command that runs on, marked, and leads its group: `script` then `exec sleep`.
struct LiveJob {
  explicit LiveJob(const fs::path& directory, const std::string& script = "")
      : slot(recorder(directory)) {
    if (!slot.spawn(launch(shell(script + " exec /bin/sleep 300"))))
      return;
    const auto entry = mark_entry(directory);
    if (entry &&
        test_support::eventually([&] { return sleeps_with(slot.child()->pid(), *entry); }, 10s))
      leader = slot.child()->pid();
  }
  GitProcess slot;
  pid_t leader = -1;
};

// The live processes of the namespace but this one, its first one and `kept`: once a job has
// been ended, anything here is something the job left.
std::vector<pid_t> leftovers(const std::vector<pid_t>& kept) {
  std::vector<pid_t> left;
  auto listed = process_table::processes();
  for (const pid_t pid : listed ? *listed : std::vector<pid_t>{}) {
    if (pid != ::getpid() && pid != 1 && running(pid) && std::ranges::find(kept, pid) == kept.end())
      left.push_back(pid);
  }
  return left;
}

// The job's ending reached what is the job's: every one of `ended` is gone, and nothing else
// runs but `kept`, every one of which runs on; and the ending was confirmed.
std::string reached(const fs::path& directory, const std::vector<pid_t>& ended,
                    const std::vector<pid_t>& kept) {
  const auto result = outcome(end_all(directory, 2s));
  for (const pid_t pid : kept) {
    if (!running(pid))
      return "an unrelated process was signalled";
  }
  for (const pid_t pid : ended) {
    if (running(pid))
      return result == "ended" ? "confirmed while a process of the job runs"
                               : "a process of the job runs on";
  }
  if (!leftovers(kept).empty())
    return result == "ended" ? "confirmed while a process of the job runs"
                             : "a process of the job runs on";
  if (result != "ended")
    return "ending gave " + result;
  return fs::exists(directory) ? "the records were left" : "";
}

// Waits for the process a job's program wrote to `file` ("<pid>\n", written whole) to be `ready`.
std::optional<pid_t> told(const fs::path& file, const std::function<bool(pid_t)>& ready) {
  std::optional<pid_t> pid;
  const bool seen = test_support::eventually(
      [&] {
        const std::string text = fs::exists(file) ? test_support::read_file(file) : "";
        if (!text.ends_with('\n'))
          return false;
        pid = static_cast<pid_t>(std::stol(text));
        return ready(*pid);
      },
      10s);
  return seen ? pid : std::nullopt;
}

// The real user id the kernel gives for `pid`.
std::optional<uid_t> user_of(pid_t pid) {
  const std::string status =
      test_support::read_process_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:\t");
  if (at == std::string::npos)
    return std::nullopt;
  return static_cast<uid_t>(std::stoul(status.substr(at + 6)));
}

// A live child of `parent` running `name`.
bool has_child(pid_t parent, const std::string& name) {
  auto listed = process_table::processes();
  for (const pid_t pid : listed ? *listed : std::vector<pid_t>{}) {
    const auto now = process_table::read(pid);
    if (now && now->live() && now->parent == parent &&
        test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n")
      return true;
  }
  return false;
}

// A member that dropped the mark with `drop`, in the group of the job's live leader, tied to the
// job by nothing else: its parent has exited.
std::string dropped_row(const fs::path& directory, const std::string& drop) {
  const fs::path file = directory.parent_path() / "member";
  const LiveJob job(
      directory, "(" + drop + " /bin/sleep 300 </dev/null >/dev/null 2>&1 &" + tell(file) + ");");
  const auto member = unmarked(file, directory);
  if (job.leader < 0 || !member)
    return "the member did not drop the mark";
  // Adopted by this namespace's first process once the subshell that started it has exited.
  if (!test_support::eventually(
          [&] {
            const auto now = process_table::read(*member);
            return now && now->group == job.leader && now->parent == 1;
          },
          10s))
    return "the member is not tied to the job by its group alone";
  return reached(directory, {job.leader, *member}, {});
}

// What a job's process may do to its record: make a cgroup at `decoy`, named as a job's, move a
// process of its choice into it (a bystander, returned) and rewrite the record to name it. -1
// when that cannot be done.
pid_t name_a_decoy(const fs::path& directory, const fs::path& decoy, const std::string& boot) {
  struct stat st {};
  if (::mkdir(decoy.c_str(), 0755) != 0 || ::stat(decoy.c_str(), &st) != 0)
    return -1;
  const pid_t named = bystander(true);
  std::error_code ec;
  fs::remove(directory / job_cgroup::kRecordFile, ec);
  if (!cgroup_box::write(decoy / "cgroup.procs", std::to_string(named)) ||
      !records::write_record_new(directory, job_cgroup::kRecordFile,
                                 job_cgroup::CgroupRecord{decoy, st.st_ino, boot})) {
    ::kill(named, SIGKILL);
    ::waitpid(named, nullptr, 0);
    ::rmdir(decoy.c_str());
    return -1;
  }
  return named;
}

// Each row answers "" when all went as it should, else what went wrong. Without a cgroup, a row
// may also answer one of `without_cgroup`: what that mode is known not to follow, as the README
// lists it.
struct Row {
  std::string name;
  std::function<std::string(const fs::path& directory)> run;
  std::set<std::string> without_cgroup = {};
};

const std::string kLeft = "confirmed while a process of the job runs";
const std::string kRunsOn = "a process of the job runs on";

// A job whose run lost it (the process that started its commands was killed): its marked command,
// `script` then `exec sleep`, runs on; its leader, or -1.
pid_t lost_job(const fs::path& directory, const std::string& script = "") {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0)
    return -1;
  const pid_t lost = ::fork();
  if (lost == 0) {
    const LiveJob job(directory, script);
    const std::string told = std::to_string(job.leader) + "\n";
    if (::write(channel[1], told.data(), told.size()) < 0)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(channel[1]);
  char told[32] = {};
  pollfd ready{channel[0], POLLIN, 0};
  const bool heard = ::poll(&ready, 1, 20000) == 1 && ::read(channel[0], told, 31) > 0;
  ::close(channel[0]);
  ::kill(lost, SIGKILL);
  ::waitpid(lost, nullptr, 0);
  return heard && std::atoi(told) > 0 ? std::atoi(told) : -1;
}

// The same, with one process of it that cleared its environment and left its session, its parent
// gone, so that nothing but the job's cgroup ties it to the job.
struct Lost {
  pid_t leader = -1;
  pid_t escaped = -1;
};
std::expected<Lost, std::string> lost_job_with_an_escaped_process(const fs::path& directory) {
  const fs::path file = directory.parent_path() / "escaped";
  const pid_t leader =
      lost_job(directory, "(/usr/bin/setsid env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 &" +
                              tell(file) + ");");
  const auto escaped = leader > 0 ? unmarked(file, directory) : std::nullopt;
  if (leader <= 0 || !escaped || ::getsid(*escaped) != *escaped)
    return std::unexpected("the job did not run");
  return Lost{leader, *escaped};
}

using rewritten_record::Shape;

// The record says nothing a later run may take as proof: the job's cgroup is ended and found
// empty, the mark followed, whatever it says; a record that cannot be read is kept and said so.
std::string lost_record_row(const fs::path& directory, Shape shape) {
  const auto own = job_cgroup::own_base();
  if (!own)
    return "";  // no cgroup to name
  const auto job = lost_job_with_an_escaped_process(directory);
  if (!job)
    return job.error();
  const auto kept =
      records::read_record<job_cgroup::CgroupRecord>(directory, job_cgroup::kRecordFile);
  if (kept.has_value() != mode().cgroup)
    return "the job's cgroup was not recorded as the run decided";
  if (!rewritten_record::write(directory, shape,
                               kept ? *kept : rewritten_record::stand_in(directory, *own),
                               directory.parent_path() / "linked.json"))
    return "the record could not be rewritten";
  if (rewritten_record::readable(shape))
    return reached(directory, {job->leader, job->escaped}, {});
  const auto ended = outcome(end_all(directory, 2s));
  if (running(job->leader))
    return "the mark was not followed";
  if (running(job->escaped))
    return kRunsOn;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(directory / job_cgroup::kRecordFile, ec)))
    return "the record was not kept";
  return ended == "evidence_incomplete" ? "" : "ending gave " + ended;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"a reused id whose new leader exited, leaving a member",
       [](const fs::path& directory) { return reused_row(directory, false); }},
      {"a reused id led by an unrelated live leader",
       [](const fs::path& directory) { return reused_row(directory, true); }},
      {"an earlier version's record of an id reused by a group whose leader exited",
       [](const fs::path& directory) -> std::string {
         auto boot = boot_identity::read();
         const auto job = run_job(directory.parent_path() / "job", "exit 0");
         if (!job || !boot)
           return "the job did not run";
         const auto stranger = reuse(job->leader, false);
         if (!stranger)
           return "the id could not be reused";
         if (!write_legacy(directory, {job->leader, job->start, *boot}))
           return "the record could not be written";
         const auto ended = outcome(end_all(directory, 2s));
         if (!running(*stranger))
           return "the unrelated member was ended";
         // Nothing shows whether the member is the job's: it is not signalled, nor settled.
         return ended == "shutdown_unconfirmed" ? "" : "ending gave " + ended;
       }},
      {"an earlier version's record of a group that is gone",
       [](const fs::path& directory) {
         auto boot = boot_identity::read();
         const auto job = run_job(directory.parent_path() / "job", "exit 0");
         if (!job || !boot)
           return std::string("the job did not run");
         if (!write_legacy(directory, {job->leader, job->start, *boot}))
           return std::string("the record could not be written");
         const auto ended = outcome(end_all(directory, 2s));
         if (ended != "ended")
           return "ending gave " + ended;
         return std::string(fs::exists(directory) ? "the records were left" : "");
       }},
      {"our own group after its leader exited",
       [](const fs::path& directory) -> std::string {
         const auto member = job_member(directory);
         if (!member)
           return member.error();
         const auto ended = outcome(end_all(directory, 2s));
         if (running(*member))
           return "the job's member runs on";
         if (ended != "ended")
           return "ending gave " + ended;
         return fs::exists(directory) ? "the records were left" : "";
       }},
      {"a descendant that called setsid",
       [](const fs::path& directory) -> std::string {
         const auto job = run_job(directory, "/usr/bin/setsid /bin/sleep 300 & exit 0");
         if (!job)
           return "the job did not run";
         std::optional<pid_t> escaped;
         test_support::eventually([&] { return (escaped = session_leader()).has_value(); }, 10s);
         if (!escaped)
           return "the descendant did not leave its session";
         const auto ended = outcome(end_all(directory, 2s));
         if (running(*escaped))
           return ended == "ended" ? "settled while the descendant runs" : "the descendant runs on";
         return ended == "ended" ? "" : "ending gave " + ended;
       }},
      {"a member that ran env -i, in the group of a live marked leader",
       [](const fs::path& directory) { return dropped_row(directory, "env -i"); }},
      {"a member that ran env -u, in the group of a live marked leader",
       [](const fs::path& directory) {
         return dropped_row(directory, "env -u " + std::string(kMarkVariable));
       }},
      {"a process that never carried the mark, in the group of a live marked leader",
       [](const fs::path& directory) -> std::string {
         // What ending the whole group always reached: a process of the session that joined it.
         const LiveJob job(directory);
         if (job.leader < 0)
           return "the job did not run";
         const pid_t joined = sleeper({"PATH=x"}, [&] { ::setpgid(0, job.leader); });
         if (!test_support::eventually(
                 [&] {
                   return sleeps_without(joined, *mark_entry(directory)) &&
                          ::getpgid(joined) == job.leader;
                 },
                 10s))
           return "the process did not join the group";
         // With a cgroup, only what is in it is the job's.
         if (mode().cgroup)
           return reached(directory, {job.leader}, {joined});
         return reached(directory, {job.leader, joined}, {});
       }},
      {"setsid env -i started by a live marked process",
       [](const fs::path& directory) -> std::string {
         const fs::path file = directory.parent_path() / "escaped";
         const LiveJob job(directory,
                           "/usr/bin/setsid env -i /bin/sleep 300 </dev/null "
                           ">/dev/null 2>&1 &" +
                               tell(file) + ";");
         const auto escaped = unmarked(file, directory);
         if (job.leader < 0 || !escaped || ::getsid(*escaped) != *escaped)
           return "the descendant did not leave its session";
         return reached(directory, {job.leader, *escaped}, {});
       }},
      {"setsid env -i after the marked process that started it has ended",
       [](const fs::path& directory) -> std::string {
         // Without a cgroup, nothing live ties it to the job any more: it is not followed, and
         // the ending says what it saw.
         const fs::path file = directory.parent_path() / "escaped";
         const auto job = run_job(directory,
                                  "/usr/bin/setsid env -i /bin/sleep 300 </dev/null "
                                  ">/dev/null 2>&1 &" +
                                      tell(file) + "; exit 0");
         const auto escaped = job ? unmarked(file, directory) : std::nullopt;
         if (!escaped || ::getsid(*escaped) != *escaped)
           return "the descendant did not leave its session";
         if (mode().cgroup)
           return reached(directory, {*escaped}, {});
         const auto ended = outcome(end_all(directory, 2s));
         if (!running(*escaped))
           return "it was followed after all: update this row and the README";
         return ended == "ended" ? "" : "ending gave " + ended;
       }},
      {"a process without the mark in a session that a marked process leads",
       [](const fs::path& directory) -> std::string {
         // In a group of its own, its parent gone: only the session ties it to the job.
         const LiveJob job(directory);
         const auto entry = mark_entry(directory);
         if (job.leader < 0 || !entry)
           return "the job did not run";
         const pid_t leader = sleeper({*entry}, [] {
           ::setsid();
           if (::fork() == 0) {
             sleeper({"PATH=x"}, [] { ::setpgid(0, 0); });
             ::_exit(0);
           }
           ::wait(nullptr);
         });
         std::optional<pid_t> member;
         test_support::eventually(
             [&] {
               auto listed = process_table::processes();
               for (const pid_t pid : listed ? *listed : std::vector<pid_t>{}) {
                 if (pid != leader && ::getsid(pid) == leader && ::getpgid(pid) == pid &&
                     sleeps_without(pid, *entry))
                   member = pid;
               }
               return member && sleeps_with(leader, *entry);
             },
             10s);
         if (!member)
           return "the member did not start";
         // Made here, not by the job: with a cgroup, carrying the mark makes nothing the job's.
         if (mode().cgroup)
           return reached(directory, {job.leader}, {leader, *member});
         return reached(directory, {job.leader, leader, *member}, {});
       }},
      {"an unrelated process in the same session as the job's commands",
       [](const fs::path& directory) -> std::string {
         const LiveJob job(directory);
         const pid_t apart = bystander(true);
         const pid_t beside = bystander(false);
         if (job.leader < 0 || !test_support::eventually(
                                   [&] {
                                     return sleeps_without(apart, *mark_entry(directory)) &&
                                            sleeps_without(beside, *mark_entry(directory));
                                   },
                                   10s))
           return "the job or the bystanders did not start";
         if (::getsid(apart) != ::getsid(job.leader))
           return "the bystander is not in the job's session";
         return reached(directory, {job.leader}, {apart, beside});
       }},
      {"a group that a marked process joined but did not make",
       [](const fs::path& directory) -> std::string {
         const LiveJob job(directory);
         const auto entry = mark_entry(directory);
         const pid_t leader = bystander(true);
         if (job.leader < 0 || !entry ||
             !test_support::eventually([&] { return ::getpgid(leader) == leader; }, 10s))
           return "the job or the group did not start";
         const pid_t member = sleeper({"PATH=x"}, [&] { ::setpgid(0, leader); });
         const pid_t joiner = sleeper({*entry}, [&] { ::setpgid(0, leader); });
         if (!test_support::eventually(
                 [&] {
                   return sleeps_without(leader, *entry) && sleeps_without(member, *entry) &&
                          sleeps_with(joiner, *entry) && ::getpgid(joiner) == leader &&
                          ::getpgid(member) == leader;
                 },
                 10s))
           return "the group was not made";
         if (mode().cgroup)
           return reached(directory, {job.leader}, {leader, member, joiner});
         return reached(directory, {job.leader, joiner}, {leader, member});
       }},
      {"a damaged record",
       [](const fs::path& directory) -> std::string {
         const auto member = job_member(directory);
         if (!member)
           return member.error();
         if (!records::write_record_bytes(directory, "9-9.json", "{\"group\":"))
           return "the record could not be written";
         const auto ended = outcome(end_all(directory, 2s));
         // The job's cgroup is recorded apart, and what is in it is the job's: that is ended.
         if (running(*member) == mode().cgroup)
           return mode().cgroup ? "the job's cgroup was not ended"
                                : "a process was signalled on a damaged record";
         return ended == "evidence_incomplete" ? "" : "ending gave " + ended;
       }},
      {"a member whose TERM handler starts a child with a cleared environment",
       [](const fs::path& directory) -> std::string {
         const fs::path file = directory.parent_path() / "member";
         const LiveJob job(directory,
                           "env -i /bin/sh -c 'trap \"env -i /bin/sleep 60 & exit 0\" TERM; "
                           "while :; do /bin/sleep 1; done' </dev/null >/dev/null 2>&1 &" +
                               tell(file) + ";");
         // Waiting in its loop, so its handler is set.
         const auto member = told(file, [](pid_t pid) { return has_child(pid, "sleep"); });
         if (job.leader < 0 || !member)
           return "the member did not start";
         return reached(directory, {job.leader, *member}, {});
       },
       {kLeft}},
      {"a command that starts children with a cleared environment every few milliseconds",
       [](const fs::path& directory) -> std::string {
         GitProcess slot(recorder(directory));
         if (!slot.spawn(launch(shell("while :; do env -i /bin/sleep 60 </dev/null >/dev/null "
                                      "2>&1 & /bin/sleep 0.005; done"))))
           return "the job did not run";
         const pid_t leader = slot.child()->pid();
         if (!test_support::eventually([&] { return has_child(leader, "sleep"); }, 10s))
           return "the command started nothing";
         return reached(directory, {leader}, {});
       },
       {kLeft}},
      {"a program that hides its memory and goes into the background",
       [](const fs::path& directory) -> std::string {
         const fs::path file = directory.parent_path() / "hidden";
         const auto job = run_job(directory, "'" + setting().hide_helper.string() + "' hide '" +
                                                 file.string() + "'; exit 0");
         const auto hidden =
             job ? told(file, [](pid_t pid) { return ::getsid(pid) == pid; }) : std::nullopt;
         if (!hidden)
           return "the program did not go into the background";
         return reached(directory, {*hidden}, {});
       },
       // Its own user cannot read its environment.
       {kLeft}},
      {"another user's process started by the job",
       [](const fs::path& directory) -> std::string {
         const fs::path file = directory.parent_path() / "nobody";
         const LiveJob job(directory, "'" + setting().nobody_helper.string() + "' nobody '" +
                                          file.string() + "' </dev/null >/dev/null 2>&1 &");
         const auto other =
             told(file, [](pid_t pid) { return user_of(pid) == std::optional<uid_t>(65534); });
         if (job.leader < 0 || !other)
           return "the process did not change user";
         return reached(directory, {job.leader, *other}, {});
       },
       // An ordinary user can neither read its environment nor signal it.
       {kLeft, kRunsOn}},
      {"a member without the mark whose leader and parent have ended",
       [](const fs::path& directory) -> std::string {
         const fs::path file = directory.parent_path() / "member";
         const auto job = run_job(directory, "(env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 &" +
                                                 tell(file) + "); exit 0");
         const auto member = job ? unmarked(file, directory) : std::nullopt;
         if (!member || !test_support::eventually(
                            [&] {
                              const auto now = process_table::read(*member);
                              return now && now->group == job->leader && now->parent == 1;
                            },
                            10s))
           return "the member was not left alone in the job's group";
         return reached(directory, {*member}, {});
       },
       {kLeft}},
      {"mark.json replaced while the job runs",
       [](const fs::path& directory) -> std::string {
         const LiveJob job(directory);
         auto other = random::token(32, random::kLowerHex);
         if (job.leader < 0 || !other)
           return "the job did not run";
         std::error_code ec;
         fs::remove(directory / kMarkFile, ec);
         if (!records::write_record_new(directory, kMarkFile,
                                        JobMark{std::string(other->reveal())}))
           return "the mark could not be replaced";
         return reached(directory, {job.leader}, {});
       },
       {kLeft}},
      // The job's process rewrites its record to name a cgroup it made beside its own, named as
      // a job's, holding a process of its choice, and the job's next command starts: that one
      // stays where the run put the first, and the ending ends the job, never the named cgroup.
      {"a record rewritten to name another cgroup",
       [](const fs::path& directory) -> std::string {
         const LiveJob job(directory);
         const auto boot = boot_identity::read();
         const auto own = job_cgroup::own_base();
         if (job.leader < 0 || !boot)
           return "the job did not run";
         if (!own)
           return "";  // no cgroup to name
         const fs::path decoy =
             *own / (std::string(job_cgroup::kNamePrefix) + "decoy-" + std::to_string(::getpid()));
         const pid_t named = name_a_decoy(directory, decoy, *boot);
         if (named < 0)
           return "the record could not be rewritten";
         const LiveJob later(directory);
         const auto cgroup_of = [](pid_t pid) {
           const std::string text =
               test_support::read_process_file("/proc/" + std::to_string(pid) + "/cgroup");
           const auto at = text.find("0::");
           return at == std::string::npos ? std::string() : text.substr(at + 3);
         };
         std::string answer;
         if (later.leader < 0)
           answer = "the later command did not run";
         else if (cgroup_of(later.leader) != cgroup_of(job.leader))
           answer = "the later command went elsewhere";
         else
           answer = reached(directory, {job.leader, later.leader}, {named});
         ::kill(named, SIGKILL);
         ::waitpid(named, nullptr, 0);
         ::rmdir(decoy.c_str());
         return answer;
       }},
      // The same once the run that started the job is lost (killed), so that a later run reads
      // the rewritten record: it is not acted on, and the named cgroup's process runs on; the job
      // is ended through its mark, and the ending stays unconfirmed while the named cgroup holds
      // anything.
      {"a lost job's record rewritten to name another cgroup",
       [](const fs::path& directory) -> std::string {
         const auto boot = boot_identity::read();
         const auto own = job_cgroup::own_base();
         if (!boot)
           return "the row could not begin";
         if (!own)
           return "";  // no cgroup to name
         const pid_t leader = lost_job(directory);
         if (leader <= 0)
           return "the job did not run";
         const fs::path decoy =
             *own / (std::string(job_cgroup::kNamePrefix) + "decoy-" + std::to_string(::getpid()));
         const pid_t named = name_a_decoy(directory, decoy, *boot);
         if (named < 0)
           return "the record could not be rewritten";
         std::string answer;
         const auto first = outcome(end_all(directory, 2s));
         if (!running(named))
           answer = "an unrelated process was signalled";
         else if (running(leader))
           answer = kRunsOn + " (" + first + ")";
         else if (first != "shutdown_unconfirmed")
           answer = "with the named cgroup holding a process, the ending gave " + first;
         ::kill(named, SIGKILL);
         ::waitpid(named, nullptr, 0);
         // Nothing of the job is left in a cgroup now: the next ending confirms.
         if (answer.empty())
           answer = reached(directory, {leader}, {});
         ::rmdir(decoy.c_str());
         return answer;
       }},
      // A lost job's process rewrites its cgroup record: the later run still ends the job's
      // own cgroup and follows the mark. With the mark only, the process that left its session
      // is tied to the job by nothing.
      {"a lost job's record rewritten to name a cgroup of the job never made",
       [](const fs::path& directory) { return lost_record_row(directory, Shape::never_made); },
       {kLeft}},
      {"a lost job's record rewritten to another boot",
       [](const fs::path& directory) { return lost_record_row(directory, Shape::another_boot); },
       {kLeft}},
      {"a lost job's record rewritten unfinished",
       [](const fs::path& directory) { return lost_record_row(directory, Shape::unfinished); },
       {kRunsOn}},
      {"a lost job's record rewritten to a path through ..",
       [](const fs::path& directory) { return lost_record_row(directory, Shape::through_parent); },
       {kRunsOn}},
      {"a lost job's record rewritten to an id of -1",
       [](const fs::path& directory) { return lost_record_row(directory, Shape::negative_id); },
       {kRunsOn}},
      {"a lost job's record replaced by a symbolic link",
       [](const fs::path& directory) { return lost_record_row(directory, Shape::linked); },
       {kRunsOn}},
      {"a process of another job",
       [](const fs::path& directory) -> std::string {
         const fs::path elsewhere = directory.parent_path() / "other" / std::string(kDirectory);
         std::error_code ec;
         fs::create_directories(elsewhere.parent_path(), ec);
         fs::permissions(elsewhere.parent_path(), fs::perms::owner_all, ec);
         const LiveJob job(directory);
         const LiveJob other(elsewhere);
         if (job.leader < 0 || other.leader < 0)
           return "the jobs did not run";
         return reached(directory, {job.leader}, {other.leader});
       }},
  };
  return table;
}

// Forged records whose id no process can have, each with the start time of this namespace's first
// process, the one check an earlier version made.
const std::vector<std::int64_t>& forged_groups() {
  static const std::vector<std::int64_t> groups = {4294967297LL, 4294967296LL, 2147483648LL};
  return groups;
}

std::string forged_row(const fs::path& directory, std::int64_t group) {
  auto boot = boot_identity::read();
  const auto first = process_table::read(1);
  if (!boot || !first)
    return "the namespace could not be read";
  if (!write_legacy(directory, {group, first->start_time, *boot}))
    return "the record could not be written";
  const pid_t apart = bystander(true);
  const pid_t beside = bystander(false);  // in this process's own group
  if (!test_support::eventually(
          [&] {
            return process_table::environment_holds(apart, "PATH=x") &&
                   process_table::environment_holds(beside, "PATH=x");
          },
          10s))
    return "the bystanders did not start";
  const auto ended = outcome(end_all(directory, 2s));
  if (!running(apart) || !running(beside))
    return "a bystander was signalled";
  return ended == "evidence_incomplete" ? "" : "ending gave " + ended;
}

// The rows, run in the namespace's first process, or as the ordinary user in a child of it.
void run_rows(const fs::path& base, const pid_namespace::Say& say) {
  ::setenv("PATH", "x", 1);  // what the bystanders carry, and no job's mark
  int n = 0;
  for (const auto& row : rows()) {
    const fs::path directory = base / ("row" + std::to_string(++n)) / std::string(kDirectory);
    std::error_code ec;
    fs::create_directories(directory.parent_path(), ec);
    fs::permissions(directory.parent_path(), fs::perms::owner_all, ec);
    say(mode().name() + row.name, ec ? "the row's folder could not be made" : row.run(directory));
    setting().clear();
  }
  for (const auto group : forged_groups()) {
    const fs::path directory = base / ("forged" + std::to_string(group)) / std::string(kDirectory);
    std::error_code ec;
    fs::create_directories(directory.parent_path(), ec);
    fs::permissions(directory.parent_path(), fs::perms::owner_all, ec);
    say(mode().name() + "a forged group " + std::to_string(group), forged_row(directory, group));
    setting().clear();
  }
}

constexpr uid_t kUser = 4242;

// Becomes the ordinary user, keeping only the right to choose the next process id (for the rows
// that pass an id on): it can neither signal nor read another user's processes.
bool become_user() {
  const parent_death::ParentDeath ending;
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
    return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[CAP_TO_INDEX(CAP_CHECKPOINT_RESTORE)].effective = CAP_TO_MASK(CAP_CHECKPOINT_RESTORE);
  data[CAP_TO_INDEX(CAP_CHECKPOINT_RESTORE)].permitted = CAP_TO_MASK(CAP_CHECKPOINT_RESTORE);
  if (::syscall(SYS_capset, &header, data) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
    return false;
  // Both changes clear the parent-death signal.
  ending.again();
  return true;
}

// Kills every process of the namespace but this one and `spared`, and waits until each is gone.
void end_all_but(pid_t spared) {
  std::vector<unique_fd::UniqueFd> killed;
  auto listed = process_table::processes();
  for (const pid_t pid : listed ? *listed : std::vector<pid_t>{}) {
    if (pid == ::getpid() || pid == spared)
      continue;
    if (auto pidfd = process_table::open_pidfd(pid)) {
      (void)process_table::send_signal(*pidfd, SIGKILL);
      killed.push_back(std::move(*pidfd));
    }
  }
  for (const auto& pidfd : killed) {
    pollfd gone{pidfd.get(), POLLIN, 0};
    (void)::poll(&gone, 1, 10000);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The rows of one mode, as the namespace's first process. `cgroup`, where the system offers
// one, is a cgroup of the test's own for the rows to run in; the jobs' cgroups are made below it.
void run_mode(const fs::path& base, const fs::path& cgroup, const Mode& how,
              const pid_namespace::Say& say) {
  setting().mode = how;
  const fs::path bin = base / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  // The user passes through to its own folder and to the helpers.
  for (const auto& above : {base.parent_path(), base})
    fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    ec);
  fs::permissions(bin,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  const fs::path helper = fs::path(CALDERMOSS_BIN_DIR) / "started_groups_helper";
  setting().hide_helper = bin / "hide";
  setting().nobody_helper = bin / "nobody";
  fs::copy_file(helper, setting().hide_helper, ec);
  fs::copy_file(helper, setting().nobody_helper, ec);
  if (ec || ::chmod(setting().hide_helper.c_str(), 0755) != 0 ||
      ::chmod(setting().nobody_helper.c_str(), 04755) != 0) {
    say("setup", "the helper could not be installed");
    return;
  }
  if (how.cgroup)
    ::unsetenv(std::string(job_cgroup::kBaseVariable).c_str());
  else
    ::setenv(std::string(job_cgroup::kBaseVariable).c_str(), "none", 1);
  if (!cgroup.empty() && ::mkdir(cgroup.c_str(), 0755) != 0) {
    say("setup", "the rows' cgroup could not be made");
    return;
  }
  const auto enter = [&] {
    return cgroup.empty() || cgroup_box::write(cgroup / "cgroup.procs", "0");
  };
  if (!how.user) {
    if (!enter()) {
      say("setup", "the rows' cgroup could not be entered");
      return;
    }
    run_rows(base / "rows", say);
    return;
  }
  // Delegated to the user as a desktop session's service manager delegates one.
  const fs::path home = base / "user";
  fs::create_directories(home, ec);
  bool given = ::chown(home.c_str(), kUser, kUser) == 0 && ::chmod(home.c_str(), 0700) == 0;
  if (!cgroup.empty()) {
    for (const char* name : {"", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"})
      given = given && ::chown((cgroup / name).c_str(), kUser, kUser) == 0;
  }
  int request[2], answer[2];
  if (!given || ::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) {
    say("setup", "the user's share could not be made");
    return;
  }
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::close(request[0]);
    ::close(answer[1]);
    if (!enter() || !become_user()) {
      say("setup", "the user could not be become");
      ::_exit(0);
    }
    ::setsid();
    // What the user cannot end (another user's process) is ended by root between rows.
    setting().clear = [&] {
      char byte = 'c';
      if (::write(request[1], &byte, 1) == 1)
        (void)::read(answer[0], &byte, 1);
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
    };
    // Nothing may unwind into the test runner from this copy of it.
    try {
      run_rows(home, say);
    } catch (const std::exception& e) {
      say("setup", std::string("the rows threw: ") + e.what());
    }
    ::_exit(0);
  }
  ::close(request[1]);
  ::close(answer[0]);
  for (char byte; ::read(request[0], &byte, 1) == 1;) {
    end_all_but(runner);
    (void)::write(answer[1], &byte, 1);
  }
  ::waitpid(runner, nullptr, 0);
  pid_namespace::clear();
}

class StartedGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    fs::permissions(base_, fs::perms::owner_all);
    records_ = base_ / std::string(kDirectory);
    // Jobs started outside the rows get their cgroups in the test's own.
    ::setenv(std::string(job_cgroup::kBaseVariable).c_str(),
             box_.made() ? box_.path().c_str() : "none", 1);
  }
  void TearDown() override { ::unsetenv(std::string(job_cgroup::kBaseVariable).c_str()); }

  const cgroup_box::Box box_{job_cgroup::find_base(), "started-groups-test"};
  // Before the folders: the ordinary user some rows run as reaches them.
  test_support::ReachableTemporaryRoot reachable_root_;
  test_support::TempDir temp_;
  fs::path base_, records_;
};

// Ending a job signals only what is the job's: with a cgroup, what is in the job's cgroup; with
// the mark only, processes that carry its mark, read through a pidfd, and what is tied to them. A
// recorded id that may now be someone else's, or that no process can have, signals nothing. Each
// row runs as root and as an ordinary user, with a cgroup and with the mark only.
TEST_F(StartedGroupsTest, EndingAJobReachesOnlyWhatTheJobStarted) {
  std::vector<Mode> modes = {{false, false}, {false, true}};
  if (box_.made())
    modes.insert(modes.end(), {{true, false}, {true, true}});
  else
    std::cout << "no cgroup v2 the test may write: the rows run with the mark only\n";
  int n = 0;
  for (const auto& how : modes) {
    const fs::path base = base_ / ("mode" + std::to_string(++n));
    fs::create_directories(base);
    const fs::path cgroup = box_.made() ? box_.path() / ("mode" + std::to_string(n)) : fs::path();
    const auto report = pid_namespace::run(
        [&](const pid_namespace::Say& say) { run_mode(base, cgroup, how, say); });
    if (!report.skipped.empty())
      GTEST_SKIP() << report.skipped;
    if (const auto setup = report.rows.find("setup"); setup != report.rows.end())
      ADD_FAILURE() << how.name() << setup->second;
    std::vector<std::pair<std::string, std::set<std::string>>> names;
    for (const auto& row : rows())
      names.emplace_back(how.name() + row.name,
                         how.cgroup ? std::set<std::string>{} : row.without_cgroup);
    for (const auto group : forged_groups())
      names.emplace_back(how.name() + "a forged group " + std::to_string(group),
                         std::set<std::string>{});
    for (const auto& [name, also] : names) {
      const auto found = report.rows.find(name);
      if (found == report.rows.end()) {
        ADD_FAILURE() << name << ": no answer (the namespace's first process ended)";
        continue;
      }
      // What the mark alone does not follow is said, not failed.
      if (also.contains(found->second))
        std::cout << name << ": " << found->second << "\n";
      else
        EXPECT_EQ(found->second, "") << name;
    }
  }
}

// Outside any namespace: only the test's own child is ever signalled here.
TEST_F(StartedGroupsTest, EveryCommandOfAJobCarriesTheJobsOneMark) {
  GitProcess first(recorder(records_));
  GitProcess second(recorder(records_));
  ASSERT_TRUE(first.spawn(launch(shell("exec /bin/sleep 300"))));
  ASSERT_TRUE(second.spawn(launch(shell("exec /bin/sleep 300"))));
  auto mark = records::read_record<JobMark>(records_, kMarkFile);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->mark.size(), 32u);
  const std::string entry = std::string(kMarkVariable) + "=" + mark->mark;
  // A spawn can return while the child's exec is still setting up its new environment, which
  // then reads as empty for a moment.
  const auto carries = [&](pid_t pid) {
    return test_support::eventually(
        [&] { return process_table::environment_holds(pid, entry).value_or(false); }, 5s);
  };
  EXPECT_TRUE(carries(first.child()->pid()));
  EXPECT_TRUE(carries(second.child()->pid()));

  ASSERT_TRUE(end_all(records_, 5s));
  EXPECT_TRUE(first.leader_exited().value_or(false));
  EXPECT_TRUE(second.leader_exited().value_or(false));
  EXPECT_FALSE(fs::exists(records_)) << "a settled job keeps no records";
  // A later start of the same job gets a mark of its own.
  GitProcess third(recorder(records_));
  ASSERT_TRUE(third.spawn(launch(shell("exec /bin/sleep 300"))));
  auto again = records::read_record<JobMark>(records_, kMarkFile);
  ASSERT_TRUE(again);
  EXPECT_NE(again->mark, mark->mark);
}

// A `sleep` with exactly `environment`, started in the cgroup open at `cgroup`.
process::Child sleeping_in(const unique_fd::UniqueFd& cgroup,
                           std::vector<std::string> environment) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "300"};
  options.environment = std::move(environment);
  options.cgroup.reset(::fcntl(cgroup.get(), F_DUPFD_CLOEXEC, 0));
  test_support::end_with_this_process(options, "KILL");
  return process::Child::spawn(std::move(options)).value();
}

// A lost job whose record names a cgroup that the ending only reads. Whatever the mark ended has
// exited, yet the kernel counts a process in its cgroup until it is off the CPU for good, after
// its pidfd reads ready and even after it is reaped: the ending waits, within its grace, for the
// cgroup to read empty. Here the last process in it ends only once the ending has read the
// cgroup's state, so an ending that looks once never sees it empty.
TEST_F(StartedGroupsTest, ALostJobIsSettledOnceTheCgroupItsRecordNamesEmptiesWithinTheGrace) {
  if (!box_.made())
    GTEST_SKIP() << "no cgroup v2 this test may write";
  const auto boot = boot_identity::read();
  ASSERT_TRUE(boot);
  const fs::path named =
      box_.path() / (std::string(job_cgroup::kNamePrefix) + "named-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(named.c_str(), 0755), 0);
  const unique_fd::UniqueFd cgroup(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  ASSERT_TRUE(cgroup && ::fstat(cgroup.get(), &st) == 0);
  const auto drawn = random::token(32, random::kLowerHex);
  ASSERT_TRUE(drawn);
  const JobMark mark{std::string(drawn->reveal())};
  const std::string entry = std::string(kMarkVariable) + "=" + mark.mark;
  ASSERT_TRUE(records::create_directory(records_));
  ASSERT_TRUE(records::write_record_new(records_, kMarkFile, mark));
  ASSERT_TRUE(records::write_record_new(records_, job_cgroup::kRecordFile,
                                        job_cgroup::CgroupRecord{named, st.st_ino, *boot}));
  // The job's process, and one in the same cgroup that nothing else ties to the job.
  auto marked = sleeping_in(cgroup, {entry});
  auto untied = sleeping_in(cgroup, {"PATH=x"});
  ASSERT_TRUE(test_support::eventually(
      [&] { return sleeps_with(marked.pid(), entry) && sleeps_without(untied.pid(), entry); },
      10s));
  auto untied_fd = process_table::open_pidfd(untied.pid());
  ASSERT_TRUE(untied_fd);

  // While the cgroup holds a process, the ending stays unconfirmed, and answers within its grace.
  const auto started = std::chrono::steady_clock::now();
  const auto first = end_all(records_, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Kind::ShutdownUnconfirmed);
  EXPECT_TRUE(marked.leader_exited().value_or(false)) << "the mark was not followed";
  EXPECT_FALSE(process_table::exited(*untied_fd)) << "a process without the mark was signalled";
  EXPECT_TRUE(fs::exists(records_ / job_cgroup::kRecordFile));

  // The untied process ends as soon as the ending has read the cgroup's state.
  const unique_fd::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (named / "cgroup.events").c_str(), IN_ACCESS), 0);
  std::atomic<bool> ran_when_read = false;
  std::jthread ender([&](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      pollfd read{watch.get(), POLLIN, 0};
      if (::poll(&read, 1, 50) == 1) {
        ran_when_read = !process_table::exited(*untied_fd);
        (void)process_table::send_signal(*untied_fd, SIGKILL);
        return;
      }
    }
  });
  const auto second = end_all(records_, 5s);
  ender.request_stop();
  ender.join();
  EXPECT_TRUE(ran_when_read) << "the cgroup was not read while it held the process";
  ASSERT_TRUE(second) << second.error().user_text();
  EXPECT_TRUE(process_table::exited(*untied_fd));
  EXPECT_FALSE(fs::exists(records_)) << "a settled job keeps no records";
}

TEST_F(StartedGroupsTest, AChildThatCannotBeRecordedIsEndedAndNotStarted) {
  pid_t started = -1;
  GitProcess slot([&](pid_t pid) -> std::expected<void, SourceFault> {
    started = pid;
    return std::unexpected(SourceFault(Kind::AccessDenied));
  });
  auto spawned = slot.spawn(launch(shell("exec /bin/sleep 300")));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind(), Kind::AccessDenied);
  EXPECT_TRUE(slot.empty());
  ASSERT_GT(started, 1);
  EXPECT_NE(::kill(started, 0), 0) << "killed and reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(StartedGroupsTest, ARecordThatCannotBeReadMayStandForARunningJob) {
  const std::pair<const char*, const char*> cases[] = {
      {"1-2.json", "{\"group\":1}"},
      {"1-2.json", "{\"group\":1,\"startTime\":2,\"bootId\":\"x\"}"},
      {"-1-2.json", "{\"group\":-1,\"startTime\":2,\"bootId\":\"x\"}"},
      {"mark.json", "{\"mark\":\"0123\"}"},
      {"mark.json", "{\"mark\":\"0123456789ABCDEF0123456789abcdef\"}"},
      {"cgroup.json", "{\"path\":\"/sys/fs/cgroup/caldermoss-job-1-ab\",\"id\":1}"},
      // A cgroup this module never names as a job's: the whole hierarchy, say.
      {"cgroup.json", "{\"path\":\"/sys/fs/cgroup\",\"id\":1,\"bootId\":\"x\"}"},
  };
  for (const auto& [name, text] : cases) {
    fs::remove_all(records_);
    ASSERT_TRUE(records::create_directory(records_));
    ASSERT_TRUE(records::write_record_bytes(records_, name, text));
    auto ended = end_all(records_, 1s);
    ASSERT_FALSE(ended) << text;
    EXPECT_EQ(ended.error().kind(), Kind::EvidenceIncomplete) << text;
    EXPECT_TRUE(fs::exists(records_ / name)) << "kept: " << text;
  }
  // Nothing recorded at all is nothing to end.
  EXPECT_TRUE(end_all(base_ / "none", 1s));
}

// The data folder this process holds moved aside and another folder put at its path: a lost job
// settled from its records retires them in the folder held, and the folder at the path keeps its
// own.
TEST(HeldDataFolder, ASettledJobsRecordsGoFromTheFolderHeldNotTheOneAtItsPath) {
  const test_support::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path job = data / "job" / std::string(kDirectory);
  // Planted outside the held folder's path, as by path, then moved to where it goes.
  const auto plant = [&](const fs::path& at) {
    const fs::path made = tmp.path() / "planted";
    const fs::path records_at = made / "job" / std::string(kDirectory);
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    ASSERT_TRUE(records::create_private_directories(records_at));
    ASSERT_TRUE(records::write_record_bytes(records_at, kMarkFile,
                                            "{\"mark\":\"0123456789abcdef0123456789abcdef\"}"));
    fs::rename(made, at);
  };
  const fs::path aside = tmp.path() / "aside";
  test_support::hold_and_take_away(data, aside, test_support::TakenAway::another_at_its_path,
                                   [&](const fs::path& at, bool) { plant(at); });

  EXPECT_TRUE(end_all(job, 1s));
  EXPECT_FALSE(fs::exists(aside / "job" / std::string(kDirectory))) << "not retired where held";
  EXPECT_TRUE(fs::exists(job / std::string(kMarkFile))) << "retired in the folder at the path";
}

}  // namespace
}  // namespace caldermoss::started_groups
