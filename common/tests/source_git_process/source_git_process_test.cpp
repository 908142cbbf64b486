/*
 * Runs real shell commands through a GitProcess slot and checks what comes back and which
 * processes are left. A slot holds one child and its process group; run_sensitive_inner() fills
 * it, collects output under the limits and empties it again once the whole group has ended.
 * supervise_read() wraps a command so that its group is also ended when the caller's watch is
 * closed. Scripts write process ids into a temporary directory, and the helpers below look those
 * up in /proc. Tests of time limits use a clock that moves on with each reading, so they need not
 * wait.
 */
#include "source_git_process/source_git_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pid_namespace/pid_namespace.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "stepping_clock/ticking_clock.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::source_git_process {
namespace {

using source_fault::InspectionLimits;
using source_fault::SourceLimit;
using source_sensitive_process::run_sensitive_inner;
using source_sensitive_process::SensitiveLimits;
using source_sensitive_process::SensitiveOutput;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

// The grace is generous: a killed member of a group counts until it has ended, which a busy
// machine may take a while to get to.
InspectionControl control(std::chrono::nanoseconds deadline = 60s,
                          std::chrono::nanoseconds grace = 10s,
                          const async_runtime::Clock& clock = async_runtime::steady_clock(),
                          std::stop_token stop = {}) {
  // The default stop token has no stop source behind it, so a control made without one can end a
  // run through its deadline alone.
  return InspectionControl::create(std::move(stop), InspectionLimits::with_times(deadline, grace),
                                   clock)
      .value();
}

// The first number caps the output, 1 MiB by default. The second stays at its ceiling, as 65537 is
// refused in the test of ceilings below.
SensitiveLimits limits(std::uint64_t out = 1 << 20, std::chrono::nanoseconds time = 30s) {
  return {out, 65536, time};
}

// PATH is set here because a command gets only the environment it was given, as the last test
// shows. The working directory is set because supervise_read() refuses a command without one.
Command shell(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c"}).arg(script);
  c.env("PATH", "/usr/bin:/bin");
  c.current_dir("/");
  return c;
}

// True for a process that no longer exists and also for a zombie, which has ended but has not been
// reaped. Such a process still has a stat file, so the file's presence alone would not tell.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end. In "412 (a) b) Z 77" the last parenthesis is followed by a space
  // and then the state, Z.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Every live process whose command line holds `text`.
std::set<pid_t> processes_carrying(const std::string& text) {
  std::set<pid_t> found;
  // Entries come and go while other tests run: a vanished one is skipped, never thrown.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    // Entries of /proc that are not plain numbers are not processes, and the conversion below
    // would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string cmdline = test_support::read_process_file(entry.path() / "cmdline");
    const pid_t pid = std::stoi(name);
    if (cmdline.find(text) != std::string::npos && !gone(pid))
      found.insert(pid);
  }
  return found;
}

// The shell creates the file before echo writes to it, so an empty file is possible; reading is
// repeated until a number can be parsed. If the file does not appear in time, the result is -1,
// which callers must not pass on to kill().
pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = -1;
  test_support::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// The parent of `pid` as its stat line names it; -1 once it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return -1;
  // Skips the name as gone() does, then reads state and parent: "412 (sleep) S 77" gives 77. A
  // zombie still has a parent here, so this together with gone() tells an ended, unreaped process
  // from one that was reaped.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// What the groups of a test leave behind stays unreaped in its group while the test runs.
class AdoptingParent : public ::testing::Test {
 protected:
  // Ends members that a failed test left running. For one that has ended but is unreaped the
  // signal does nothing, and its id can't have been given to another process meanwhile. GoogleTest
  // calls this before the fixture's fields are destroyed, so the adoption is still in force.
  void TearDown() override {
    for (pid_t pid : adopted_)
      ::kill(pid, SIGKILL);
  }
  // While this lives, orphaned descendants become children of the test process; the tests confirm
  // it by comparing parent_of() with getpid().
  test_support::AdoptingOrphans orphans_;
  std::vector<pid_t> adopted_;
};

