#pragma once

// Child processes, started the one careful way: an argument vector (never a shell), an explicit
// environment, a process group of its own, and every descriptor of this process closed in the
// child except the three standard streams it is given. Stopping sends TERM to the whole group and
// KILL when the grace time has passed. Time is measured on the caller's clock.
//
//   auto result = process::run(std::move(options), {.time_limit = 10s});  // output collected
//   auto child = process::Child::spawn(std::move(options));               // followed by the caller
//   process::spawn_detached(std::move(options));                          // left to run on its own

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "async_runtime/clock.hpp"
#include "secret/secret_buffer.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::process {

// Said for the user where a start failed for want of a process or thread.
inline constexpr std::string_view kProcessLimitReached = "the user's process limit was reached";

struct ProcessError {
  std::string message;  // the system's own text
  // The system's error where the start failed in a call; EAGAIN from the process's own start
  // is the user's process limit.
  std::error_code code{};

  bool process_limit() const { return code == std::errc::resource_unavailable_try_again; }
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // The status as wait(2) encodes it: the exit code shifted by eight, or the signal number.
  std::int32_t raw() const {
    return code ? static_cast<std::int32_t>((*code & 0xff) << 8) : signal.value_or(0) & 0x7f;
  }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Where one standard stream of the child goes.
class Stdio {
 public:
  static Stdio null() { return Stdio(Kind::null, {}); }
  // A pipe whose other end the caller gets from the Child.
  static Stdio pipe() { return Stdio(Kind::pipe, {}); }
  // An open file handed to the child.
  static Stdio file(unique_fd::UniqueFd fd) { return Stdio(Kind::file, std::move(fd)); }

  enum class Kind { null, pipe, file };
  Kind kind() const { return kind_; }
  int fd() const { return fd_.get(); }

 private:
  Stdio(Kind kind, unique_fd::UniqueFd fd) : kind_(kind), fd_(std::move(fd)) {}
  Kind kind_;
  unique_fd::UniqueFd fd_;
};

// One thing the child does to itself after its streams are set up and just before the program
// runs. Steps run in order; one that fails fails the spawn with its error.
struct ChildStep {
  enum class Kind {
    place,  // `fd` becomes descriptor `target` of the program (left open across exec)
    enter,  // `fd`, an open directory, becomes the working directory
  };
  Kind kind = Kind::enter;
  unique_fd::UniqueFd fd;
  int target = -1;

  static ChildStep place(unique_fd::UniqueFd fd, int target) {
    return ChildStep{Kind::place, std::move(fd), target};
  }
  static ChildStep enter(unique_fd::UniqueFd directory) {
    return ChildStep{Kind::enter, std::move(directory), -1};
  }
};

struct LaunchOptions {
  // A path, or a descriptor already open on the file: then that very file runs, so a
  // file checked through the descriptor cannot be swapped before it starts.
  std::variant<std::filesystem::path, int> executable;
  std::vector<std::string> argv;  // argv[0] included; must not be empty
  // "NAME=value": the child's whole environment. Entries that carry a secret go in
  // secret_environment, which is zeroed when the options are released.
  std::vector<std::string> environment;
  std::vector<secret::SecretString> secret_environment;
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  // Entered before the steps; without it the child starts where this process is.
  std::optional<std::filesystem::path> working_directory;
  std::vector<ChildStep> steps;
  // For a caller that watches the group after its leader has ended: the ended leader stays
  // unreaped until try_reap (or the end of the object), so that its id, and with it the group's,
  // cannot pass to another process while members may still run. Its end is reported as usual.
  bool keep_leader_unreaped = false;
  // A cgroup v2 directory, open: the child moves itself into it before anything else, so that
  // it runs no code of the program outside it. A child that cannot join fails the spawn.
  unique_fd::UniqueFd cgroup;
};

// What a running child produced, in the order it happened.
struct Output {
  enum class Kind { stdout_bytes, stderr_bytes, exited };
  Kind kind = Kind::exited;
  std::string bytes;
  ExitStatus status;  // exited only
};

// A started child. Ending the object while the child runs kills its group and reaps it, so no
// child is ever left behind. The signalling members may be called from any thread.
class Child {
 public:
  static std::expected<Child, ProcessError> spawn(
      LaunchOptions options, const async_runtime::Clock& clock = async_runtime::steady_clock());

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The caller's end of a stream given as a pipe (empty otherwise, or once taken). A stream
  // taken here is no longer read by next().
  unique_fd::UniqueFd take_stdin();
  unique_fd::UniqueFd take_stdout();
  unique_fd::UniqueFd take_stderr();

