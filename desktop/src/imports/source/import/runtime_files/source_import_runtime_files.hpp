#pragma once

// One file or directory of the managed runtime, pinned by where it resolves to inside the
// runtime root, its identity and, for files, the SHA-256 of its content. A pinned object is
// captured again before it is relied upon and must come out equal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_access/identity.hpp"
#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_import_runtime_files {

using file_access::FileIdentity;
using source_fault::SourceFault;

enum class RuntimeFileKind { executable, certificate };

inline constexpr std::uint64_t kMaxExecutableBytes = 268435456;  // 256 MiB
inline constexpr std::uint64_t kMaxCertificateBytes = 8388608;   // 8 MiB
inline constexpr std::size_t kVerifiedFilesCapacity = 128;

struct RuntimeDirectory {
  std::filesystem::path requested;
  std::filesystem::path resolved;
  FileIdentity identity;

  // The directory at `path`, which must lie inside `root` once every link is resolved.
  static std::expected<RuntimeDirectory, SourceFault> capture(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

  friend bool operator==(const RuntimeDirectory& a, const RuntimeDirectory& b);
};

struct RuntimeFile {
  std::filesystem::path requested;
  std::filesystem::path resolved;
  FileIdentity identity;
  std::string digest;  // SHA-256, 64 lower-case hexadecimal digits
  RuntimeFileKind kind = RuntimeFileKind::executable;

  static std::expected<RuntimeFile, SourceFault> capture(const std::filesystem::path& root,
                                                         const std::filesystem::path& path,
                                                         RuntimeFileKind kind);
  // Captured again from its requested path, it must equal `file`.
  static std::expected<void, SourceFault> verify(const RuntimeFile& file,
                                                 const std::filesystem::path& root);

  friend bool operator==(const RuntimeFile& a, const RuntimeFile& b);
};

// The canonical form of `path`, which must name a place under `root` both as written (absolute,
// no "." or "..") and once resolved.
std::expected<std::filesystem::path, SourceFault> confined(const std::filesystem::path& root,
                                                           const std::filesystem::path& path);

// At least one PEM certificate block: a begin marker and, later and not directly after it, the
// end marker.
bool has_certificate(std::string_view content);

std::string_view to_string(RuntimeFileKind kind);

json::Value to_json(const RuntimeDirectory& directory);
json::Value to_json(const RuntimeFile& file);
// Every member required; unknown or repeated members and unknown kinds are refused.
std::expected<RuntimeDirectory, json::ReadError> runtime_directory_from_json(
    const json::Value& value, std::string_view path = {});
std::expected<RuntimeFile, json::ReadError> runtime_file_from_json(const json::Value& value,
                                                                   std::string_view path = {});

namespace detail {
// Whether the process-wide digest cache holds an entry for this resolved path.
bool digest_cached(const std::filesystem::path& resolved);
}  // namespace detail

}  // namespace caldermoss::imports::source_import_runtime_files
