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
