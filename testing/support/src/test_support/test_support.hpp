#pragma once

// Shared test helpers: private temporary directories, JSON-lines files, and the development
// agent service started directly (for tests of the loopback client without a supervisor).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {

// A fresh directory under the system temporary directory (or `under`, named `name` and a random
// suffix), removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const std::filesystem::path& under, std::string_view name);
  // One outside the runner's TMPDIR, which a run that is killed cannot remove: it is locked while
  // it lives and marked so by a file of this user's beside it (`<path>.lock`), and the first such
  // folder a later run makes in `under` removes every marked `<name>-XXXXXX` whose lock nobody
  // holds any more, with its mark.
  struct RemovedAfterACancel {};
  TempDir(const std::filesystem::path& under, std::string_view name, RemovedAfterACancel);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  unique_fd::UniqueFd lock_;
};

// A fresh private folder below /tmp, for what makes sockets: a socket's path has 107 bytes at
// most, which a runner's TMPDIR may take up. /tmp also lets every user pass. Removed after a
// cancel by the next run.
TempDir short_temp_dir();

// A runner's TMPDIR may be private (mode 0700), and then another user cannot reach what a test
// makes in it. While this lives, TMPDIR is a folder of this run's own that every user may pass
// through (though not list), when the one given is not such a folder; it is removed with what is
// in it at the end. Fixtures whose programs run as another user declare it before their folders.
// Points TMPDIR at a directory of its own while it lives and removes that directory with
// everything in it. For tests whose child process makes temporary directories and ends without
// removing them: a death test's child runs the test body again and ends without running any
// destructor. Put it first in the test body.
class TemporaryRoot {
 public:
  TemporaryRoot();
  // The directory is made in `under`, for whatever it offers.
  TemporaryRoot(const std::filesystem::path& under, std::string_view name);
  ~TemporaryRoot();
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  void point_tmpdir();

  TempDir dir_;
  std::optional<std::string> previous_;
};

// A runner's TMPDIR may be private (mode 0700), and then another user cannot reach what a test
// makes in it. While this lives, TMPDIR is a folder of this run's own that every user may pass
// through (though not list), when the one given is not such a folder; it is removed with what is
// in it at the end. Fixtures whose programs run as another user declare it before their folders.
class ReachableTemporaryRoot {
 public:
  ReachableTemporaryRoot();

 private:
  std::optional<TemporaryRoot> root_;
};

// Whether every user may pass through each folder from / to `path`.
bool reachable_by_every_user(const std::filesystem::path& path);

// Whether this process may make a file another user's (root only): a row that needs a file of
// another owner is left out where it may not.
bool may_give_files_away();

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);
// A file of the kernel's process table (`/proc/<pid>/cmdline`, `stat`, ...), read with plain
// calls: a process that exits mid-read fails the read with ESRCH, which the stream library would
// throw. Empty when the process is gone or the file cannot be read.
std::string read_process_file(const std::filesystem::path& path);
// Whether nothing of process `pid` runs any more: it is gone, or it ended and waits to be reaped.
bool process_ended(pid_t pid);
// Whether every thread of process `pid` is stopped by a signal (SIGSTOP takes effect on each
// thread a moment after it is sent): from then on it runs nothing until SIGCONT.
bool process_stopped(pid_t pid);
// Each non-empty line parsed as JSON; a missing file gives no lines.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// The entries of an agent-service request log that the application asked for: the supervisor's
// own probes and acknowledgements, and lines that are no request, are left out. New supervisor
// requests belong in this one place.
std::vector<nlohmann::json> application_requests(std::vector<nlohmann::json> log);
// Their paths, oldest first.
std::vector<std::string> application_request_paths(const std::vector<nlohmann::json>& log);
// One scripted answer of the development agent service (an entry of DEV_SIDECAR_ROUTES).
nlohmann::json scripted_route(std::string method, std::string path, int status,
                              nlohmann::json body);

// 64 lowercase hex digits drawn once for this test process: a grant's nonce that no row running
// beside it shares, since the names a guard child listens on are made from it.
const std::string& process_nonce();