TEST(GitProcess, AnEmptyHolderIsStoppedAlready) {
  GitProcess slot;
  EXPECT_EQ(slot.observe_stop(), true);
  EXPECT_TRUE(slot.stop(1s));
  EXPECT_TRUE(slot.empty());
}

TEST(BoundedRun, CapturesBothStreamsAndTheRawStatus) {
  GitProcess slot;
  auto out = run_sensitive_inner(slot, shell("printf out; printf err >&2; exit 3"), limits(),
                                 control(), std::nullopt);
  ASSERT_TRUE(out) << out.error().user_text();
  EXPECT_EQ(out->out(), "out");
  EXPECT_EQ(out->stderr_bytes.reveal(), "err");
  // The status is in the raw form of waitpid, with the exit code in the second byte: 3 × 256 =
  // 768.
  EXPECT_EQ(out->status, 768);
  EXPECT_TRUE(slot.empty());
}

TEST(BoundedRun, InputGoesThroughAPipeOnlyWhenGiven) {
  // No input and empty input are different cases: the first leaves standard input on /dev/null,
  // the second gives a pipe that ends at once. 200000 bytes exceed the usual 65536-byte pipe
  // buffer of Linux, so the input can't all be written before the command starts reading.
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/dev/null"},
      {"", "pipe:0"},
      {std::string(200000, 'x'), "pipe:200000"},
  };
  for (const auto& c : cases) {
    GitProcess slot;
    auto out = run_sensitive_inner(
        slot,
        shell("case $(readlink /proc/self/fd/0) in pipe:*) printf pipe:; wc -c | tr -d ' ';; "
              "*) readlink /proc/self/fd/0;; esac"),
        limits(), control(), c.input ? std::optional<std::string_view>(*c.input) : std::nullopt);
    ASSERT_TRUE(out) << out.error().user_text();
    std::string text(out->out());
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    EXPECT_EQ(text, c.expected);
  }
}

TEST(BoundedRun, OutputUpToTheCapIsKeptAndOneByteMoreStopsTheRun) {
  GitProcess slot;
  // Exactly the cap is a success, and the capacity check shows that the buffer was not grown
  // beyond it either.
  auto exact = run_sensitive_inner(slot, shell("head -c 100000 /dev/zero"), limits(100000),
                                   control(), std::nullopt);
  ASSERT_TRUE(exact) << exact.error().user_text();
  EXPECT_EQ(exact->stdout_bytes.size(), 100000u);
  EXPECT_LE(exact->stdout_bytes.capacity(), 100000u);

  // The same slot is used again, which works because the first run emptied it. The sleep keeps the
  // shell alive after the extra byte, so the run has to end the group itself; waiting for an exit
  // would take 300 seconds.
  auto over = run_sensitive_inner(slot, shell("head -c 100001 /dev/zero; sleep 300"),
                                  limits(100000), control(), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::BoundExceeded);
  EXPECT_EQ(over.error().bound(), SourceLimit::OutputBytes);
  EXPECT_EQ(over.error().max(), 100000u);
  EXPECT_GT(over.error().observed(), 100000u);
  EXPECT_TRUE(slot.empty());
}

TEST(BoundedRun, LimitsAboveTheirCeilingsAreRefusedBeforeAnythingStarts) {
  test_support::TempDir dir;
  const auto marker = dir / "started";
  // The first row sits on the ceilings and is accepted; each later row breaks a single limit by
  // one unit. The last one is refused because its time is 1 ns longer than the 10 s deadline of
  // the control, while 30 s is fine elsewhere under a 60 s deadline.
  struct Case {
    SensitiveLimits limits;
    bool accepted;
  } cases[] = {
      {{67108960, 65536, 10s}, true},
      {{67108961, 65536, 10s}, false},
      {{1024, 65537, 10s}, false},
      {{1024, 1024, 10s + 1ns}, false},
  };
  for (const auto& c : cases) {
    GitProcess slot;
    auto out = run_sensitive_inner(slot, shell("touch '" + marker.string() + "'"), c.limits,
                                   control(10s), std::nullopt);
    EXPECT_EQ(out.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(out.error().kind(), Kind::LimitExceeded);
    }
    // The marker shows whether the command ran at all, so a refusal must come before the start. It
    // is removed so that the next row can't see the file of this one.
    EXPECT_EQ(std::filesystem::exists(marker), c.accepted);
    std::filesystem::remove(marker);
  }
}

