#pragma once

// The Docker work of one preview job, run by its owner child once every check has passed: the
// ownership record first, then the Compose files, the image builds and pulls, the image
// inspections, and `compose up` in the foreground with its output streamed masked to the parent.
// Whatever happens after the ownership record is written, every container and network of the job
// is removed before the run returns. Only `compose up` gets the project's values.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "async_runtime/channel.hpp"
#include "file_access/directory.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "previews/docker/platform/docker_platform.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::previews::docker_run {

using file_access::SourceDirectory;
using guard_stream_types::StreamLaunch;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::GitProcess;

using EventChannel = async_runtime::Channel<docker_contract::DockerEvent>;
using InputChannel = async_runtime::Channel<source_stream_process::StreamInput>;

struct DockerRun {
  std::filesystem::path owner_root;
  // The Docker commands' home and the place of the Compose files.
  const SourceDirectory& payload;
  const SourceDirectory& checkout;
  const docker_types::DockerPreview& configuration;
  const docker_platform::DockerDaemon& daemon;
  // Its `environment` holds PORT, its `projectEnvironment` the values, its launch reference the
  // job's reference.
  const StreamLaunch& launch;

  // The raw wait status of the last Docker command that ran to its end, or the fault that
  // stopped the run. `control`'s cancel flag is the job's stop flag; `inputs` carries the
  // parent's cancel to the running command. The build and the pulls share `control`; every
  // command after them gets a budget of the same limits of its own, so a long build does not
  // use up the time of the preview that follows it.
  std::expected<std::int32_t, SourceFault> run(InputChannel& inputs,
                                               const InspectionControl& control, GitProcess& slot,
                                               EventChannel& events) const;
};

// PORT as the launch gives it: decimal, an optional leading "+", at least 1024 and at most 65535.
std::optional<std::uint16_t> port(std::string_view text);

}  // namespace caldermoss::previews::docker_run
