#pragma once

// The records of a release catalog and of the trust it is checked against, as they are read.
// Reading only takes the shape (members, types, ranges); every rule on the values is checked
// afterwards, so a record that reads is not yet a record that may be used.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::updates::catalog_contracts {

inline constexpr std::uint64_t kMaxCount = 9007199254740991ull;  // 2^53 - 1

enum class Environment : std::uint8_t { staging, production };
inline constexpr auto kEnvironmentNames = named_enum::name_table<Environment::production>({
    "staging",
    "production",
});
constexpr const auto& enum_names(Environment) {
  return kEnvironmentNames;
}

// Declaration order is the order targets are processed in.
enum class AppTarget : std::uint8_t { darwin_aarch64, darwin_x86_64, windows_x86_64, linux_x86_64 };
inline constexpr auto kAppTargetNames = named_enum::name_table<AppTarget::linux_x86_64>({
    "darwin-aarch64",
    "darwin-x86_64",
    "windows-x86_64",
    "linux-x86_64",
});
constexpr const auto& enum_names(AppTarget) {
  return kAppTargetNames;
}
inline constexpr AppTarget kAllTargets[] = {AppTarget::darwin_aarch64, AppTarget::darwin_x86_64,
                                            AppTarget::windows_x86_64, AppTarget::linux_x86_64};
// The target this build runs as.
inline constexpr AppTarget kRunningTarget = AppTarget::linux_x86_64;

// The managed runtime target a release for `target` must carry: "linux-x64" for "linux-x86_64".
std::string_view runtime_target(AppTarget target);

std::string_view to_string(Environment environment);
std::string_view to_string(AppTarget target);
std::optional<Environment> environment_from_string(std::string_view text);
std::optional<AppTarget> target_from_string(std::string_view text);

struct ArtifactRef {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct NotesRef {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string reference;  // the notes' source document in the repository
  ArtifactRef artifact() const { return {url, sha256, size}; }
  friend bool operator==(const NotesRef&, const NotesRef&) = default;
};

struct UpdaterRef {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;  // base64 of a minisign signature file
  ArtifactRef artifact() const { return {url, sha256, size}; }
  friend bool operator==(const UpdaterRef&, const UpdaterRef&) = default;
};

struct RuntimeRef {
  std::string target;
  std::string version;
  std::string build_id;
  ArtifactRef manifest;
  ArtifactRef archive;
  std::uint64_t installed_bytes = 0;
  friend bool operator==(const RuntimeRef&, const RuntimeRef&) = default;
};

struct Compliance {
  ArtifactRef sbom;
  ArtifactRef licenses;
  friend bool operator==(const Compliance&, const Compliance&) = default;
};

struct TargetRecord {
  std::string minimum_os;
  ArtifactRef installer;
  UpdaterRef updater;
  RuntimeRef runtime;
  Compliance compliance;
  friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

struct Service {
  std::string origin;
  std::string project_id;
  friend bool operator==(const Service&, const Service&) = default;
};

struct FeedbackService {
  std::string origin;
  std::string workspace_id;
  std::string app_id;
  friend bool operator==(const FeedbackService&, const FeedbackService&) = default;
};

// The outside services a build reports to; an absent one is not used.
struct Services {
  std::optional<Service> sentry;
  std::optional<Service> posthog;
  std::optional<FeedbackService> featurebase;
  friend bool operator==(const Services&, const Services&) = default;
};

// Where a catalog lives and what its bytes hash to.
struct CatalogReference {
  std::uint8_t schema_version = 1;
  std::uint64_t generation = 0;
  std::string url;
  std::string sha256;
  friend bool operator==(const CatalogReference&, const CatalogReference&) = default;
};

struct ReleaseRecord {
  std::string kind;
  std::uint8_t schema_version = 0;
  Environment environment = Environment::staging;
  std::string channel;
  std::uint64_t generation = 0;
  std::string app_version;
  std::string tag;
  std::string source_commit;
  std::string release_pr_merge_sha;
  std::string exact_candidate_sha;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  NotesRef notes;
  Services services;
  std::vector<AppTarget> supported_targets;
  std::map<AppTarget, TargetRecord> targets;  // in declaration order of AppTarget
  ArtifactRef qualification;
  friend bool operator==(const ReleaseRecord&, const ReleaseRecord&) = default;
};

// The signed file around a release record.
struct Envelope {
  std::uint8_t schema_version = 0;
  std::string algorithm;
  std::string key_id;
  std::string payload;    // base64 of the record's bytes
  std::string signature;  // base64 of the 64-byte signature
};

// One key that may sign an environment's catalogs.
struct CatalogKey {
  std::string key_id;
  std::string public_key_pem;
  friend bool operator==(const CatalogKey&, const CatalogKey&) = default;
};

struct EnvironmentTrust {
  std::vector<CatalogKey> catalog_keys;
  std::optional<std::string> updater_public_key;
  Services services;
  friend bool operator==(const EnvironmentTrust&, const EnvironmentTrust&) = default;
};

// The trust of the environment in use.
struct CatalogTrust {
  std::string base;  // "https://" and the update host: no path, no trailing "/"
  EnvironmentTrust trust;
  bool production = false;
  Environment environment() const {
    return production ? Environment::production : Environment::staging;
  }
};

// Readers take the shape only: every member required, no other member, types and integer
// ranges as declared.
std::expected<Envelope, json::ReadError> read_envelope(const json::Value& value);
std::expected<ReleaseRecord, json::ReadError> read_release_record(const json::Value& value);
std::expected<Services, json::ReadError> read_services(const json::Value& value);
// `path` places the record in a larger document for error paths.
std::expected<ArtifactRef, json::ReadError> read_artifact(const json::Value& value,
                                                          std::string_view path = {});
std::expected<CatalogReference, json::ReadError> read_catalog_reference(const json::Value& value,
                                                                        std::string_view path = {});
std::expected<EnvironmentTrust, json::ReadError> read_environment_trust(const json::Value& value,
                                                                        std::string_view path = {});

// Members in declaration order.
json::Value to_json(const CatalogReference& reference);
json::Value to_json(const ArtifactRef& artifact);

}  // namespace caldermoss::updates::catalog_contracts