TEST(BoundedRun, AProgramThatCannotStartIsAMissingDependency) {
  GitProcess slot;
  Command missing("/nonexistent/git");
  missing.current_dir("/");
  // The failed start comes back as a fault of its own, not as an exit status such as the 127 a
  // shell would give.
  auto out = run_sensitive_inner(slot, std::move(missing), limits(), control(), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::DependencyUnavailable);
}

TEST(BoundedRun, ABackgroundProcessLeftInTheGroupIsEndedAndTheRunConfirmed) {
  test_support::TempDir dir;
  GitProcess slot;
  // The subshell ignores TERM, and an ignored signal stays ignored across exec, so the sleep ends
  // by KILL only. Its streams go to /dev/null so that it does not hold the run's output pipes
  // open. The leader exits at once with 0, and ending the leftover member does not change that
  // status.
  auto out =
      run_sensitive_inner(slot,
                          shell("(trap '' TERM; exec sleep 300) >/dev/null 2>&1 & echo $! > '" +
                                (dir / "pid").string() + "'"),
                          limits(), control(), std::nullopt);
  ASSERT_TRUE(out) << out.error().user_text();
  EXPECT_EQ(out->status, 0);
  EXPECT_TRUE(gone(read_pid(dir / "pid")));
  EXPECT_TRUE(slot.empty());
}

TEST(BoundedRun, AProcessThatEscapesTheGroupLeavesTheShutdownUnconfirmed) {
  test_support::TempDir dir;
  const auto label = dir.path();
  // setsid puts the inner shell in a new session and group, beyond signals sent to the slot's
  // group. Its output is not redirected, so it also keeps the run's pipes open. The $$ is expanded
  // by the inner shell, and exec keeps the id, so the file names the sleep itself.
  auto supervised = supervise_read(
      // The leader ends only once the escapee has left its group.
      shell("setsid sh -c 'echo $$ > \"" + (dir / "pid").string() +
            "\"; exec sleep 300' & while [ ! -s '" + (dir / "pid").string() +
            "' ]; do sleep 0.01; done"),
      label);
  ASSERT_TRUE(supervised);
  GitProcess slot;
  auto out =
      run_sensitive_inner(slot, std::move(supervised->command), limits(), control(), std::nullopt);
  supervised->watch.reset();
  const pid_t escaped = read_pid(dir / "pid");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().user_text(), "Import shutdown could not be confirmed.");
  // The wrapper and its watcher carry the label and must be gone. The escaped sleep is still alive
  // but does not carry the label, so it is not found here.
  EXPECT_TRUE(processes_carrying(std::string(kReadLabel) + label.string()).empty());
  // read_pid() gives -1 on failure, and kill(-1) would signal every process the user may signal.
  // The assertion has to stay ahead of the kill.
  ASSERT_GT(escaped, 1);
  EXPECT_FALSE(gone(escaped));
  ::kill(escaped, SIGKILL);
}