// Polls `done` (every few milliseconds) until it holds or `timeout` passes. For conditions that
// another process brings about, where there is nothing to wait on.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Asks `seen` every few milliseconds on a thread of its own, from construction until stop(), and
// tells whether it ever held: for a premise that another row may bring about and end again while
// this one runs, which one look at the end would miss.
//
//   test_support::Sighting held([] { return abandoned_temporaries::held_off(); });
//   ... start, wait ...
//   if (held.stop() && !done) GTEST_SKIP() << "...";
class Sighting {
 public:
  explicit Sighting(std::function<bool()> seen);
  ~Sighting();
  Sighting(const Sighting&) = delete;
  Sighting& operator=(const Sighting&) = delete;
  // Ends the looks; whether `seen` held at any of them.
  bool stop();

 private:
  std::atomic<bool> held_{false};
  std::jthread looks_;
};

// Waits (at most a few seconds) until the coarse real-time clock, the one file times come from,
// has passed the present: a file made or changed from then on has a later time than every one
// before, however coarse the clock. False when it did not pass in time.
bool file_times_move_on();

// A child started with an argument vector and exactly `env`: its stdin a pipe the caller holds
// (and may never write, so a child reading it blocks rather than sees end of file), and its
// descriptor `output` (1 or 2) a pipe the caller reads. Throws when it cannot be started.
struct PipedChild {
  process::Child process;  // killed with its group and reaped if still running when dropped
  unique_fd::UniqueFd input;
  unique_fd::UniqueFd output;
};
PipedChild spawn_piped(const std::filesystem::path& program, std::vector<std::string> args,
                       std::vector<std::string> env, int output);

// What a test starts must not outlive the test's process when that is killed (a cancelled run
// ends the test, not its children, which have groups of their own). setpriv's arguments that
// have the kernel send `signal` to the child once this process ends, or none when it is not
// started from the main thread: the kernel sends it when the starting thread ends.
std::vector<std::string> parent_death_arguments(std::string_view signal);
// Starts `options`' program (named by a path) through setpriv with those arguments.
void end_with_this_process(process::LaunchOptions& options, std::string_view signal);

// The development agent service as a plain child: started with the given environment on top of
// a minimal one, its port read from its ready line (within 30 s, or it is killed and the
// constructor throws). Stopped (stdin closed, then killed) when destroyed.
class DevSidecar {
 public:
  DevSidecar(const std::filesystem::path& bin_dir, std::map<std::string, std::string> env);
  ~DevSidecar();
  DevSidecar(const DevSidecar&) = delete;
  DevSidecar& operator=(const DevSidecar&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->process.pid() : -1; }

 private:
  void stop();

  std::optional<PipedChild> child_;
  unique_fd::UniqueFd stdout_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closed_port();

// Every copy of `needle` in the readable private memory of process `pid` (heap, stacks, anonymous
// and privately mapped pages), each as the mapping's name, its address and the bytes around it.
// Reservations of terabytes (a sanitizer's shadow) are passed over: they hold none of the
// program's data, and reading them would fault in page tables for all of it.
std::vector<std::string> copies_in_memory(pid_t pid, std::string_view needle);

// While it lives, this process adopts what the processes it started leave behind and reaps none
// of it, like an init that takes its time: an orphan that ended stays unreaped, in its process
// group. Ending it reaps every child left (within a bound), so it ends after everything else the
// test started.
class AdoptingOrphans {
 public:
  AdoptingOrphans();  // throws when this process cannot become the orphans' parent
  ~AdoptingOrphans();
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;
};

// A forked child of the test that ends with the row, however the row ends: killed and reaped
// unless the row reaped it itself and said so with `reaped()`.
class ChildOfRow {
 public:
  explicit ChildOfRow(pid_t pid) : pid_(pid) {}
  ~ChildOfRow();
  ChildOfRow(const ChildOfRow&) = delete;
  ChildOfRow& operator=(const ChildOfRow&) = delete;

  pid_t pid() const { return pid_; }
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Another process holding an exclusive lock on `lock_file` (created 0600 when missing): a flock,
// as a second instance of the application would, or a POSIX lock of the whole file, as a backup
// or sync tool (`fcntl.lockf`) would. The constructor returns once the lock is held (or throws
// after 20 s); release() or the destructor lets it go and reaps the holder, also when the test
// fails on the way.
class OtherProcessLock {
 public:
  enum class Kind { flock, posix };
  explicit OtherProcessLock(const std::filesystem::path& lock_file, Kind kind = Kind::flock);
  ~OtherProcessLock();
  OtherProcessLock(const OtherProcessLock&) = delete;
  OtherProcessLock& operator=(const OtherProcessLock&) = delete;

  void release();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  unique_fd::UniqueFd hold_;
};

}  // namespace caldermoss::test_support
