#include "process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::process {
namespace {

using async_runtime::Deadline;
using async_runtime::WaitError;
using unique_fd::UniqueFd;
using namespace std::chrono_literals;

const async_runtime::Clock& real() {
  return async_runtime::steady_clock();
}

LaunchOptions shell(std::string script) {
  LaunchOptions o;
  o.executable = std::filesystem::path("/bin/sh");
  o.argv = {"sh", "-c", std::move(script)};
  o.environment = {"PATH=/usr/bin:/bin"};
  o.out = Stdio::pipe();
  return o;
}

// Gone, or a zombie waiting for whoever inherited it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Reads stdout until a whole line has come.
std::string first_line(Child& child) {
  std::string text;
  const auto deadline = Deadline::after(real(), 20s);
  while (text.find('\n') == std::string::npos) {
    auto o = child.next(deadline);
    if (!o || o->kind != Output::Kind::stdout_bytes) {
      ADD_FAILURE() << "no line from the child";
      return text;
    }
    text += o->bytes;
  }
  return text.substr(0, text.find('\n'));
}

TEST(ProcessRun, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {0, {}}},
      {"exit 3", {3, {}}},
      {"kill -KILL $$", {{}, SIGKILL}},
      {"kill -TERM $$", {{}, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.expected) << c.script;
    EXPECT_EQ(r->status.success(), c.expected.code == 0) << c.script;
  }
}

TEST(ProcessRun, ArgumentsReachTheProgramAsTheyStandWithOnlyTheGivenEnvironment) {
  ::setenv("CALDERMOSS_PROCESS_TEST_LEAK", "leaked", 1);
  LaunchOptions o;
  o.executable = std::filesystem::path("/usr/bin/env");
  o.argv = {"env"};
  o.environment = {"A=1", "B=two words"};
  o.secret_environment.push_back(secret::SecretString::copy_of("TOKEN=s3cret"));
  o.out = Stdio::pipe();
  auto r = run(std::move(o));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stdout_text, "A=1\nB=two words\nTOKEN=s3cret\n");

  LaunchOptions echo;
  echo.executable = std::filesystem::path("/bin/echo");
  echo.argv = {"echo", "$HOME;", "`id`", "a b"};
  echo.out = Stdio::pipe();
  r = run(std::move(echo));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "$HOME; `id` a b\n");
}

TEST(ProcessRun, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor this process left inheritable must still not be open in the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  auto r = run(shell("ls /proc/$$/fd"));
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(r);
  // The shell's own listing descriptor may appear; nothing of ours may.
  EXPECT_EQ(r->stdout_text.find("57"), std::string::npos) << r->stdout_text;
  EXPECT_EQ(r->stdout_text.substr(0, 6), "0\n1\n2\n");
}

TEST(ProcessRun, NothingOfOursReachesAProgramRunFromItsDescriptorOrGivenOne) {
  // Inheritable, all of them: one among the low descriptors, one far above them, and the
  // program's own.
  const unique_fd::UniqueFd low(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(low);
  ASSERT_EQ(::dup2(low.get(), 57), 57);
  const unique_fd::UniqueFd high(57);
  const unique_fd::UniqueFd sh(::open("/bin/sh", O_RDONLY));
  ASSERT_TRUE(sh);
  struct Case {
    const char* name;
    bool by_descriptor;
    int placed;  // a descriptor handed over at this number, or none
    const char* expected;
  } cases[] = {
      {"by path", false, -1, "0 1 2 3\n"},
      {"by descriptor", true, -1, "0 1 2 3\n"},
      {"by descriptor, one placed", true, 20, "0 1 2 20 3\n"},
  };
  for (const auto& c : cases) {
    // Descriptor 3 is the one the shell lists the directory through; it sorts the names as text.
    auto o = shell("cd /proc/$$/fd && echo *");
    if (c.by_descriptor)
      o.executable = sh.get();
    if (c.placed >= 0)
      o.steps.push_back(
          ChildStep::place(unique_fd::UniqueFd(::open("/dev/null", O_RDONLY)), c.placed));
    auto r = run(std::move(o));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->stdout_text, c.expected) << c.name;
  }
}

