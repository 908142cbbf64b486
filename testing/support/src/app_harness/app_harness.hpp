#pragma once

// The real `app` binary, started as a child with its own HOME and XDG directories and driven
// over the headless window bridge, with the agent-service processes it leaves behind in view.
// Every wait here is bounded; a bound that passes is a test failure, never a hang.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::cgroup_box {
class Box;
}

namespace caldermoss::app_harness {

using Clock = std::chrono::steady_clock;

inline constexpr auto kStartTimeout = std::chrono::seconds(60);
inline constexpr auto kExitTimeout = std::chrono::seconds(60);
inline constexpr auto kAnswerTimeout = std::chrono::seconds(30);

std::filesystem::path app_binary();
std::filesystem::path agent_service_binary();

// A temporary root with HOME, the XDG directories and the bridge socket inside.
class Sandbox {
 public:
  Sandbox();
  // Removes the socket its copy listened on where that lies outside the root (a folder of the
  // user's own below /tmp, when the runtime folder left no room), which would outlive the test.
  ~Sandbox();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path socket() const { return root() / "bridge.sock"; }
  std::filesystem::path data_dir() const;
  // Where the copy that holds the data folder's claim listens for a later launch, as its claim
  // names it; empty while none has written it.
  std::filesystem::path instance_socket() const;
  // The agent service inherits it and records its requests and its standard input there.
  std::filesystem::path agent_log() const { return root() / "agent.log"; }

  std::vector<std::string> env(bool with_bridge = true,
                               const std::vector<std::string>& extra = {}) const;

  // What the agent service recorded: its HTTP requests and the lines it read on stdin. The ready
  // request of the imported-command jobs, which every launch gets, is left out of the first, and
  // so is that of the Docker preview jobs.
  std::vector<nlohmann::json> requests() const;
  std::vector<std::string> stdin_lines() const;

 private:
  // Short, so that the bridge's socket and the claim's in its runtime folder fit whatever TMPDIR
  // a runner has, and a copy never listens outside it.
  test_support::TempDir dir_ = test_support::short_temp_dir();
};

// An ordinary user the app runs as, as every user runs it. With a `base` (a cgroup v2 this
// process may write), its processes start in a cgroup of its own below it, delegated to it as a
// desktop session's service manager delegates one (the user owns the directory and its
// cgroup.procs, cgroup.subtree_control and cgroup.threads), so its programs may make cgroups
// below their own; whatever runs in that cgroup is killed, and it is removed with everything below
// it, when the value ends. Without one they start where this process is. Only root makes one.
//
//   app_harness::AppUser user(4242, job_cgroup::find_base());
//   if (!user.delegated()) GTEST_SKIP() << "no cgroup v2 to delegate";
//   ASSERT_TRUE(user.give(box.root()));
//   Child app(user, {}, box.env());
//   auto bridge = Bridge::connect(box.socket(), app, user.id());
class AppUser {
 public:
  explicit AppUser(uid_t id, const std::optional<std::filesystem::path>& base = std::nullopt);
  ~AppUser();
  AppUser(const AppUser&) = delete;
  AppUser& operator=(const AppUser&) = delete;

  uid_t id() const { return id_; }
  // Whether the user's processes start in a cgroup delegated to it.
  bool delegated() const { return delegated_; }

  // The cgroup `pid` is in, as a path below the user's own ("" for that one itself); nothing when
  // it is in none of them, or the user has no cgroup.
  std::optional<std::filesystem::path> cgroup_of(pid_t pid) const;
  // Makes `root` and everything below it the user's own files; false when one could not be, or
  // the user could not reach `root`.
  bool give(const std::filesystem::path& root) const;
  // Starts `options` (its program named by a path) as the user, with its uid and gid and no
  // other groups, inside its cgroup when it has one.
  std::expected<process::Child, process::ProcessError> spawn(process::LaunchOptions options) const;
  // Whether `command`, run by /bin/sh as the user, succeeds within 30 s.
  bool succeeds(const std::string& command) const;
  // Makes `options` (its program named by a path) start as the user once it runs `program`, the
  // program that runs first joining the user's cgroup while still root: the arguments of setpriv
  // that become the user, to put before `program`, tied to its parent by `signal`.
  std::expected<std::vector<std::string>, process::ProcessError> become(
      process::LaunchOptions& options, std::string_view signal) const;

