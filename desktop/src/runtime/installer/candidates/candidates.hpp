#pragma once

// Runtime versions that are not active yet but proven good enough to activate: a version
// directory already in the store, or a fresh copy extracted into its staging directory. All of
// it is blocking file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "runtime/archive/archive.hpp"
#include "runtime/error/error.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/store.hpp"
#include "runtime/update/version/update_runtime.hpp"

namespace caldermoss::runtime::candidates {

using async_runtime::Deadline;
using error::RuntimeSetupError;
using manifest::VerifiedManifest;
using requirements::AppRuntimeRequirement;
using update_runtime::RuntimeCandidate;
template <class T>
using Result = std::expected<T, RuntimeSetupError>;

// One of the manifest file readers: a path and the application version.
using ManifestReader =
    std::function<Result<VerifiedManifest>(const std::filesystem::path&, std::string_view)>;
// Bytes an unprivileged user may still write on the volume holding a path.
using FreeSpace = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// What extraction and verification report to the setup status while staging.
struct StageProgress {
  std::function<void(double)> extraction;  // fraction of the whole setup
  std::function<void()> verifying;         // right after extraction
};

struct StageOptions {
  std::stop_token cancelled;
  Deadline deadline = Deadline::never();
  // A fresh installation from the embedded bundle: the archive digest and the extracted tree
  // are trusted as they come.
  bool trusted = false;
};

// An installed candidate and the archive file name its manifest records.
struct InstalledCandidate {
  RuntimeCandidate candidate;
  std::string archive_file_name;
};

// The runtime store of the application data directory, opened on its canonical path and ensured.
Result<store::RuntimeStore> checked_store(const std::filesystem::path& app_data_directory);

// `artifact` as a regular file inside `root`, reached without any link.
Result<std::filesystem::path> owned_artifact(const std::filesystem::path& root,
                                             const std::filesystem::path& artifact);

Result<void> verify_requirement_manifest(const AppRuntimeRequirement& requirement,
                                         const VerifiedManifest& manifest);

Result<VerifiedManifest> checked_root_manifest(const std::filesystem::path& root,
                                               const AppRuntimeRequirement& requirement,
                                               const ManifestReader& reader);

// As checked_root_manifest, and the tree must match it exactly.
Result<VerifiedManifest> verify_root_with(const std::filesystem::path& root,
                                          const AppRuntimeRequirement& requirement,
                                          std::stop_token cancelled, const Deadline& deadline,
                                          const ManifestReader& reader);

// The candidate belongs to `requirement`; its kind is not looked at.
Result<void> validate_candidate(const RuntimeCandidate& candidate,
                                const AppRuntimeRequirement& requirement);

// Replaces the manifest file at the root of a runtime tree with `bytes`, durably.
Result<void> write_manifest(const std::filesystem::path& root, std::string_view bytes);

// Free bytes staging `manifest` needs: both archive sizes, a tenth more, and 256 MiB of room.
std::uint64_t staging_bytes_needed(const contracts::RuntimeBundleManifest& manifest);

Result<RuntimeCandidate> stage_verified(
    const store::RuntimeStore& store, const AppRuntimeRequirement& requirement,
    const VerifiedManifest& manifest, const std::filesystem::path& archive_file,
    std::stop_token cancelled, const Deadline& deadline,
    const FreeSpace& free_space = archive::available_disk_bytes);

Result<RuntimeCandidate> stage_verified_with_progress(
    const store::RuntimeStore& store, const AppRuntimeRequirement& requirement,
    const VerifiedManifest& manifest, const std::filesystem::path& archive_file,
    const StageOptions& options, const StageProgress& progress,
    const FreeSpace& free_space = archive::available_disk_bytes);

// Stages the runtime of an update from a downloaded manifest and archive, under the install lock.
Result<RuntimeCandidate> stage_candidate(
    const std::filesystem::path& app_data_directory, const AppRuntimeRequirement& requirement,
    const std::filesystem::path& manifest_path, const std::filesystem::path& archive_path,
    std::stop_token cancelled, const Deadline& deadline,
    const FreeSpace& free_space = archive::available_disk_bytes);

// Nothing when the tree no longer matches its manifest.
Result<std::optional<InstalledCandidate>> inspect_payload(const std::filesystem::path& root,
                                                          const AppRuntimeRequirement& requirement,
                                                          std::stop_token cancelled,
                                                          const Deadline& deadline);

// The required version's directory in the store, when present and intact; under the install lock.
Result<std::optional<InstalledCandidate>> inspect_installed(
    const std::filesystem::path& app_data_directory, const AppRuntimeRequirement& requirement,
    std::stop_token cancelled, const Deadline& deadline);

namespace detail {
// The lock wait driven by the deadline's own clock.
Result<store::RuntimeInstallLock> update_lock(const store::RuntimeStore& store,
                                              std::stop_token cancelled, const Deadline& deadline);
Result<void> check_stop(std::stop_token cancelled, const Deadline& deadline);
}  // namespace detail

}  // namespace caldermoss::runtime::candidates
