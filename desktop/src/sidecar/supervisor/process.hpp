#pragma once

// Starting the agent service and following its output and its end, through the one process
// runner: an argument vector, its own process group, an explicit environment, and the very file
// that was verified, run through its open descriptor. Stopping sends TERM to its group and KILL
// when it is still there after the grace time.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "locking/locking.hpp"
#include "process/process.hpp"
#include "secret/secret_buffer.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::sidecar {

// What the run loop reads from one launch, in the order it happened.
struct ChildEvent {
  enum class Kind { stdout_bytes, stderr_bytes, terminated, stream_ended };
  Kind kind = Kind::stream_ended;
  std::string bytes;
  std::optional<int> exit_code;  // terminated: absent when ended by a signal
  std::optional<int> signal;
};

// The handle kept in the supervisor state: write to stdin, stop, kill. Shared with the reader.
class ChildHandle {
 public:
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Writes the whole text unless the pipe is closed, the write fails, or the child has not read
  // enough of its input to take it by `deadline`. A text cut off by the deadline closes the pipe,
  // so that no later line is joined to its first part.
  bool write_stdin(std::string_view text, const async_runtime::Deadline& deadline);
  // TERM to the child's process group now and KILL when it has not ended after `grace`.
  void terminate(std::chrono::milliseconds grace);
  // KILL to the group at once.
  void kill_now();
  bool exited() const { return child_.status().has_value(); }

 private:
  friend class ChildProcess;
  explicit ChildHandle(process::Child child);

  process::Child child_;
  // One writer at a time, so lines never interleave.
  locking::Mutex stdin_mutex_;
  unique_fd::UniqueFd stdin_ CALDERMOSS_GUARDED_BY(stdin_mutex_);
};

struct LaunchOptions {
  int executable_fd = -1;                // verified, open descriptor: this exact file runs
  std::string argv0;                     // shown as the program name
  std::vector<std::string> environment;  // "NAME=value", the whole environment with...
  std::vector<secret::SecretString> secret_environment;  // ...the entries that hold secrets
};

// One started child with its output pipes. Owned by the run loop.
class ChildProcess {
 public:
  // Starts the child; the error is the system's. The grace times of stopping it are measured on
  // `clock`.
  static std::expected<ChildProcess, process::ProcessError> start(
      LaunchOptions options, const async_runtime::Clock& clock);

  const std::shared_ptr<ChildHandle>& handle() const { return handle_; }

  // Blocks until the next event. After `terminated` (or `stream_ended`) there are no more.
  // A stop request ends the wait with `stream_ended` and kills the child.
  ChildEvent next_event(std::stop_token stop);

 private:
  explicit ChildProcess(std::shared_ptr<ChildHandle> handle) : handle_(std::move(handle)) {}

  std::shared_ptr<ChildHandle> handle_;
  const async_runtime::Clock* clock_ = nullptr;
  bool finished_ = false;
};

}  // namespace caldermoss::sidecar