TEST_F(AdoptingParent, AMemberCountsWhileItRunsButNotOnceItHasEnded) {
  test_support::TempDir dir;
  GitProcess slot;
  // The slot is filled directly and not through a run, because a run would end the background
  // member before it could be observed.
  ASSERT_TRUE(slot.spawn(
      shell("sleep 300 & echo $! > '" + (dir / "pid").string() + "'")
          .launch(process::Stdio::null(), process::Stdio::null(), process::Stdio::null())));
  const pid_t member = read_pid(dir / "pid");
  adopted_.push_back(member);
  // Adoption happens only when the shell has ended, so from here on the leader is finished and the
  // sleep is the one live member of the group.
  ASSERT_TRUE(test_support::eventually([&] { return parent_of(member) == ::getpid(); }));
  // Looked at twice, as a look that finds a live member must not change the answer of the next
  // one.
  EXPECT_EQ(slot.observe_stop(), false);
  EXPECT_EQ(slot.observe_stop(), false);

  ::kill(member, SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return slot.observe_stop().value_or(false); }));
  EXPECT_TRUE(slot.empty());
  // Not reaped: it is still there, ended, in the group.
  EXPECT_EQ(parent_of(member), ::getpid());
  EXPECT_TRUE(gone(member));
}

// A failing `git ls-remote` ends without waiting for its helper, which has ended too. The helper
// ends only once its shell has become the `sleep`, which never reaps it (a shell would reap a
// finished job before its exec); it stops looking once that process is gone, or after about
// thirty seconds.
TEST_F(AdoptingParent, AMemberLeftUnreapedByItsParentDoesNotHoldTheRun) {
  test_support::TempDir dir;
  const auto pid = (dir / "pid").string();
  GitProcess slot;
  // The outer shell runs an inner one, which starts the helper in the background, records its id
  // and becomes sleep 1. Inside the helper $$ is still the inner shell's id, so the loop watches
  // that process change its name to sleep. The helper then exits and stays a zombie, since sleep
  // does not reap it. When the sleep ends, the test process adopts the helper, still unreaped and
  // still in the group.
  auto out = run_sensitive_inner(
      slot,
      shell("sh -c '(i=0; while read c </proc/$$/comm && [ \"$c\" != sleep ] && [ $i -lt 3000 ]; "
            "do sleep 0.01; i=$((i+1)); done; exit 128) & echo $! > \"" +
            pid + "\"; exec sleep 1'; exit 128"),
      limits(), control(60s, 5s), std::nullopt);
  const pid_t helper = read_pid(pid);
  adopted_.push_back(helper);
  ASSERT_TRUE(out) << out.error().user_text();
  // Status 128 << 8 is the outer shell's own exit code in raw form; the helper's end does not
  // alter it.
  EXPECT_EQ(out->status, 128 << 8);
  EXPECT_TRUE(slot.empty());
  EXPECT_EQ(parent_of(helper), ::getpid());
  EXPECT_TRUE(gone(helper));
}

TEST(BoundedRun, TheRunsOwnTimeLimitIsAGithubTimeout) {
  // Thirty readings pass thirty seconds.
  const test_support::TickingClock clock;
  test_support::TempDir dir;
  GitProcess slot;
  // The control allows 900 s, so the run's own 30 s are reached first and the fault is
  // GithubTimeout, not a bound of the control.
  auto out =
      run_sensitive_inner(slot, shell("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 300"),
                          limits(1024, 30s), control(900s, 10s, clock), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::GithubTimeout);
  EXPECT_TRUE(slot.empty());
}

TEST(BoundedRun, TheControlsDeadlineAndStopEndTheRun) {
  {
    const test_support::TickingClock clock;
    GitProcess slot;
    // The run's limit and the control's deadline are both 20 s here. The control is the one
    // reported, with its limit in milliseconds, 20 s = 20000.
    auto out = run_sensitive_inner(slot, shell("exec sleep 300"), limits(1024, 20s),
                                   control(20s, 10s, clock), std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), Kind::BoundExceeded);
    EXPECT_EQ(out.error().bound(), SourceLimit::ElapsedMillis);
    EXPECT_EQ(out.error().max(), 20000u);
    EXPECT_TRUE(slot.empty());
  }
  {
    test_support::TempDir dir;
    std::stop_source stop;
    auto c = control(60s, 10s, async_runtime::steady_clock(), stop.get_token());
    GitProcess slot;
    // Waits for the id file so that the stop arrives while the command is running, not before it
    // starts. The thread is declared after the stop source and the directory, so it is joined
    // before either is destroyed.
    std::jthread canceller([&] {
      read_pid(dir / "pid");
      stop.request_stop();
    });
    auto out = run_sensitive_inner(
        slot, shell("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 300"), limits(), c,
        std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), Kind::Cancelled);
    EXPECT_TRUE(gone(read_pid(dir / "pid")));
    EXPECT_TRUE(slot.empty());
  }
}

