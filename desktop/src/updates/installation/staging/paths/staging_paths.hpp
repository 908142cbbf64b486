#pragma once

// The stage of an update transaction: a private directory "app-updates/staging/<id>" in the data
// directory that holds the release's files while they are downloaded and checked. A stage is
// reached through the directory handle opened once, never by resolving its path again, and every
// step first proves that the handle is still the private directory at its canonical path. What is
// not as expected is reported, never repaired.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/update/error/error.hpp"
#include "unique_fd/unique_fd.hpp"
#include "updates/catalog/catalog.hpp"

namespace caldermoss::updates::staging_paths {

using catalog::ArtifactKind;
using error::UpdateError;
using unique_fd::UniqueFd;

inline constexpr std::string_view kStoreDirectory = "app-updates";
inline constexpr std::string_view kStagingDirectory = "staging";
inline constexpr std::string_view kCatalogName = "catalog.json";
inline constexpr std::string_view kCatalogPartialName = "catalog.json.part";
inline constexpr std::string_view kPartialSuffix = ".part";

// "updater.bin", "runtime.manifest.json", "runtime.tar.gz".
std::string_view file_name(ArtifactKind kind);
// The name the file has while it is written: its file name and ".part".
std::string_view partial_name(ArtifactKind kind);

// A transaction id, which is also a stage's name: 64 characters of 0-9 and a-f.
bool valid_transaction_id(std::string_view id);

class OwnedStage {
 public:
  // Opens the stage of transaction `id`. With `create`, missing levels ("app-updates", "staging",
  // the stage) are made private and their parents synced; without it a missing level is
  // UPDATE_STAGE_INVALID, as is a data directory others may write to.
  static std::expected<OwnedStage, UpdateError> directory(
      const std::filesystem::path& app_data_directory, std::string_view id, bool create);

  OwnedStage(OwnedStage&&) noexcept = default;
  OwnedStage& operator=(OwnedStage&&) noexcept = default;
  OwnedStage(const OwnedStage&) = delete;
  OwnedStage& operator=(const OwnedStage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return directory_.get(); }

  // The path is still a private directory, the one the handle holds, at its canonical path.
  std::expected<void, UpdateError> validate() const;

  // A private, singly linked regular file of the stage, opened without following a link: for
  // reading, or with `create` as a new write-only file (an existing name fails).
  std::expected<UniqueFd, UpdateError> open_file(std::string_view name, bool create) const;
  // Like open_file for reading, but none when the name does not exist.
  std::expected<std::optional<UniqueFd>, UpdateError> open_optional(std::string_view name) const;
  // The name still denotes exactly the open file `fd`.
  std::expected<void, UpdateError> check_name(std::string_view name, int fd) const;

  // Where the artefact's file is (or will be) in the stage.
  std::expected<std::filesystem::path, UpdateError> artifact_path(ArtifactKind kind) const;

  // A new empty partial file. One left behind by an interrupted write makes this fail until it
  // is removed.
  std::expected<UniqueFd, UpdateError> create_partial(ArtifactKind kind) const;
  // Gives the finished partial file its final name, never over an existing one.
  std::expected<void, UpdateError> promote(ArtifactKind kind, int partial) const;
  std::expected<void, UpdateError> unlink(std::string_view name) const;
  std::expected<void, UpdateError> remove_partial(ArtifactKind kind, int partial) const;
  std::expected<void, UpdateError> remove_catalog(int catalog) const;
  std::expected<void, UpdateError> remove_catalog_partial() const;
  // The names in the stage directory.
  std::expected<std::vector<std::string>, UpdateError> entries() const;
  // Removes the stage directory itself, but only when nothing is left in it.
  std::expected<void, UpdateError> remove_if_empty() const;
  // The runtime manifest and archive of the stage, after opening both.
  std::expected<std::pair<std::filesystem::path, std::filesystem::path>, UpdateError>
  retained_runtime_artifacts() const;

 private:
  OwnedStage(std::filesystem::path path, UniqueFd directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  std::filesystem::path path_;
  UniqueFd directory_;
};

}  // namespace caldermoss::updates::staging_paths
