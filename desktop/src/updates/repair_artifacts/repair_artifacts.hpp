#pragma once

// Runtime repair pairs (a runtime manifest and the archive it describes) already on disk: in an
// earlier stage or among the application's packaged files. A pair that is missing or does not
// match is an answer, not an error, so that the caller can download it instead.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "unique_fd/unique_fd.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"

namespace caldermoss::updates::repair_artifacts {

using catalog::VerifiedRelease;
using error::UpdateError;
using runtime::requirements::RequiredRuntime;
using staging_paths::OwnedStage;
using unique_fd::UniqueFd;

inline constexpr std::uint64_t kMaxManifestBytes = 67'108'864;

// The stage of `id` when it exists; a stage that exists but fails its checks is an error.
std::expected<std::optional<OwnedStage>, UpdateError> existing_stage(
    const std::filesystem::path& app_data_directory, std::string_view id);

// Both files are in the stage, and with `verify` both are the runtime's.
std::expected<bool, UpdateError> has_pair(const OwnedStage& stage, const RequiredRuntime& runtime,
                                          std::stop_token cancelled, bool verify);

// Both files are in the stage and are the release's.
std::expected<bool, UpdateError> verified_pair(const OwnedStage& stage,
                                               const VerifiedRelease& release,
                                               std::stop_token cancelled);

// The first of the stages that holds the runtime's pair. Only the last remaining candidate is
// taken without checking its contents, unless `verify` asks for that too.
std::expected<std::optional<OwnedStage>, UpdateError> available_stage(
    const std::filesystem::path& app_data_directory,
    const std::array<std::optional<std::string_view>, 3>& ids, const RequiredRuntime& runtime,
    std::stop_token cancelled, bool verify);

class RepairFiles {
 public:
  // A pair from the first of the two stages that holds one, else from the packaged runtime
  // directory (its manifest and `archive_name`), else none.
  static std::expected<std::optional<RepairFiles>, UpdateError> find(
      const std::filesystem::path& app_data_directory,
      const std::array<std::optional<std::string_view>, 2>& ids,
      const std::filesystem::path& embedded_directory, std::string_view archive_name,
      const RequiredRuntime& runtime, std::stop_token cancelled);

  // Copies the pair into `stage`, checked against the release while copied; false when it is not
  // the release's pair, and then nothing of it stays in the stage.
  static std::expected<bool, UpdateError> retain(RepairFiles files, const OwnedStage& stage,
                                                 const VerifiedRelease& release,
                                                 std::stop_token cancelled);

  int manifest() const { return manifest_.get(); }
  int archive() const { return archive_.get(); }

 private:
  RepairFiles(UniqueFd manifest, UniqueFd archive)
      : manifest_(std::move(manifest)), archive_(std::move(archive)) {}
  UniqueFd manifest_;
  UniqueFd archive_;
};

}  // namespace caldermoss::updates::repair_artifacts