TEST(GitProcess, OnceObservedStopOnlyWaitsAndGivesUpAfterTheGrace) {
  test_support::TempDir dir;
  GitProcess slot;
  auto options =
      shell("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 300")
          .launch(process::Stdio::null(), process::Stdio::null(), process::Stdio::null());
  ASSERT_TRUE(slot.spawn(std::move(options)));
  const pid_t pid = read_pid(dir / "pid");
  // This look changes what stop() does afterwards: having been observed, the slot sends no signals
  // and merely waits, here for 200 ms. The child sleeps on, so the stop ends in
  // ShutdownUnconfirmed and the slot keeps holding the child.
  EXPECT_EQ(slot.observe_stop(), false);
  auto stopped = slot.stop(200ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), Kind::ShutdownUnconfirmed);
  EXPECT_FALSE(gone(pid));  // no signal was sent
  // A second run cannot start while the child is held.
  auto refused = run_sensitive_inner(slot, shell("true"), limits(), control(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ShutdownUnconfirmed);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return slot.observe_stop().value_or(false); }));
  // A raw status holds the signal number in its low bits, so death by SIGKILL equals the signal's
  // own number with no shift.
  EXPECT_EQ(slot.exit_status(), SIGKILL);
}

// Inside a pid namespace of the test's own: a command ends and is waited for, as a run follows
// its output to the end; then an unrelated process asks for the leader's id, in a group of its
// own. `stop`: the slot is stopped, else only looked at. "" when all went as it should.
std::string stranger_row(bool stop) {
  GitProcess slot;
  if (!slot.spawn(shell("exit 0").launch(process::Stdio::null(), process::Stdio::null(),
                                         process::Stdio::null())))
    return "the command did not start";
  // The id is taken before the wait because it is needed afterwards to ask for the same number.
  const pid_t leader = slot.child()->pid();
  if (!slot.child()->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 10s)))
    return "the command did not end";
  int ready[2];
  // Both ends close on exec. Once the parent has closed its own write end, the read below returns
  // when the stranger's copy closes, that is after setpgid() and exec. Without that close in the
  // parent, the read would wait on the parent's own copy.
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return "no pipe";
  // The stranger leads a group numbered by its own id. Had it received the old leader's id, its
  // group would carry the same number as the slot's, and the slot could wait for it or signal it
  // by mistake.
  const pid_t stranger = pid_namespace::fork_at(leader, [&] {
    ::setpgid(0, 0);
    ::close(ready[0]);
    ::execl("/bin/sleep", "sleep", "300", nullptr);
  });
  ::close(ready[1]);
  char byte;
  (void)::read(ready[0], &byte, 1);  // end of file once the stranger has exec'd
  ::close(ready[0]);
  if (stranger < 0)
    return "the stranger did not start";
  // Either way of finishing must succeed although the stranger sleeps on for 300 seconds, so the
  // slot can't be counting the stranger as a member.
  if (stop) {
    if (!slot.stop(2s))
      return "the stop was not confirmed";
  } else if (!test_support::eventually([&] { return slot.observe_stop().value_or(false); }, 5s)) {
    return "the slot waits for the stranger's group";
  }
  if (gone(stranger))
    return "the stranger was signalled";
  if (stranger == leader)
    return "the stranger got the id of a leader the slot still watched";
  return "";
}