TEST(ProcessRun, OutputBeyondTheCapIsDroppedWhileTheChildRunsToItsEnd) {
  auto o = shell("head -c 3000000 /dev/zero; echo err >&2; exit 4");
  o.err = Stdio::pipe();
  auto r = run(std::move(o), {.output_cap = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 4);
  EXPECT_EQ(r->stdout_text, std::string(1000, '\0'));
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->stderr_truncated);
}

TEST(ProcessRun, TheTimeLimitOnTheGivenClockStopsTheChild) {
  async_runtime::ManualClock clock;
  std::optional<std::expected<RunResult, ProcessError>> result;
  std::atomic<bool> ended{false};  // the result is read only once the runner is joined
  std::jthread runner([&] {
    result = run(shell("exec sleep 300"), {.time_limit = 10s, .kill_grace = 2s, .clock = &clock});
    ended = true;
  });
  // Time moves only here; the run must end on it, long before the child's own end.
  const auto until = Deadline::after(real(), 20s);
  while (!ended && !until.expired()) {
    clock.advance(5s);
    std::this_thread::sleep_for(10ms);
  }
  runner.join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->timed_out);
  EXPECT_EQ((*result)->status.signal, SIGTERM);
}

TEST(ProcessRun, AStopRequestStopsTheChild) {
  std::stop_source stop;
  std::optional<std::expected<RunResult, ProcessError>> result;
  std::jthread runner([&] { result = run(shell("exec sleep 300"), {}, stop.get_token()); });
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->stopped);
  EXPECT_FALSE((*result)->timed_out);
  EXPECT_EQ((*result)->status.signal, SIGTERM);
}

TEST(ProcessChild, AChildThatIgnoresTermIsKilledOnceTheGraceHasPassed) {
  async_runtime::ManualClock clock;
  auto child = Child::spawn(shell("trap '' TERM; echo ready; while :; do sleep 1; done"), clock);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(first_line(*child), "ready");

  child->begin_terminate(5s);
  // Before the grace has passed on the child's clock, TERM alone leaves it running.
  EXPECT_EQ(child->wait(Deadline::after(real(), 300ms)).error(), WaitError::timed_out);
  EXPECT_FALSE(process_gone(child->pid()));

  clock.advance(5s);
  auto status = child->wait(Deadline::after(real(), 20s));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// Whether thread `tid` of this process sleeps in a poll. Where the kernel does not tell, it is
// taken as asleep, and the caller only loses the certainty that its wake-up came later.
bool asleep_in_poll(pid_t tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where == "0" || where.find("poll") != std::string::npos;
}

// Follows `child` with next() on a thread of its own, without a deadline. A follower that does not
// come back in time is freed by killing the child's group, so a fault fails the test instead of
// hanging it.
class Follower {
 public:
  explicit Follower(Child& child, std::stop_token stop = {}) : child_(child) {
    result_ = std::async(std::launch::async, [this, stop] {
      tid_ = ::gettid();
      std::vector<Output> seen;
      for (;;) {
        auto o = child_.next(Deadline::never(), stop);
        if (!o)
          return std::pair{std::move(seen), std::optional(o.error())};
        seen.push_back(std::move(*o));
        if (seen.back().kind == Output::Kind::exited)
          return std::pair{std::move(seen), std::optional<WaitError>()};
      }
    });
  }
  ~Follower() {
    if (result_.valid())
      finish();
  }

  // Once the follower is asleep waiting for the child.
  bool parked() const {
    return test_support::eventually([&] { return tid_ > 0 && asleep_in_poll(tid_); });
  }
  // What it saw, and why it ended without the child's end if it did.
  std::pair<std::vector<Output>, std::optional<WaitError>> finish() {
    if (result_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "next() did not come back";
      child_.signal_group(SIGKILL);
    }
    return result_.get();
  }

 private:
  Child& child_;
  std::atomic<pid_t> tid_{0};
  std::future<std::pair<std::vector<Output>, std::optional<WaitError>>> result_;
};

// next() sleeps without a timer: each of these must wake it, and nothing else is there to.
TEST(ProcessChild, AFollowerWithoutADeadlineWakesForAStopAKillTimeOrTheEnd) {
  {
    SCOPED_TRACE("a stop request");
    std::stop_source stop;
    auto child = Child::spawn(shell("exec sleep 300"));
    ASSERT_TRUE(child);
    Follower follower(*child, stop.get_token());
    ASSERT_TRUE(follower.parked());
    stop.request_stop();
    auto [seen, error] = follower.finish();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(error, WaitError::stopped);
    // Still ours, and still followed to its end.
    EXPECT_FALSE(child->status());
    EXPECT_EQ(child->terminate(20s).signal, SIGTERM);
  }
  {
    SCOPED_TRACE("a kill time set from another thread");
    auto child = Child::spawn(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
    ASSERT_TRUE(child);
    ASSERT_EQ(first_line(*child), "ready");
    Follower follower(*child);
    ASSERT_TRUE(follower.parked());
    child->begin_terminate(200ms);
    auto [seen, error] = follower.finish();
    EXPECT_FALSE(error);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status.signal, SIGKILL);
  }
  {
    SCOPED_TRACE("the leader's end while a descendant holds its pipe open");
    // The descendant reads the stdin the test holds, copied to descriptor 3 because a
    // background job's own stdin is /dev/null; it ends when the test closes that pipe.
    LaunchOptions o = shell("exec 3<&0; (read line <&3) & echo out; echo err >&2; exit 7");
    o.in = Stdio::pipe();
    o.err = Stdio::pipe();
    auto child = Child::spawn(std::move(o));
    ASSERT_TRUE(child);
    auto input = child->take_stdin();
    Follower follower(*child);
    auto [seen, error] = follower.finish();
    input.reset();
    EXPECT_FALSE(error);
    // Whatever was written comes first, each stream whole and in its order, then the end.
    std::string out, err;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      ASSERT_NE(seen[i].kind, Output::Kind::exited);
      (seen[i].kind == Output::Kind::stdout_bytes ? out : err) += seen[i].bytes;
    }
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, Output::Kind::exited);
    EXPECT_EQ(seen.back().status.code, 7);
  }
}

