#pragma once

// What a runtime version directory is on disk, independent of its name: a directory moved into a
// repair slot keeps its identity, one deleted and made again under the same name gets a new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::repair_journal {

using error::RuntimeSetupError;

struct CreationTime {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
  friend bool operator==(const CreationTime&, const CreationTime&) = default;
};

struct DirectoryIdentity {
  // Volume form (bit 62 set, bit 63 clear: derived from the volume's UUID) or device form (the
  // device number as the system reports it).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<CreationTime> created;  // none where the file system keeps no birth time

  bool volume_form() const;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;

  // Recomputes the path's identity in this identity's own form and compares.
  std::expected<bool, RuntimeSetupError> matches_directory(const std::filesystem::path& path) const;
};

// The identity of an existing directory, read from the opened directory (never through a link).
// RUNTIME_PATH_INVALID for a non-directory or a link, RUNTIME_IO_FAILED when it cannot be read.
std::expected<DirectoryIdentity, RuntimeSetupError> mac_identity(const std::filesystem::path& path,
                                                                 bool device_form = false);

// None when nothing is at the path; otherwise as mac_identity in the volume form.
std::expected<std::optional<DirectoryIdentity>, RuntimeSetupError> identity_if_present(
    const std::filesystem::path& path);

// Creates the one directory when missing; a non-directory there is RUNTIME_PATH_INVALID.
std::expected<void, RuntimeSetupError> ensure_directory(const std::filesystem::path& path);

// {"device":..,"inode":..,"created":null|{"secs_since_epoch":..,"nanos_since_epoch":..}}
json::Value identity_json(const DirectoryIdentity& identity);
// The compact text of identity_json: the canonical bytes that name a use receipt.
std::string compact_identity(const DirectoryIdentity& identity);
// Accepts the object form (unknown members refused, a missing "created" reads as none) or an
// array of the three values in order; none for anything else (each caller names its own code).
std::optional<DirectoryIdentity> identity_from_json(const json::Value& value);

}  // namespace caldermoss::runtime::repair_journal
