#pragma once

// Which Docker containers and networks belong to a preview job, and the proof that they are gone.
// Before anything is created the job writes `docker-owner.json`; everything Compose then makes
// carries the owner's labels. The cleanup finds exactly those resources, refuses any resource
// that carries the owner label without the rest of the job's labels, removes containers before
// networks and only then writes `docker-settlement.json`. Neither record is ever rewritten: a
// cleanup that fails part-way writes nothing, and the next one lists and removes what is left.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/strict_json.hpp"
#include "previews/docker/ownership_lock/docker_ownership_lock.hpp"
#include "previews/docker/platform/docker_platform.hpp"

namespace caldermoss::previews::docker_ownership {

using docker_ownership_lock::lock;
using docker_ownership_lock::OwnerLock;
using docker_platform::DockerCli;
using docker_platform::GitProcess;
using docker_platform::InspectionControl;
using docker_platform::SourceFault;

inline constexpr std::string_view kOwnerRecord = "docker-owner.json";
inline constexpr std::string_view kSettlementRecord = "docker-settlement.json";

inline constexpr std::string_view kOwnerLabel = "com.caldermoss.preview.owner";
inline constexpr std::string_view kConfigurationLabel = "com.caldermoss.preview.configuration";
inline constexpr std::string_view kProjectLabel = "com.docker.compose.project";

// More owned resources of one kind than this is not a preview we made.
inline constexpr std::size_t kMaxResources = 16;

enum class ResourceKind { container, network };

struct DockerSettlement;

struct DockerOwner {
  std::string owner;  // the job reference without its hyphens
  std::string configuration_digest;
  std::string daemon_id;
  std::string host;
  std::string executable;
  std::string compose_file;

  // Every member required, nothing else accepted.
  static std::expected<DockerOwner, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;

  // The full ids of the owner's resources of one kind, in the daemon's order. More than 16, an id
  // that is not 64 hexadecimal digits, or a resource whose labels are not exactly the job's
  // three is EvidenceIncomplete; nothing is inspected before every id has been checked.
  std::expected<std::vector<std::string>, SourceFault> resources(
      const DockerCli& cli, GitProcess& slot, ResourceKind kind,
      const InspectionControl& control) const;
  // The daemon is still the recorded one and nothing of the owner exists (ShutdownUnconfirmed
  // when something does).
  std::expected<void, SourceFault> assert_empty(const DockerCli& cli, GitProcess& slot,
                                                const InspectionControl& control) const;
  // Removes every container (forced, so running and stopped ones alike) and then every network
  // of the owner, checks that nothing is left and writes the settlement. An existing settlement
  // ends it at once: success when it matches this record, EvidenceIncomplete when it does not.
  std::expected<void, SourceFault> cleanup(const std::filesystem::path& job_directory,
                                           const DockerCli& cli, GitProcess& slot,
                                           const InspectionControl& control) const;

  friend bool operator==(const DockerOwner&, const DockerOwner&) = default;
};

struct DockerSettlement {
  std::string owner;
  std::string daemon_id;
  std::string configuration_digest;
  std::vector<std::string> removed_containers;
  std::vector<std::string> removed_networks;
  bool confirmed = false;

  static std::expected<DockerSettlement, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;

  friend bool operator==(const DockerSettlement&, const DockerSettlement&) = default;
};

// Whether a job's ownership is settled: true without an ownership record (the job never owned
// anything), otherwise only with a confirmed settlement of the same owner, daemon and
// configuration. A missing settlement is the read's AccessDenied; an existence test that fails
// is EvidenceIncomplete.
std::expected<bool, SourceFault> settled(const std::filesystem::path& job_directory);

// Whether `name` exists in `directory`, links not followed. A test that fails for any reason but
// absence is an error, never "absent".
std::expected<bool, std::error_code> record_exists(const std::filesystem::path& directory,
                                                   std::string_view name);

}  // namespace caldermoss::previews::docker_ownership