 private:
  uid_t id_;
  std::unique_ptr<cgroup_box::Box> box_;
  bool delegated_ = false;
};

// While it lives, the calling thread alone acts as `user` (its effective and file-system user; the
// other threads stay as they are): to connect as the user, or to read and write the user's private
// files, which their readers refuse when another user owns them. Only root may.
class ActingAs {
 public:
  explicit ActingAs(uid_t user);
  // Its real user too, for what asks after "this user's own processes" as the app does.
  struct AlsoReal {};
  ActingAs(uid_t user, AlsoReal);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  bool real_ = false;
};

// Standard output and standard error of the app as one pipe the test reads, as `app 2>&1 | less`
// gives them.
struct SharedOutput {};

// How a sandbox starts a program: in a pid namespace of its own with its own /proc, as that
// namespace's first process, or under a shell that is its first process and ends with it (or,
// with `init_stays`, lives on after it, as a sandbox's own init does); as `user` where given (in
// its cgroup when it has one), the namespace made by root as a rootful container makes one. Tied
// to the test by KILL: unshare blocks TERM while it waits for its child, so a TERM would stay
// pending and the sandbox outlive the test, while unshare killed takes the namespace's first
// process with it, and the kernel everything in the namespace.
struct InPidNamespace {
  bool under_init = false;
  const AppUser* user = nullptr;
  bool init_stays = false;
  // Where not zero, the sandbox is in a time namespace of its own too, whose boot clock is this
  // far ahead of the machine's (as `unshare --time --boottime` sets it).
  std::chrono::seconds boot_clock_ahead{0};
};

// How a program starts in a time namespace of its own, made by root as a container's runtime
// makes one, whose boot clock is `ahead` of the machine's: every start /proc gives it is that much
// later. As `user` where given (in its cgroup when it has one). Tied to the test by KILL.
struct OnAnotherClock {
  const AppUser* user = nullptr;
  std::chrono::seconds ahead{86400};
};

// One child process of the real binary. Its stdin is a pipe the test keeps open (and never
// writes), so a mode that reads standard input would block rather than see end of file.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& env);
  Child(std::vector<std::string> args, const std::vector<std::string>& env, SharedOutput);
  // Another program of ours driven the same way (the maintenance utility over its own bridge).
  Child(const std::filesystem::path& program, std::vector<std::string> args,
        const std::vector<std::string>& env);
  // The app run as `user`, in its cgroup when it has one.
  Child(const AppUser& user, std::vector<std::string> args, const std::vector<std::string>& env);
  // The app, or `program`, started as a sandbox starts it; pid() is unshare's.
  Child(InPidNamespace how, std::vector<std::string> args, const std::vector<std::string>& env);
  Child(InPidNamespace how, const std::filesystem::path& program, std::vector<std::string> args,
        const std::vector<std::string>& env);
  // The app started on another clock.
  Child(OnAnotherClock how, std::vector<std::string> args, const std::vector<std::string>& env);
  // The same, the user allowed at most `process_limit` processes and threads (RLIMIT_NPROC, as
  // `ulimit -u` sets it), counted with those it runs already.
  Child(const AppUser& user, std::vector<std::string> args, const std::vector<std::string>& env,
        std::uint64_t process_limit);
  ~Child();
  Child(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or nothing when the child has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate();
  pid_t pid() const { return child_.process.pid(); }

  // What the child wrote to standard error, read until the pipe closes or a few seconds pass
  // (a process it left behind may still hold the pipe); call after it ended. Nothing once the
  // reader is gone.
  std::string stderr_text();
  // What it has written to standard error since the last read, without waiting for more: for a
  // line a child still running says.
  std::string stderr_so_far();
  // The reader of its standard error goes away, as a pager that is quit does.
  void close_reader() { child_.output.reset(); }

 private:
  test_support::PipedChild child_;
  std::optional<int> status_;
};

class Bridge {
 public:
  // Connects once the socket accepts, within the start-up bound; nothing if the child ended. The
  // bridge answers only the app's own user: with `as`, the connect is made as that user.
  static std::optional<Bridge> connect(const std::filesystem::path& path, Child& child,
                                       std::optional<uid_t> as = std::nullopt);
  // The same, taking only a listener that is `child` or runs below it: an app killed a moment ago
  // holds its socket until it has ended, and would take the connection and close it unanswered.
  static std::optional<Bridge> connect_to_its_own(const std::filesystem::path& path, Child& child,
                                                  std::optional<uid_t> as = std::nullopt);
  Bridge(Bridge&&) noexcept = default;

