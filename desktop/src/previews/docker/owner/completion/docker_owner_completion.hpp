#pragma once

// What follows the end of a Docker job's owner child in the parent: the job's final event, as the
// child (or a recovery) recorded it in the job directory, is posted to the agent service. A child
// that did not end cleanly posts nothing; recovery reports for it later.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "previews/docker/drive/docker_drive.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_owner_completion {

using source_fault::SourceFault;

struct Context {
  std::string job_ref;
  std::filesystem::path owner_root;
  const docker_drive::DockerHttp* http = nullptr;
};

// `status`: the child's raw wait status, or nothing when waiting for it failed.
std::expected<void, SourceFault> after_exit(std::optional<std::int32_t> status,
                                            const Context& context);

}  // namespace caldermoss::previews::docker_owner_completion
