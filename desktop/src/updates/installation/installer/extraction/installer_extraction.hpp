#pragma once

// How much space an installer archive needs once unpacked, measured without unpacking it: the
// archive is a gzip-compressed tar of one application bundle, read from memory, whose declared
// file sizes are summed while the file data is read and dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>

#include "async_runtime/clock.hpp"
#include "runtime/update/error/error.hpp"

namespace caldermoss::updates::installer_extraction {

using error::UpdateError;

inline constexpr std::chrono::seconds kMeasureLimit{1800};
inline constexpr std::uint64_t kMaxEntries = 1'000'000;
inline constexpr std::size_t kMaxTrailingBytes = 1'048'576;

// The total declared size of the bundle's regular files. Anything that is not one bundle folder
// named "<name>.app" of directories, files and links that stay inside it is
// UPDATE_ARTIFACT_INVALID; a total above `budget` is UPDATE_DISK_INSUFFICIENT.
std::expected<std::uint64_t, UpdateError> expanded_bytes(
    std::span<const std::byte> archive, std::stop_token cancelled, std::uint64_t budget,
    const async_runtime::Clock& clock = async_runtime::steady_clock());

}  // namespace caldermoss::updates::installer_extraction