TEST(ProcessChild, StoppingTakesTheWholeGroupAlong) {
  // The descendant ignores TERM; the shell in front of it does not.
  auto child = Child::spawn(shell("(trap '' TERM; exec sleep 300) & echo $!; wait"));
  ASSERT_TRUE(child);
  const pid_t descendant = std::stoi(first_line(*child));
  ASSERT_FALSE(process_gone(descendant));

  EXPECT_EQ(child->terminate(20s).signal, SIGTERM);
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(descendant); }));
}

TEST(ProcessChild, ADroppedChildIsKilledWithItsGroup) {
  pid_t leader = -1;
  pid_t descendant = -1;
  {
    auto child = Child::spawn(shell("sleep 300 & echo $!; wait"));
    ASSERT_TRUE(child);
    leader = child->pid();
    descendant = std::stoi(first_line(*child));
  }
  EXPECT_TRUE(process_gone(leader));
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(descendant); }));
}

TEST(ProcessChild, StreamsGoToPipesFilesOrNowhere) {
  test_support::TempDir dir;
  const auto file = dir / "out.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  LaunchOptions o;
  o.executable = std::filesystem::path("/bin/sh");
  o.argv = {"sh", "-c", "cat; echo to-err >&2; read nothing; echo \"eof:$?\""};
  o.in = Stdio::pipe();
  o.out = Stdio::file(unique_fd::UniqueFd(fd));
  o.err = Stdio::pipe();
  auto child = Child::spawn(std::move(o));
  ASSERT_TRUE(child);
  {
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  }
  std::string err;
  for (;;) {
    auto next = child->next(Deadline::after(real(), 20s));
    ASSERT_TRUE(next);
    if (next->kind == Output::Kind::exited) {
      EXPECT_EQ(next->status.code, 0);
      break;
    }
    EXPECT_EQ(next->kind, Output::Kind::stderr_bytes);
    err += next->bytes;
  }
  EXPECT_EQ(err, "to-err\n");
  EXPECT_EQ(test_support::read_file(file), "hello\neof:1\n");

  // Standard input from nowhere reads as an empty file.
  auto r = run(shell("cat; echo done"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "done\n");
}

TEST(ProcessChild, TheOpenFileRunsUnderTheGivenName) {
  // The name ps and top show (comm) is the given one too, not the descriptor's number, and
  // what it took to give it is gone once the program runs.
  test_support::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const int fd = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string argv0 : {"shown-name", "/some/where/shown-name"}) {
    LaunchOptions o;
    o.executable = fd;
    o.argv = {argv0, "-c", "echo \"$0\"; cat /proc/$$/comm"};
    o.out = Stdio::pipe();
    auto r = run(std::move(o));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stdout_text, argv0 + "\nshown-name\n");
  }
  ::close(fd);
  if (saved != nullptr)
    ::setenv("TMPDIR", kept.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ProcessChild, AScriptGivenAsADescriptorIsRefusedLikeAMissingFile) {
  // Its interpreter would have to open the script again, but the descriptor is gone by then.
  test_support::TempDir dir;
  const auto script = dir / "script";
  test_support::write_file(script, "#!/bin/sh\necho ran\n");
  ::chmod(script.c_str(), 0700);
  const unique_fd::UniqueFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  LaunchOptions o;
  o.executable = fd.get();
  o.argv = {"script"};
  o.out = Stdio::pipe();
  auto r = Child::spawn(std::move(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

TEST(ProcessChild, AProgramThatCannotStartIsAnError) {
  LaunchOptions missing;
  missing.executable = std::filesystem::path("/nonexistent/program");
  missing.argv = {"program"};
  auto r = Child::spawn(std::move(missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");

  LaunchOptions no_args;
  no_args.executable = std::filesystem::path("/bin/true");
  EXPECT_EQ(Child::spawn(std::move(no_args)).error().message, "no program arguments");
}

// A cgroup of the test's own below this process's, where this process may make one: as root on
// a system with a cgroup v2 hierarchy. Removed with the value.
class TestCgroup {
 public:
  TestCgroup() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::filesystem::path mount;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; fields >> part;)
        parts.push_back(part);
      const auto dash = std::find(parts.begin(), parts.end(), "-");
      if (parts.size() > 4 && dash != parts.end() && dash + 1 != parts.end() &&
          *(dash + 1) == "cgroup2" && parts[3] == "/")
        mount = parts[4];
    }
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
      if (line.starts_with("0::/"))
        own_ = line.substr(3);
    }
    if (::geteuid() != 0 || mount.empty() || own_.empty())
      return;
    relative_ = (std::filesystem::path(own_) / ("process-test-" + std::to_string(::getpid())))
                    .lexically_normal()
                    .string();
    const auto path = mount / relative_.substr(1);
    if (::mkdir(path.c_str(), 0755) == 0)
      path_ = path;
  }
  ~TestCgroup() {
    if (!path_.empty())
      test_support::eventually([&] { return ::rmdir(path_.c_str()) == 0; }, 20s);
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool made() const { return !path_.empty(); }
  unique_fd::UniqueFd open() const {
    return unique_fd::UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // The cgroup as /proc/<pid>/cgroup names it.
  std::string line() const { return "0::" + relative_ + "\n"; }
  std::string own_line() const { return "0::" + own_ + "\n"; }

 private:
  std::string own_;
  std::string relative_;
  std::filesystem::path path_;
};

TEST(ProcessChild, AChildGivenACgroupIsInItBeforeItsProgramRuns) {
  const TestCgroup cgroup;
  if (!cgroup.made())
    GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  const auto cgroup_line = [](const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("0::"))
        return line + "\n";
    }
    return std::string();
  };
  // The program reads where it is at once: a path started by posix_spawn elsewhere, and a
  // program given as a descriptor, which runs through fexecve.
  const UniqueFd cat(::open("/bin/cat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(cat);
  for (const bool by_descriptor : {false, true}) {
    LaunchOptions o;
    if (by_descriptor)
      o.executable = cat.get();
    else
      o.executable = std::filesystem::path("/bin/cat");
    o.argv = {"cat", "/proc/self/cgroup", "/proc/self/comm"};
    o.out = Stdio::pipe();
    o.cgroup = cgroup.open();
    ASSERT_TRUE(o.cgroup);
    auto r = run(std::move(o));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(cgroup_line(r->stdout_text), cgroup.line()) << "by descriptor: " << by_descriptor;
    // Named after its program either way, as ps shows it.
    EXPECT_TRUE(r->stdout_text.ends_with("\ncat\n")) << r->stdout_text;
  }
  // Without the option the child stays where this process is.
  auto plain = run(shell("cat /proc/self/cgroup"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(cgroup_line(plain->stdout_text), cgroup.own_line());

  // A directory that is no cgroup starts nothing.
  test_support::TempDir dir;
  const auto marker = dir / "ran";
  LaunchOptions wrong = shell("touch '" + marker.string() + "'");
  wrong.cgroup = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto refused = Child::spawn(std::move(wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// While it lives, this process ignores a few signals and the calling thread blocks a few, as
// the app and a test runner may. Among them the C library's own two, which a program started by
// its posix_spawn (as make starts its commands) inherits ignored, and which its sigaction refuses.
class IgnoringAndBlocking {
 public:
  IgnoringAndBlocking() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < std::size(kIgnored); ++i)
      ::sigaction(kIgnored[i], &ignore, &previous_[i]);
    KernelSigaction kernel_ignore{};
    kernel_ignore.handler = SIG_IGN;
    for (std::size_t i = 0; i < std::size(kLibrarys); ++i)
      ::syscall(SYS_rt_sigaction, kLibrarys[i], &kernel_ignore, &previous_librarys_[i],
                sizeof kernel_ignore.mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGPIPE, SIGTERM, SIGUSR1, SIGCHLD})
      sigaddset(&blocked, sig);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
  }
  ~IgnoringAndBlocking() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (std::size_t i = 0; i < std::size(kIgnored); ++i)
      ::sigaction(kIgnored[i], &previous_[i], nullptr);
    for (std::size_t i = 0; i < std::size(kLibrarys); ++i)
      ::syscall(SYS_rt_sigaction, kLibrarys[i], &previous_librarys_[i], nullptr,
                sizeof previous_librarys_[i].mask);
  }
  IgnoringAndBlocking(const IgnoringAndBlocking&) = delete;
  IgnoringAndBlocking& operator=(const IgnoringAndBlocking&) = delete;

 private:
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  };
  static constexpr int kIgnored[] = {SIGPIPE, SIGHUP, SIGUSR2, SIGXFSZ, SIGTTOU, SIGWINCH};
  static constexpr int kLibrarys[] = {32, 33};
  struct sigaction previous_[std::size(kIgnored)]{};
  KernelSigaction previous_librarys_[std::size(kLibrarys)]{};
  sigset_t mask_{};
};

// Whatever this process ignores or blocks, a child starts as from a shell: nothing ignored,
// nothing blocked, so `yes | head -1` ends. Every way the runner starts a program: posix_spawn
// by path and by descriptor, fork and exec into a cgroup, and a detached program.
TEST(ProcessChild, EveryChildStartsWithDefaultSignalsAndNothingBlocked) {
  const std::string script = "grep -E '^Sig(Blk|Ign):' /proc/self/status; yes | head -1";
  const std::string expected = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\ny\n";
  const IgnoringAndBlocking held;
  const TestCgroup cgroup;
  const UniqueFd sh(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sh);
  struct Row {
    const char* name;
    bool by_descriptor;
    bool in_cgroup;
  };
  for (const Row row : {Row{"by path", false, false}, Row{"by descriptor", true, false},
                        Row{"by path into a cgroup", false, true},
                        Row{"by descriptor into a cgroup", true, true}}) {
    if (row.in_cgroup && !cgroup.made())
      continue;  // needs root and a cgroup v2 hierarchy
    LaunchOptions o = shell(script);
    if (row.by_descriptor)
      o.executable = sh.get();
    if (row.in_cgroup)
      o.cgroup = cgroup.open();
    o.err = Stdio::pipe();
    auto r = run(std::move(o), {.time_limit = 20s});
    ASSERT_TRUE(r) << row.name << ": " << r.error().message;
    EXPECT_FALSE(r->timed_out) << row.name;
    EXPECT_EQ(r->stdout_text, expected) << row.name;
    EXPECT_EQ(r->stderr_text, "") << row.name;  // `yes` met no EPIPE: SIGPIPE ended it
  }

  test_support::TempDir dir;
  const auto report = dir / "report";
  LaunchOptions detached = shell("(" + script + ") > " + report.string() + ".new; mv " +
                                 report.string() + ".new " + report.string());
  detached.out = Stdio::null();
  auto started = spawn_detached(std::move(detached));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(report); }, 20s));
  EXPECT_EQ(test_support::read_file(report), expected) << "detached";
}

