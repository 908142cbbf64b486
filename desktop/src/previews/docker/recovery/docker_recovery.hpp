#pragma once

// Brings a Docker job directory to rest from whatever a finished, failed or interrupted job left
// in it, trusting nothing it cannot check again: the job is marked cancelled, its lock taken,
// every container and network its ownership record names is removed, and a final event is
// recorded once. Running it again on a finished directory gives the same event and writes
// nothing. A recovery that fails leaves the directory for the next one: still cancelled, without
// a final event, and unlocked.
//
// Paths are taken as given: the job directory must lie under the canonical application data
// directory (the lock and the record checks refuse a path that is not its own canonical form).

#include <expected>
#include <filesystem>
#include <string_view>

#include "previews/docker/contract/docker_contract.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_recovery {

using docker_contract::DockerEvent;
using source_fault::SourceFault;

inline constexpr std::string_view kCleanupHomePrefix = "cleanup-";

// The job's final event (a finished one). ShutdownUnconfirmed while the job's owner child still
// holds the lock; EvidenceIncomplete when the directory, its request, its grant or its ownership
// record belong to another project or job, or an ownership record cannot be looked for.
std::expected<DockerEvent, SourceFault> recover(const std::filesystem::path& job,
                                                std::string_view project_id);

// `recover`, then the job's preview checkout is retired when the job had a grant.
std::expected<DockerEvent, SourceFault> recover_and_retire(const std::filesystem::path& job,
                                                           std::string_view project_id);

// For maintenance: whether every pending job below `preview-native` has a confirmed final
// event, settled resources and a checkout that is gone or still proved to be its own.
std::expected<bool, SourceFault> maintenance_settled(const std::filesystem::path& root);

}  // namespace caldermoss::previews::docker_recovery