  // Sends one request and returns the answer with its id, keeping event lines aside.
  nlohmann::json request(nlohmann::json line);
  nlohmann::json call(std::string_view cmd, nlohmann::json args = nlohmann::json::object());
  // A call written as the page writes it: "id", "cmd", then the arguments in the order given, so
  // the line can end with one of their values.
  nlohmann::json call_in_order(std::string_view cmd, const nlohmann::ordered_json& args);
  // The answer's line exactly as the app wrote it.
  std::string call_line(std::string_view cmd, nlohmann::json args = nlohmann::json::object());
  nlohmann::json load(std::string_view url) { return request({{"load", url}}); }

  // The payload of the first event `name` that satisfies `match`, read within the answer bound.
  std::optional<nlohmann::json> wait_event(std::string_view name,
                                           const std::function<bool(const nlohmann::json&)>& match);
  // Waits for an event line that is exactly `line`.
  bool wait_event_line(std::string_view line);

  // Sends a call without waiting for its answer (see wait_answers).
  void send_call(std::string_view cmd, nlohmann::json args);
  // The answers to every call sent so far, by id, read within the answer bound.
  std::map<int, nlohmann::json> wait_answers();

  // See wait_healthy below.
  nlohmann::json wait_healthy(std::uint64_t after);

  // Every line received so far, as written.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  explicit Bridge(unique_fd::UniqueFd fd) : fd_(std::move(fd)) {}
  static std::optional<Bridge> connect(const std::filesystem::path& path, Child& child,
                                       std::optional<uid_t> as, bool its_own);
  // Sends one line and returns the answer to the latest id, keeping event lines aside.
  nlohmann::json send_and_wait(const std::string& text);
  // Moves the lines that arrive within `wait` into lines_ (events also into events_); false
  // when the socket closed.
  bool read_lines(std::chrono::milliseconds wait);