  // Signals the whole group, as long as the child has not been reaped (its id cannot have been
  // reused before that).
  void signal_group(int signal);
  // TERM to the group now; KILL once `grace` has passed and the child still runs. The KILL is
  // sent by whoever waits for the child (next, wait, terminate).
  void begin_terminate(async_runtime::Duration grace);

  // The next output of the piped stdout or stderr, or the end (once both pipes reached their
  // end or the child has ended, whatever it wrote before ending comes first). After `exited`,
  // every call gives `exited` again. Ends early on the deadline or a stop request. It sleeps
  // until one of these happens (or a KILL falls due), with no wake-up on a timer otherwise. A
  // deadline already due still gets one look: a child that has ended is reported, what it wrote
  // first; one still running times out, output waiting or not.
  std::expected<Output, async_runtime::WaitError> next(const async_runtime::Deadline& deadline,
                                                       std::stop_token stop = {});
  // Waits for the end, dropping any piped output.
  std::expected<ExitStatus, async_runtime::WaitError> wait(const async_runtime::Deadline& deadline,
                                                           std::stop_token stop = {});
  // TERM, then KILL after `grace`, then the end.
  ExitStatus terminate(async_runtime::Duration grace);
  // KILL to the group and the end.
  ExitStatus kill();

  // Lets the child run on by itself: this object neither kills nor reaps it any more, and the
  // streams not taken are closed. Returns its id (-1 when there is no child).
  pid_t release();

  // The status once the child has been reaped.
  std::optional<ExitStatus> status() const;

  // For callers that supervise the group themselves, without blocking. Whether the leader has
  // ended, leaving it unreaped so that the group's id cannot be taken by another process.
  std::expected<bool, std::error_code> leader_exited() const;
  // Reaps the leader if it has ended: its status, or nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_reap();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct RunLimits {
  std::size_t output_cap = 1 << 20;  // per stream; what goes beyond is read and dropped
  async_runtime::Duration time_limit = std::chrono::seconds(60);
  async_runtime::Duration kill_grace = std::chrono::seconds(2);
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

struct RunResult {
  ExitStatus status;
  std::string stdout_text;  // empty unless stdout was a pipe
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the time limit passed and the child was stopped
  bool stopped = false;    // the stop token was requested and the child was stopped
};

// Starts the child, collects what its piped streams write (up to the cap) and waits for its end,
// stopping it when the time limit passes or `stop` is requested.
std::expected<RunResult, ProcessError> run(LaunchOptions options, const RunLimits& limits = {},
                                           std::stop_token stop = {});

// Starts a program that is not ours to follow: one handed something to open belongs to the user.
// It runs in a session of its own, with no descriptor of this process (its streams are files or
// nothing; a pipe is refused), and is never waited for, signalled or killed from here: a
// short-lived go-between starts it and ends at once, so that the program is adopted by init.
// Returns once the program runs, or with why it could not be started.
std::expected<void, ProcessError> spawn_detached(LaunchOptions options);

// One write(2), for a pipe whose reader may be gone: that comes back as EPIPE, without the
// SIGPIPE that would end this process.
std::expected<std::size_t, std::error_code> write_without_sigpipe(int fd, std::string_view bytes);

// The first executable file named `name` in the directories of `path_list` (":"-separated, as in
// PATH); a name with a slash is taken as it stands.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list);

}  // namespace caldermoss::process
