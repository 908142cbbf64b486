#pragma once

// Pinning one file below one root so that later reads can prove it is still that file.
//
// A file is confined once, when playback is granted: its path and root are resolved, and the
// identity of what the path named then (device, inode, times, size) is kept. Every later open
// walks the root's directory handles without following a link, refuses anything but a regular
// file (a FIFO put in its place cannot block the reader) and compares the identity again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::media_playback::confinement {

inline constexpr std::string_view kConfinementChanged = "confinement changed";
inline constexpr std::string_view kChangedWhileReading = "file changed while reading";

struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanos = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ConfinedFile {
  std::filesystem::path root;  // canonical
  std::filesystem::path path;  // canonical, strictly below root
  FileIdentity identity;
  bool operator==(const ConfinedFile&) const = default;
};

// An I/O failure: the system's code and, for our own refusals, our text (permission denied).
struct IoError {
  std::error_code code;
  std::string message;
};

// `candidate` as a regular file of exactly `expected_size` bytes that resolves strictly inside
// `root` and is not itself a link; none otherwise (the reason is not kept).
std::optional<ConfinedFile> confine_regular_file(const std::filesystem::path& root,
                                                 const std::filesystem::path& candidate,
                                                 std::uint64_t expected_size);

// Opens the confined file read-only, component by component from its root, and checks that it
// is still the confined file at its confined place.
std::expected<unique_fd::UniqueFd, IoError> open_verified(const ConfinedFile& file);

// After reading: the open file still has the confined identity.
std::expected<void, IoError> verify_unchanged(const ConfinedFile& file, int fd);

// Component-wise: `path` lies below `root` or is equal to it.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace caldermoss::media_playback::confinement