  unique_fd::UniqueFd fd_;
  std::string buffer_;
  int next_id_ = 0;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> lines_;
  std::string last_answer_;
};

// Ends a running app the way the desktop would and expects the clean status.
void stop_cleanly(Child& child);

// Ends a running app by signal, as a session's end or a package upgrade does: one SIGTERM, or
// with `storm` a SIGINT every 10 ms until it is gone. Its status (nothing when it had not ended
// within `limit`) and the time from the first signal.
struct SignalledQuit {
  std::optional<int> status;
  std::chrono::milliseconds took{};
};
SignalledQuit quit_by_signal(Child& child, bool storm, std::chrono::milliseconds limit);
// Writes how long `quit` took to standard error, as the line that run_alone_in_pid_namespace
// carries from the run inside into the test's own output.
void say_how_long(const SignalledQuit& quit);
// The latest the app's quit may end, counted from its first signal, with the exit deadline
// `deadline`: the deadline, the limits of the two steps the order still runs past it (the
// confirming import shutdown and the revocation of import environments, 15 s each), a 5 s grace.
constexpr std::chrono::seconds final_bound(std::chrono::seconds deadline) {
  return deadline + std::chrono::seconds(15 + 15 + 5);
}

// The running development agent services (zombies do not count) whose parent is `parent`.
std::vector<pid_t> agent_services_of(pid_t parent);
// The same for any program.
std::vector<pid_t> processes_of(pid_t parent, const std::filesystem::path& binary);
// The same for the helpers started with `flag` as their first argument (a guard child, a Docker
// owner), told by their command line, which stays readable to their user where the app hides
// what program they run.
std::vector<pid_t> helpers_of(pid_t parent, std::string_view flag);

// Asks for the health once, then takes whichever says healthy first: that answer or a healthy
// status event (every event after the connect reaches the bridge). Only a generation above
// `after` counts, for a test about a relaunch; the first launch may be healthy under any (it can
// be replaced once the start-up setup ends). Gives the health.
nlohmann::json wait_healthy(Bridge& bridge, std::uint64_t after = 0);
// Waits until the managed runtime reads ready: a healthy status can come just before it does,
// and what needs the runtime (a quit's record of its use, an update) waits on it. True when it
// did; a failure names the last status.
bool wait_runtime_ready(Bridge& bridge);

// Replaces a file the agent service rereads, so it never sees half of it.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

// A stand-in `xdg-open` in the sandbox's bin/ that appends each link it is asked to open to the
// returned file; `env` then finds it first on PATH.
std::filesystem::path install_recording_opener(const Sandbox& box);
void put_sandbox_bin_first(const Sandbox& box, std::vector<std::string>& env);

std::string base64_decode(std::string_view in);

// The member names of the object at `pointer` in the order written in `line`.
std::vector<std::string> member_order(const std::string& line, const char* pointer);

// Whether `signal` is among the bits of one signal line of /proc/<pid>/status ("SigIgn",
// "SigCgt", "SigBlk", "SigPnd").
bool signal_in(pid_t pid, std::string_view field, int signal);

// Whether `pid` runs `program` (not a program that started it, such as setpriv) and has made its
// /proc entries unreadable to its user's other processes: they then read as root's.
bool runs_hidden(pid_t pid, const std::filesystem::path& program);
// For a row about core files, in a process of its own (a pid namespace's run): why a crashed
// process's core would not land in its own folder here (the system hands cores to a program, or
// puts them in a folder of its own); empty when it would.
std::string cores_go_elsewhere();
// Turns core files on, up to the hard limit, for this process and what it starts, the
// sanitizers' included (they turn them off unless told not to); false when that failed.
bool turn_core_files_on();

// Files below `root` whose bytes hold `needle`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root,
                                                 std::string_view needle);

// For a test of whole programs that must be the first process of a pid and mount namespace of
// its own (a signal sent by mistake reaches nothing outside, and whatever is left dies with it):
// outside one, runs this very test again, alone, under `unshare --pid --fork --mount-proc`,
// waits for it at most `limit` and fails the current test with its output when it fails; inside,
// the test goes on. It skips, naming why, where such a namespace is refused here, and where the
// run inside skipped.
//
//   const auto alone = run_alone_in_pid_namespace();
//   if (!alone.skipped.empty()) GTEST_SKIP() << alone.skipped;
//   if (!alone.inside) return;  // the run inside has reported
struct Alone {
  bool inside = false;
  std::string skipped;
};
// The limit stays below the test runner's own, so that a hang reports what the run inside printed.
Alone run_alone_in_pid_namespace(std::chrono::seconds limit = std::chrono::seconds(240));

// This very test again, alone, in a process of its own (no GTEST_ variable is passed on, so no
// shard of the caller's either), with `entry` ("NAME=value") added to its environment, both its
// outputs appended to `output` and its standard input a pipe the caller holds.
std::expected<process::Child, process::ProcessError> this_test_again(
    const std::string& entry, const std::filesystem::path& output);
// Waits at most `limit` until the copy has written `told`, or has ended without: whether it did.
bool wait_told(process::Child& copy, const std::filesystem::path& told,
               std::chrono::seconds limit = std::chrono::seconds(120));

// Tests with the agent service. The test process adopts whatever an app leaves behind, so a
// service that outlived its app is seen (its parent is then this process) and is stopped at the
// end whatever the outcome.
class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// One app over the window bridge in the test's sandbox, its agent service healthy, ended cleanly
// when the test ends.
class BridgedAppTest : public AgentServiceTest {
 protected:
  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge. `extra`: variables
  // added to the sandbox's environment.
  void start_bridged(const std::vector<std::string>& extra);
  void TearDown() override;

  Sandbox box;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
};

}  // namespace caldermoss::app_harness
