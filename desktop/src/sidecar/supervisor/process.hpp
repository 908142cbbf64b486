#pragma once

// Starting the agent service and following its output and its end.
//
// The child gets an argument vector (no shell), its own process group and an explicit
// environment; it runs the very file that was verified, through its open descriptor. Stopping it
// sends TERM to its group and, when it is still there after the grace time, KILL.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"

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
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }
  // One write of the whole text; false when the pipe is closed or the write fails.
  bool write_stdin(std::string_view text);
  // TERM to the child's process group now and KILL when it has not ended after `grace`.
  void terminate(std::chrono::milliseconds grace);
  // KILL to the group at once.
  void kill_now();
  bool exited() const;

 private:
  friend class ChildProcess;
  ChildHandle() = default;
  void signal_group(int sig);
  void mark_exited();

  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool exited_ = false;
  std::shared_ptr<void> killer_;  // keeps the grace-time thread joinable
};

// One started child with its output pipes. Owned by the run loop.
class ChildProcess {
 public:
  struct Spec {
    int executable_fd = -1;                // verified, open descriptor: this exact file runs
    std::string argv0;                     // shown as the program name
    std::vector<std::string> environment;  // "NAME=value", the whole environment
  };

  // Starts the child; the error is the system's text.
  static std::expected<ChildProcess, std::string> start(const Spec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  const std::shared_ptr<ChildHandle>& handle() const { return handle_; }

  // Blocks until the next event. After `terminated` (or `stream_ended`) there are no more.
  // A stop request ends the wait with `stream_ended` and kills the child.
  ChildEvent next_event(std::stop_token stop);

 private:
  ChildProcess() = default;
  void close_fds();

  std::shared_ptr<ChildHandle> handle_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pidfd_ = -1;
  bool finished_ = false;
  std::vector<ChildEvent> pending_;
};

}  // namespace caldermoss::sidecar
