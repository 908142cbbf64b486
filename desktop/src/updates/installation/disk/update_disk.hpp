#pragma once

// Disk space for installing an update: the new installation is unpacked beside the current one
// before they are swapped, so the file system that holds the installation needs room for a
// second copy of it, the unpacked archive and a margin.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

#include "async_runtime/clock.hpp"
#include "runtime/update/error/error.hpp"

namespace caldermoss::updates::update_disk {

using error::UpdateError;

inline constexpr std::uint64_t kSafetyMargin = 268'435'456;
inline constexpr std::chrono::seconds kMeasureLimit{1800};
inline constexpr std::uint64_t kMaxEntries = 1'000'000;

// Bytes an unprivileged process may still write on the file system of `directory`.
using SpaceProbe = std::function<std::expected<std::uint64_t, UpdateError>(
    const std::filesystem::path& directory)>;
std::expected<std::uint64_t, UpdateError> free_space(const std::filesystem::path& directory);

struct Installation {
  std::filesystem::path root;  // holds bin/app and share/caldermoss
  SpaceProbe probe = free_space;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

// The space left where a new installation would be unpacked: the directory holding the root.
std::expected<std::uint64_t, UpdateError> available_install_space(const Installation& at);

// The sizes of the regular files under `root`, links not followed and not counted.
std::expected<std::uint64_t, UpdateError> installed_bytes(const std::filesystem::path& root,
                                                          std::stop_token cancelled,
                                                          const async_runtime::Clock& clock);

// The bytes installing `archive` needs: the current installation, the margin and the archive's
// unpacked size, all within what is available; else UPDATE_DISK_INSUFFICIENT.
std::expected<std::uint64_t, UpdateError> reserve_installation(const Installation& at,
                                                               std::span<const std::byte> archive,
                                                               std::stop_token cancelled);

}  // namespace caldermoss::updates::update_disk
