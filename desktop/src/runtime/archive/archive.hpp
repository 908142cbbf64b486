#pragma once

// Unpacking a runtime bundle's archive into a staging directory so that it holds exactly what the
// verified manifest lists. Every entry is created through directory handles below the
// destination and no link is ever followed on the way, so neither a hostile archive nor links it
// created earlier can make a write land outside. While the archive is read its bytes are hashed
// and counted; a damaged or swapped archive is refused after the last entry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async_runtime/clock.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"
#include "runtime/manifest/paths/paths.hpp"

namespace caldermoss::runtime::archive {

using error::RuntimeSetupError;
template <class T>
using Result = std::expected<T, RuntimeSetupError>;

// The stop token and optional deadline of one piece of runtime work.
struct StopSignal {
  std::stop_token cancelled;
  std::optional<async_runtime::Deadline> deadline;

  bool is_cancelled() const { return cancelled.stop_requested(); }
  bool is_expired() const { return deadline && deadline->expired(); }
  // The cancellation code first, then the deadline code.
  Result<void> check() const;
};

// The path comparisons of runtime trees, shared with the manifest rules.
using manifest::paths::is_confined_relative;
using manifest::paths::path_components;
using manifest::paths::path_key;
using manifest::paths::path_within;
using manifest::paths::same_path;

// Every listed file by its path key.
using Inventory = std::unordered_map<std::string, contracts::RuntimeFile>;
// RUNTIME_MANIFEST_INVALID when a path is listed twice.
Result<Inventory> runtime_inventory(const std::vector<contracts::RuntimeComponent>& components);

bool is_regular(const contracts::RuntimeFile& record);
bool is_symlink(const contracts::RuntimeFile& record);
// Both regular with the same digest, size and executable state.
bool regular_files_match(const contracts::RuntimeFile& a, const contracts::RuntimeFile& b);

// Whether what lies at `relative` below `root` already equals `record` (content too when
// `check_digest`). Nothing is followed: a link in a parent makes it a mismatch.
Result<bool> installed_entry_matches(const std::filesystem::path& root, std::string_view relative,
                                     const contracts::RuntimeFile& record, bool check_digest);

// Extraction without progress reports; file contents of a resumed tree are always re-hashed.
Result<void> extract_runtime_archive_until(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination,
                                           const contracts::RuntimeBundleManifest& manifest,
                                           std::stop_token cancelled,
                                           std::optional<async_runtime::Deadline> deadline);

// Extraction reporting 0.05 + 0.85 * done / total to `progress`, every 128 files and at the last.
// `check_digest` clear trusts files already present by size and mode alone; the archive's own
// digest is checked either way.
Result<void> extract_runtime_archive_until(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination,
                                           const contracts::RuntimeBundleManifest& manifest,
                                           std::stop_token cancelled,
                                           std::optional<async_runtime::Deadline> deadline,
                                           bool check_digest,
                                           const std::function<void(double)>& progress);

// Bytes an unprivileged user may still write on the file system holding `path`.
Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace caldermoss::runtime::archive
