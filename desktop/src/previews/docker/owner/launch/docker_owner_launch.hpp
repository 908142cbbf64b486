#pragma once

// The parent's side of a Docker preview job's owner child: this executable started again in its
// owner mode, handed the job's start-up line, its progress events relayed to the agent service in
// order, the agent service asked every half second whether the job is still wanted, and the child
// told once to stop when it is not. The job's outcome is posted after the child has exited, from
// the record the child left in the job directory.

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>

#include "async_runtime/clock.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "previews/docker/drive/docker_drive.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_owner_launch {

using docker_contract::DockerInit;
using docker_drive::DockerHttp;
using source_fault::SourceFault;

inline constexpr std::size_t kEventCapacity = 32;

struct LaunchOptions {
  // The program started as the owner child; empty: this very executable.
  std::filesystem::path executable;
  async_runtime::Duration event_wait = std::chrono::milliseconds(50);
  async_runtime::Duration poll_interval = std::chrono::milliseconds(500);
  // How long polls may fail in a row before the job is given up.
  async_runtime::Duration poll_failures = std::chrono::seconds(10);
  // How long the child may take to end once its input is closed; then it is stopped. It bounds
  // its own work, so this is only the backstop.
  async_runtime::Duration exit_wait = std::chrono::minutes(15);
  async_runtime::Duration exit_grace = std::chrono::seconds(10);
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

// Runs the job's owner child to its end. Blocks: call it on a thread that may wait, never on an
// async worker. Failures of the exchange while the child runs only cancel the job, through
// `cancel`, which the caller may request too; the result is that of recording the cancel or of
// the child's end. The child has ended when it returns. On a runtime task, the task's stop
// request (the application is going) cancels the job too, and the child then gets only its
// grace to end before it is stopped.
std::expected<void, SourceFault> run(DockerInit init, DockerHttp http, std::stop_source cancel,
                                     const LaunchOptions& options = {});

}  // namespace caldermoss::previews::docker_owner_launch
