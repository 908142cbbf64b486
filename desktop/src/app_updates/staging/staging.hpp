#pragma once

// Checks of the files in a stage. Files are streamed in 64 KiB chunks through an incremental
// SHA-256; a long check stops when its operation is cancelled or after half an hour.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app_updates/error/error.hpp"
#include "async_runtime/clock.hpp"

namespace caldermoss::app_updates::staging {

using error::UpdateError;

inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::chrono::seconds kFileCheckLimit{1800};

// Reads `fd` from where it stands to its end and compares its size and SHA-256 (lower-case
// hexadecimal) with the expected ones; the size is compared before anything is read. Returns the
// number of bytes read.
std::expected<std::uint64_t, UpdateError> verify_content(
    int fd, std::uint64_t expected_size, std::string_view expected_sha256,
    const std::atomic<bool>& cancelled,
    const async_runtime::Clock& clock = async_runtime::steady_clock());

}  // namespace caldermoss::app_updates::staging
