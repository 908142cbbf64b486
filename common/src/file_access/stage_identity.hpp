#pragma once

// How a prepared directory (a stage) is recognised again, possibly after a restart: by device and
// inode, or by volume and inode where the volume has a UUID. No sizes or times, so it survives
// changes of the stage's contents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::file_access {

struct StageIdentity {
  std::string deviceId;
  std::string fileId;
  std::optional<std::string> volumeUuid;

  bool operator==(const StageIdentity&) const = default;

  static StageIdentity from(std::uint64_t device, std::uint64_t inode);
  static StageIdentity capture(const SourceDirectory& directory);

  bool matches(std::uint64_t device, std::uint64_t inode) const;
  bool matches_directory(const SourceDirectory& directory) const;
  bool valid() const;

  static std::expected<StageIdentity, json::ReadError> read(std::string_view text);
  static std::expected<StageIdentity, json::ReadError> from_json(const json::Value& value,
                                                                 std::string_view path = {});
  std::expected<std::string, json::WriteError> write() const;
  json::Value to_json() const;
};

// The volume UUID of the file system holding `fd`. Linux offers no volume UUID through a
// handle, so this is always none here and stages match by device and inode.
std::optional<std::string> file_volume_uuid(int fd);

}  // namespace caldermoss::file_access
