#include "shared/started_groups/started_groups.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_access/private_records.hpp"
#include "pid_namespace/pid_namespace.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "test_support/test_support.hpp"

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
    if (pid != ::getpid() && running(pid) && ::getsid(pid) == pid)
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

// The job's ending reached what is tied to a live process of the job: every one of `ended` is
// gone, every one of `kept` runs on, and the ending was confirmed.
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
  if (result != "ended")
    return "ending gave " + result;
  return fs::exists(directory) ? "the records were left" : "";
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

using Row = std::function<std::string(const fs::path& directory)>;

// Each row answers "" when all went as it should, else what went wrong.
const std::vector<std::pair<std::string, Row>>& rows() {
  static const std::vector<std::pair<std::string, Row>> table = {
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
         // Nothing live ties it to the job any more: it is not followed, and the ending says
         // what it saw.
         const fs::path file = directory.parent_path() / "escaped";
         const auto job = run_job(directory,
                                  "/usr/bin/setsid env -i /bin/sleep 300 </dev/null "
                                  ">/dev/null 2>&1 &" +
                                      tell(file) + "; exit 0");
         const auto escaped = job ? unmarked(file, directory) : std::nullopt;
         if (!escaped || ::getsid(*escaped) != *escaped)
           return "the descendant did not leave its session";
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
         if (!running(*member))
           return "a process was signalled on a damaged record";
         return ended == "evidence_incomplete" ? "" : "ending gave " + ended;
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

// The rows, run in the namespace's first process.
void run_rows(const fs::path& base, const pid_namespace::Say& say) {
  ::setenv("PATH", "x", 1);  // what the bystanders carry, and no job's mark
  int n = 0;
  for (const auto& [name, row] : rows()) {
    const fs::path directory = base / ("row" + std::to_string(++n)) / std::string(kDirectory);
    fs::create_directories(directory.parent_path());
    fs::permissions(directory.parent_path(), fs::perms::owner_all);
    say(name, row(directory));
    pid_namespace::clear();
  }
  for (const auto group : forged_groups()) {
    const fs::path directory = base / ("forged" + std::to_string(group)) / std::string(kDirectory);
    fs::create_directories(directory.parent_path());
    fs::permissions(directory.parent_path(), fs::perms::owner_all);
    say("a forged group " + std::to_string(group), forged_row(directory, group));
    pid_namespace::clear();
  }
}

class StartedGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    fs::permissions(base_, fs::perms::owner_all);
    records_ = base_ / std::string(kDirectory);
  }

  test_support::TempDir temp_;
  fs::path base_, records_;
};

// Ending a job signals only processes that carry its mark, read through a pidfd; a recorded id
// that may now be someone else's, or that no process can have, signals nothing.
TEST_F(StartedGroupsTest, EndingAJobReachesOnlyWhatTheJobStarted) {
  const auto report =
      pid_namespace::run([&](const pid_namespace::Say& say) { run_rows(base_, say); });
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  std::vector<std::string> names;
  for (const auto& [name, row] : rows())
    names.push_back(name);
  for (const auto group : forged_groups())
    names.push_back("a forged group " + std::to_string(group));
  for (const auto& name : names) {
    const auto found = report.rows.find(name);
    if (found == report.rows.end())
      ADD_FAILURE() << name << ": no answer (the namespace's first process ended)";
    else
      EXPECT_EQ(found->second, "") << name;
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

}  // namespace
}  // namespace caldermoss::started_groups
