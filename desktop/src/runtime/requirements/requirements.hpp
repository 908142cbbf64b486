#pragma once

// The one managed runtime build that this application build runs on. The packaged requirement is
// built into the application; the update records carry further requirements of the same form.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::requirements {

using error::RuntimeSetupError;

inline constexpr std::string_view kRequirementKind = "caldermoss_required_runtime";
// This build's own pair; every other target is refused.
inline constexpr std::string_view kAppTarget = "linux-x86_64";
inline constexpr std::string_view kRuntimeTarget = "linux-x64";
inline constexpr std::uint64_t kMaxExactInteger = 9007199254740991ull;  // 2^53 - 1

struct RequiredRuntime {
  std::string target;
  std::string version;
  std::string build_id;
  std::string manifest_sha256;
  std::string archive_sha256;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t installed_bytes = 0;
  friend bool operator==(const RequiredRuntime&, const RequiredRuntime&) = default;
};

struct AppRuntimeRequirement {
  std::string kind;
  std::uint8_t schema_version = 0;
  std::string app_version;
  std::string source_commit;
  std::string app_target;
  RequiredRuntime runtime;

  // "version-buildId": the runtime's directory name in the store.
  std::string version_key() const { return runtime.version + "-" + runtime.build_id; }

  std::expected<void, RuntimeSetupError> validate() const;
  // The manifest's own digest is not part of it: callers compare the file's SHA-256 with
  // manifestSha256 themselves.
  std::expected<void, RuntimeSetupError> matches_manifest(
      const contracts::RuntimeBundleManifest& manifest) const;

  friend bool operator==(const AppRuntimeRequirement&, const AppRuntimeRequirement&) = default;
};

// Three dot-separated decimal numbers below 2^53, no leading zeros, at most 64 bytes.
bool stable_version(std::string_view text);

json::Value to_json(const AppRuntimeRequirement& requirement);
json::Value to_json(const RequiredRuntime& runtime);
// Strict: every member required, unknown members refused, floats refused for the integers.
std::expected<AppRuntimeRequirement, json::ReadError> read_requirement(const json::Value& value,
                                                                       std::string_view path = {});
// `path` places the record in a larger document for error paths.
std::expected<RequiredRuntime, json::ReadError> read_required_runtime(const json::Value& value,
                                                                      std::string_view path = {});

// The packaged text checked against the given build constants.
std::expected<AppRuntimeRequirement, RuntimeSetupError> read_packaged_requirement(
    std::string_view text, std::string_view app_version, std::string_view source_commit);

// The requirement built into this application, after all its checks.
std::expected<AppRuntimeRequirement, RuntimeSetupError> packaged_requirement();

namespace build {
std::string_view packaged_text();
std::string_view app_version();
std::string_view source_commit();
}  // namespace build

}  // namespace caldermoss::runtime::requirements
