/*
 * Proves that an executable and a data directory belong to one qualification root, and writes the
 * file that reports a completed shutdown. `checked_mac_installation` takes the root from the
 * executable's path, rebuilds the data directory that root must have, and accepts only that one.
 * The acknowledgement's name carries the process id, so it has to be written by the process that
 * is quitting.
 */
#include "maintenance/qualification/qualification.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"

namespace caldermoss::maintenance::qualification {
namespace {

std::unexpected<std::string> unexpected_entry() {
  return std::unexpected(std::string(texts::kUnexpectedEntry));
}

// The parent of `path`, or none at the top.
std::optional<std::filesystem::path> up(const std::filesystem::path& path) {
  // The parent of `/` is `/` again, so without this test a path that is too short would seem to
  // have more levels.
  if (!path.has_relative_path())
    return std::nullopt;
  return path.parent_path();
}

bool valid_root_name(std::string_view name) {
  // The prefix has 27 characters, so a length of 33 leaves six: a suffix of `a1B2c3` passes,
  // `a1B2c_` does not.
  if (name.size() != kRootNameLength || !name.starts_with(kRootPrefix))
    return false;
  return std::ranges::all_of(name.substr(kRootPrefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

bool enabled() {
  return std::getenv(kEnvironmentVariable) != nullptr;
}

std::expected<std::filesystem::path, std::string> checked_mac_installation(
    const std::filesystem::path& executable, std::string_view bundle_identifier,
    const std::filesystem::path& data_dir) {
  // executable -> bin -> the installation -> Applications -> the root
  std::optional<std::filesystem::path> level = executable.lexically_normal();
  for (int i = 0; i < 3 && level; ++i)
    level = up(*level);
  if (!level || level->filename() != kApplicationsFolder)
    return unexpected_entry();
  const std::filesystem::path applications = *level;
  const auto root = up(applications);
  if (!root || !valid_root_name(root->filename().string()))
    return unexpected_entry();

  // The identifier becomes one path component below. A `/` in it would add levels or, in front,
  // replace the whole path, and `..` would climb out of `share`.
  if (bundle_identifier.empty() || bundle_identifier == "." || bundle_identifier == ".." ||
      bundle_identifier.find('/') != std::string_view::npos)
    return unexpected_entry();
  std::filesystem::path home = *root;
  for (std::string_view part :
       {kHomeFolder, std::string_view(".local"), std::string_view("share"), bundle_identifier}) {
    home /= part;
    // A missing folder is fine (the copy creates its data directory); anything there must be a
    // real directory.
    CALDERMOSS_CHECK(files::directory(home));
  }
  // `data_dir` is compared as given, without normalising, so a spelling with `..` in it is refused
  // even if it leads to the same place.
  if (home != data_dir)
    return unexpected_entry();
  return applications;
}

std::filesystem::path acknowledgement_path(const std::filesystem::path& data_dir) {
  return data_dir / (std::string(kAcknowledgementPrefix) + std::to_string(::getpid()));
}

std::expected<void, std::string> acknowledge_in(
    const std::optional<std::filesystem::path>& data_dir, bool completed) {
  // Tested before the directory, so an incomplete shutdown gives the saving text even when the
  // data directory is unknown too.
  if (!completed || !enabled())
    return std::unexpected(std::string(texts::kSaving));
  if (!data_dir)
    return std::unexpected(std::string(texts::kCleanup));
  const auto written = secret_vault::filesystem::write_private_new(
      acknowledgement_path(*data_dir), std::as_bytes(std::span(kAcknowledgementContent)));
  if (!written)
    return std::unexpected(std::string(texts::kCleanup));
  return {};
}

}  // namespace caldermoss::maintenance::qualification