TEST(ProcessChild, StartsInTheGivenDirectoryThenRunsItsStepsInOrder) {
  test_support::TempDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(base / "by-path");
  std::filesystem::create_directory(base / "by-handle");
  const int handle = ::open((base / "by-handle").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(handle, 0);
  int pair[2];
  ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
  unique_fd::UniqueFd write_end(pair[1]);
  ASSERT_EQ(::write(write_end.get(), "through four\n", 13), 13);

  auto o = shell("pwd; IFS= read -r line <&4; echo \"$line\"; ls /proc/self/fd | wc -l");
  o.working_directory = base / "by-path";
  o.steps.push_back(ChildStep::place(unique_fd::UniqueFd(pair[0]), 4));
  // Entered after the path: the handle decides where the program starts.
  o.steps.push_back(ChildStep::enter(unique_fd::UniqueFd(handle)));
  auto r = run(std::move(o));
  ASSERT_TRUE(r) << r.error().message;
  // ls sees its three streams, descriptor 4 and the one it lists /proc/self/fd through.
  EXPECT_EQ(r->stdout_text, (base / "by-handle").string() + "\nthrough four\n5\n");

  const int file = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  auto not_a_directory = shell("true");
  not_a_directory.steps.push_back(ChildStep::enter(unique_fd::UniqueFd(file)));
  auto refused = Child::spawn(std::move(not_a_directory));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not a directory");

  auto missing = shell("true");
  missing.working_directory = base / "nonexistent";
  EXPECT_FALSE(Child::spawn(std::move(missing)));
}

TEST(ProcessChild, AnEndedLeaderIsSeenWithoutReapingAndItsGroupOutlivesIt) {
  auto child = Child::spawn(shell("sleep 300 & echo $!"));
  ASSERT_TRUE(child);
  const pid_t descendant = std::stoi(first_line(*child));
  ASSERT_TRUE(test_support::eventually([&] { return child->leader_exited().value_or(false); }));
  // Not reaped by looking: the leader is still a zombie and its group id stays taken.
  EXPECT_TRUE(process_gone(child->pid()));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  EXPECT_FALSE(child->status());

  auto reaped = child->try_reap();
  ASSERT_TRUE(reaped);
  ASSERT_TRUE(*reaped);
  EXPECT_EQ((*reaped)->raw(), 0);
  EXPECT_EQ(child->status(), **reaped);
  ::kill(descendant, SIGKILL);
}

// A kept leader's end is reported as any other, and its zombie holds the group's id until
// try_reap: what it left behind can still be signalled as its group, and by nobody else's id.
TEST(ProcessChild, AKeptLeaderStaysUnreapedAfterItsEndUntilTryReapOrItsObjectEnds) {
  auto options = shell("sleep 300 & echo $!");
  options.keep_leader_unreaped = true;
  auto child = Child::spawn(std::move(options));
  ASSERT_TRUE(child);
  const pid_t member = std::stoi(first_line(*child));
  const auto end = child->wait(Deadline::after(real(), 20s));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(child->status(), *end);
  EXPECT_EQ(child->leader_exited(), true);
  EXPECT_TRUE(process_gone(child->pid()));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  // Waiting again, or a terminate, reports the same end and leaves the member alone.
  EXPECT_EQ(child->terminate(1s), *end);
  EXPECT_FALSE(process_gone(member));

  child->signal_group(SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(member); }));
  auto reaped = child->try_reap();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(*reaped, *end);
  siginfo_t info{};
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG), 0);

  // Dropped without a try_reap, it is reaped all the same.
  auto dropped_options = shell("true");
  dropped_options.keep_leader_unreaped = true;
  pid_t dropped = -1;
  {
    auto short_lived = Child::spawn(std::move(dropped_options));
    ASSERT_TRUE(short_lived);
    dropped = short_lived->pid();
    ASSERT_TRUE(short_lived->wait(Deadline::after(real(), 20s)));
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(dropped)));
  }
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(dropped), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(errno, ECHILD);
}

