#pragma once

// The job directories of Docker previews: one private directory per job under `preview-native`,
// holding small records that are written once and never replaced, so that a job is recognised,
// resumed or cleaned up after any crash.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_registry {

using docker_contract::DockerEvent;
using docker_contract::DockerGrant;
using source_fault::SourceFault;

inline constexpr std::string_view kRootName = "preview-native";
inline constexpr std::string_view kRequestFile = "request.json";
inline constexpr std::string_view kScopeFile = "scope.json";
inline constexpr std::string_view kPayloadDirectory = "payload";
inline constexpr std::string_view kIssuedFile = "issued.json";
inline constexpr std::string_view kCancelledFile = "cancelled.json";
inline constexpr std::string_view kPrelaunchFailureFile = "prelaunch-failure.json";
inline constexpr std::string_view kResultFile = "result.json";
inline constexpr std::string_view kRecoveryResultFile = "recovery-result.json";
inline constexpr std::string_view kDockerUnavailable = "docker_unavailable";

// The three ids a job was accepted for. The ids are not checked when read: the wake-up was.
struct RequestScope {
  std::string jobRef;
  std::string projectId;
  std::string previewId;
  friend bool operator==(const RequestScope&, const RequestScope&) = default;

  static std::expected<RequestScope, json::ReadError> from_json(const json::Value& value);
  static std::expected<RequestScope, json::ReadError> read(std::string_view text);
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> write() const;
};

// `preview-native` below the application data directory.
std::filesystem::path root_of(const std::filesystem::path& app_data);

// The job's directory, made (with the root) when missing and holding `request.json` with these
// ids; a directory left without its request by a crash gets it now.
std::expected<std::filesystem::path, SourceFault> request(const std::filesystem::path& root,
                                                          const RequestScope& scope);
// Records the valid grant as `scope.json` (or finds the same grant there) and makes `payload`.
std::expected<void, SourceFault> prepare(const std::filesystem::path& job,
                                         const DockerGrant& grant);
// Marks the job as launched; fails when it already was, so a job never runs twice.
std::expected<void, SourceFault> issued(const std::filesystem::path& job);
// Marks the job as cancelled; a later call finds the mark and succeeds.
std::expected<void, SourceFault> cancel(const std::filesystem::path& job);
// Records that no daemon could be selected, before anything was launched.
std::expected<void, SourceFault> record_prelaunch_failure(const std::filesystem::path& job);
// Whether that record is there (one that cannot be looked for is not); any other content is
// EvidenceIncomplete.
std::expected<bool, SourceFault> prelaunch_failed(const std::filesystem::path& job);

std::expected<RequestScope, SourceFault> read_request(const std::filesystem::path& job);
// The stored grant, or nothing before the job was claimed. Not validated here.
std::expected<std::optional<DockerGrant>, SourceFault> read_scope(const std::filesystem::path& job);

// The job's final event: recovery's when there is one, else the owner child's, else nothing.
std::expected<std::optional<DockerEvent>, SourceFault> result(const std::filesystem::path& job);

// Whether every Docker resource the job owned is settled.
using SettledCheck =
    std::function<std::expected<bool, SourceFault>(const std::filesystem::path& job)>;

// The jobs that still need recovery, by directory name. A job is left out once its final event
// confirms the cleanup, `settled` agrees and its checkout is gone. The first unreadable or
// inconsistent job directory fails the whole listing, except one that a crash left with nothing
// but an unfinished first record: it is skipped.
std::expected<std::vector<RequestScope>, SourceFault> pending(const std::filesystem::path& root,
                                                              const SettledCheck& settled);

}  // namespace caldermoss::previews::docker_registry
