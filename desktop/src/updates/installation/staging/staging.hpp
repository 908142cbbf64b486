#pragma once

// The files of a release in its stage: checking their content against the release, removing
// them once checked, copying repair files in and emptying a stage. Files are streamed in 64 KiB
// chunks through an incremental SHA-256; a long check stops when its operation is cancelled or
// after half an hour.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "runtime/update/error/error.hpp"
#include "shared/outside_http/outside_http.hpp"
#include "unique_fd/unique_fd.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"

namespace caldermoss::updates::staging {

using catalog::ArtifactKind;
using catalog::VerifiedRelease;
using error::UpdateError;
using staging_paths::OwnedStage;

inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::chrono::seconds kFileCheckLimit{1800};

// Reads `fd` from where it stands to its end and compares its size and SHA-256 (lower-case
// hexadecimal) with the expected ones; the size is compared before anything is read. Returns the
// number of bytes read.
std::expected<std::uint64_t, UpdateError> verify_content(
    int fd, std::uint64_t expected_size, std::string_view expected_sha256,
    std::stop_token cancelled, const async_runtime::Clock& clock = async_runtime::steady_clock());

// verify_content against the release's artefact of `kind`.
std::expected<std::uint64_t, UpdateError> verify_file(const VerifiedRelease& release,
                                                      ArtifactKind kind, std::stop_token cancelled,
                                                      int fd);

// Removes the artefact's file, but only while it still is the release's: a file that no longer
// matches stays where it is.
std::expected<void, UpdateError> remove_verified(const OwnedStage& stage,
                                                 const VerifiedRelease& release, ArtifactKind kind,
                                                 std::stop_token cancelled);

// Copies `source` into the stage as the artefact of `kind`, checked against the release while it
// is copied. A copy that fails leaves no partial file behind.
std::expected<void, UpdateError> copy_repair_file(
    const OwnedStage& stage, const VerifiedRelease& release, ArtifactKind kind,
    std::stop_token cancelled, unique_fd::UniqueFd source,
    const async_runtime::Clock& clock = async_runtime::steady_clock());

// A name a stage may hold: a release file, the catalog, or one of them while it is written.
bool stage_file_name(std::string_view name);

// Empties the stage of the release's files and removes it. Anything the stage should not hold
// stops it before a file is removed. With `keep_unverified_runtime`, runtime files that no
// longer match the release stay (with the catalog and the directory) for a later repair.
std::expected<void, UpdateError> cleanup(const OwnedStage& stage, const VerifiedRelease& release,
                                         std::stop_token cancelled, bool keep_unverified_runtime);

inline constexpr std::chrono::seconds kTransferConnectLimit{15};
inline constexpr std::chrono::seconds kTransferIdleLimit{120};
// A last bound for libcurl itself; the idle and whole limits end a transfer long before.
inline constexpr std::chrono::hours kTransferOuterLimit{24 * 7};

// Where a transfer's progress goes: bytes done so far across the whole download (this file's
// bytes added to `offset`) out of `total`.
struct ProgressSink {
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::function<void(std::uint64_t done, std::uint64_t total)> report;
};

struct TransferOptions {
  outside_http::Settings http;  // the update host's trust settings
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  std::chrono::milliseconds idle_limit = kTransferIdleLimit;
  std::chrono::milliseconds connect_limit = kTransferConnectLimit;
  // The whole transfer, however steadily bytes arrive.
  std::optional<std::chrono::milliseconds> whole_limit = std::nullopt;
};

// Downloads `url` into the open file `fd`, hashing while it writes and never holding more than
// one received piece. Status other than 200, a declared length other than `expected_size`, a
// content encoding, more bytes than expected, or a size or digest that differs at the end:
// UPDATE_ARTIFACT_INVALID. No byte for the idle limit: UPDATE_DEADLINE_EXCEEDED. A transport
// failure: UPDATE_TRANSFER_FAILED; a write or the final sync: UPDATE_STORAGE_FAILED. The file is
// synced before success is answered.
std::expected<std::uint64_t, UpdateError> transfer(
    std::string_view url, int fd, std::uint64_t expected_size, std::string_view expected_sha256,
    std::stop_token cancelled, const ProgressSink& progress, const TransferOptions& options);

}  // namespace caldermoss::updates::staging