// A deadline already due is a look, not a refusal: an end already there is reported after what
// the child wrote, and a child still running times out even with output waiting, so that a time
// limit stops a child that never stops writing.
TEST(ProcessChild, AWaitWhoseDeadlineHasPassedStillSeesAnEndAlreadyThere) {
  auto ended = Child::spawn(shell("echo bye; exit 3"));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(test_support::eventually([&] { return ended->leader_exited().value_or(false); }));
  const auto said = ended->next(Deadline::after(real(), 0ms));
  ASSERT_TRUE(said) << "an ended child timed out";
  EXPECT_EQ(said->kind, Output::Kind::stdout_bytes);
  EXPECT_EQ(said->bytes, "bye\n");
  const auto status = ended->wait(Deadline::after(real(), 0ms));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);

  auto chatty = Child::spawn(shell("while :; do echo more; done"));
  ASSERT_TRUE(chatty);
  ASSERT_TRUE(chatty->next(Deadline::after(real(), 20s)));
  const auto due = chatty->next(Deadline::after(real(), 0ms));
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error(), WaitError::timed_out);
}

TEST(ProcessChild, TheRawStatusIsTheWaitEncoding) {
  EXPECT_EQ((ExitStatus{0, {}}).raw(), 0);
  EXPECT_EQ((ExitStatus{1, {}}).raw(), 256);
  EXPECT_EQ((ExitStatus{3, {}}).raw(), 768);
  EXPECT_EQ((ExitStatus{{}, SIGKILL}).raw(), SIGKILL);
}

