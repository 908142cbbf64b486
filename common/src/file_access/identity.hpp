#pragma once

// The fingerprint by which an object on disk is recognised again.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "file_access/faults.hpp"
#include "json/strict_json.hpp"

struct stat;

namespace caldermoss::file_access {

struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::uint32_t mode = 0;
  Timestamp modified;
  Timestamp changed;
  std::optional<std::array<std::uint8_t, 16>> windows_file_id;

  bool operator==(const FileIdentity&) const = default;

  bool is_directory() const;
  bool is_regular() const;
  bool is_link() const;

  // The object at `path`; a final link is described as the link itself.
  static std::expected<FileIdentity, Fault> at(const std::filesystem::path& path);
  // The open object behind `fd`.
  static std::expected<FileIdentity, Fault> of(int fd);
  // Exactly what one examination reported, so that no second call can disagree with it.
  static FileIdentity from_stat(const struct stat& st);
};

// The same directory as `held`: device, inode, mode and platform identifier. Sizes and times are
// left out, since they change whenever anyone makes or removes an entry in it; a directory that
// others write in (a destination, a workspace, a shared root) is recognised this way.
bool same_directory(const FileIdentity& held, const FileIdentity& now);

// Compact JSON: {"device":..,"inode":..,"bytes":..,"mode":..,"modified":[s,ns],"changed":[s,ns]}
// with "windows_file_id" only when present.
std::string write_file_identity(const FileIdentity& identity);
// Refuses unknown, repeated and missing members and numbers out of range; the error names the
// offending member.
std::expected<FileIdentity, json::ReadError> read_file_identity(std::string_view text);

// The same forms on an already parsed value, for records that embed an identity.
void to_json(nlohmann::ordered_json& out, const FileIdentity& identity);
std::expected<FileIdentity, json::ReadError> file_identity_from_json(
    const nlohmann::ordered_json& value, std::string_view path = {});

}  // namespace caldermoss::file_access