TEST(GitProcess, AnEndedLeadersIdStaysTheSlotsUntilItsGroupIsSeenEmpty) {
  const auto report = pid_namespace::run([](const pid_namespace::Say& say) {
    say("looked at", stranger_row(false));
    pid_namespace::clear();
    say("stopped", stranger_row(true));
    pid_namespace::clear();
  });
  // Where the namespace can't be set up, the test is skipped with the reason given and does not
  // fail.
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  // The rows are looked up by name, so one that is absent because the namespace ended early is
  // reported as a failure and does not pass unnoticed.
  for (const char* row : {"looked at", "stopped"}) {
    const auto found = report.rows.find(row);
    if (found == report.rows.end())
      ADD_FAILURE() << row << ": no answer (the namespace's first process ended)";
    else
      EXPECT_EQ(found->second, "") << row;
  }
}

TEST(Watchdog, ClosingTheApplicationsEndTermsThenKillsTheWholeGroup) {
  test_support::TempDir dir;
  const auto log = dir / "log";
  // A shell runs a trap only after its foreground command has finished, so the loop sleeps in
  // steps of 0.05 s to log TERM promptly. The trap does not exit, so the loop outlives TERM.
  auto supervised =
      supervise_read(shell("trap 'echo term >> \"" + log.string() + "\"' TERM; echo ready >> \"" +
                           log.string() + "\"; while :; do sleep 0.05; done"),
                     dir.path());
  ASSERT_TRUE(supervised);
  GitProcess slot;
  // Spawned straight into the slot because a run would return only after the command's end, and
  // the watch has to be closed while it is still going.
  ASSERT_TRUE(slot.spawn(
      std::move(supervised->command)
          .launch(process::Stdio::null(), process::Stdio::null(), process::Stdio::null())));
  const pid_t shell_pid = slot.child()->pid();
  // Closing the watch before the trap is set would let TERM end the shell, and "term" would not be
  // logged. "ready" is written after the trap.
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::read_file(log).find("ready") != std::string::npos; }));
  // The shell and its watcher carry the label in the process list.
  EXPECT_TRUE(
      processes_carrying(std::string(kReadLabel) + dir.path().string()).contains(shell_pid));

  supervised->watch.reset();
  // The command traps TERM and goes on; only the KILL two seconds later ends it.
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::read_file(log).find("term") != std::string::npos; }));
  EXPECT_TRUE(test_support::eventually([&] { return slot.observe_stop().value_or(false); }));
}

TEST(Watchdog, TheWrapperGetsOnlyWhatTheCommandSetAndNeedsAWorkingDirectory) {
  ::setenv("CALDERMOSS_LEAK_CHECK", "leaked", 1);
  // A variable set in this process just above would show up in the output of env if the wrapper
  // passed its surroundings on.
  Command env("/usr/bin/env");
  env.env("VISIBLE", "1").secret_env("TOKEN_HEADER", secret::SecretString::copy_of("s3cret"));
  env.current_dir("/");
  auto supervised = supervise_read(std::move(env), "/tmp/label");
  ASSERT_TRUE(supervised);
  EXPECT_EQ(supervised->command.program(), "/bin/sh");
  // The label is part of the wrapper's arguments, which is what lets processes_carrying() find
  // supervised commands in the process list.
  EXPECT_EQ(supervised->command.args().at(2), "caldermoss-import-read:/tmp/label");
  GitProcess slot;
  auto out =
      run_sensitive_inner(slot, std::move(supervised->command), limits(), control(), std::nullopt);
  ASSERT_TRUE(out) << out.error().user_text();
  // A multiset keeps repeats, so a variable passed on twice would fail the comparison too.
  std::multiset<std::string> lines;
  std::string text(out->out());
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.insert(text.substr(at, end - at));
    at = end + 1;
  }
  // The shell adds PWD of its own; nothing of this process comes through.
  lines.erase("PWD=/");
  EXPECT_EQ(lines, (std::multiset<std::string>{"VISIBLE=1", "TOKEN_HEADER=s3cret"}));

  // No working directory is set, so the wrapper is refused with PolicyUnavailable and there is no
  // command to run.
  Command nowhere("/bin/true");
  auto refused = supervise_read(std::move(nowhere), "/tmp/label");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::PolicyUnavailable);
}

}  // namespace
}  // namespace caldermoss::source_git_process