// A program started detached reports itself to a file: its session, its parent and its
// descriptors. It sleeps on, and the test ends it.
TEST(ProcessDetached, TheProgramRunsOnInASessionOfItsOwnWithNothingOfOurs) {
  test_support::TempDir dir;
  const auto report = dir / "report";
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  LaunchOptions o =
      shell("echo $$ $(cut -d' ' -f6 /proc/$$/stat) $PPID $(ls /proc/$$/fd | tr '\\n' ,) > " +
            report.string() + ".new; mv " + report.string() + ".new " + report.string() +
            "; exec sleep 12");
  o.out = Stdio::null();
  const auto began = std::chrono::steady_clock::now();
  auto started = spawn_detached(std::move(o));
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_LT(took, 1s);
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(report); }));
  std::istringstream fields(test_support::read_file(report));
  pid_t pid = 0, session = 0, parent = 0;
  std::string fds;
  fields >> pid >> session >> parent >> fds;
  ASSERT_GT(pid, 1);
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(parent, ::getpid());
  EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
  EXPECT_EQ(fds.substr(0, 6), "0,1,2,") << fds;
  // Still running: nothing here waits for it or ends it.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(ProcessDetached, AProgramThatCannotStartIsAnErrorAndPipesAreRefused) {
  LaunchOptions missing;
  missing.executable = std::filesystem::path("/nonexistent/program");
  missing.argv = {"program"};
  auto r = spawn_detached(std::move(missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");

  EXPECT_FALSE(spawn_detached(shell("true")));  // stdout a pipe: it would tie the program to us
}

TEST(ProcessFindProgram, SearchesOnlyTheListedDirectories) {
  test_support::TempDir dir;
  test_support::write_file(dir / "tool", "#!/bin/sh\n");
  test_support::write_file(dir / "plain", "text\n");
  ::chmod((dir / "tool").c_str(), 0700);
  const std::string list = "/nonexistent::" + dir.path().string();
  struct Case {
    std::string name;
    std::string paths;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"tool", list, dir / "tool"},    {"plain", list, std::nullopt},  // not executable
      {"missing", list, std::nullopt}, {"", list, std::nullopt},
      {"tool", "", std::nullopt},      {(dir / "tool").string(), "", dir / "tool"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_program(c.name, c.paths), c.expected) << c.name << " in " << c.paths;
}

}  // namespace
}  // namespace caldermoss::process
