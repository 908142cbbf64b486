#pragma once

// Whether a runtime tree on disk is exactly what its manifest describes, and the small path
// guards used before a path inside a runtime tree is trusted. Nothing here writes; links are
// never followed while a tree is examined.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "runtime/archive/archive.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::integrity {

using archive::Result;
using error::RuntimeSetupError;

// The manifest kept at the root of an installed tree.
inline constexpr std::string_view kManifestFileName = ".caldermoss-runtime-manifest.json";

// Success, or RUNTIME_ACTIVE_INTEGRITY_FAILED when something listed is absent or differs.
Result<void> verify_installed(const std::filesystem::path& root,
                              const contracts::RuntimeBundleManifest& manifest,
                              std::stop_token cancelled, const async_runtime::Deadline& deadline);

// True when everything listed is present and equal; an error when the tree cannot be trusted
// (an error always wins over a difference).
Result<bool> matches_payload(const std::filesystem::path& root,
                             const contracts::RuntimeBundleManifest& manifest,
                             std::stop_token cancelled, const async_runtime::Deadline& deadline);

// For an interrupted extraction: missing files are fine, misplaced links and strays are not.
Result<void> validate_partial_paths(const std::filesystem::path& root,
                                    const contracts::RuntimeBundleManifest& manifest,
                                    std::stop_token cancelled,
                                    const async_runtime::Deadline& deadline);

// RUNTIME_PAYLOAD_ENTRY_UNEXPECTED for anything on disk that is not listed, not the manifest
// file at the root, not a directory and not a regular file beneath a cache root.
Result<void> verify_unexpected_entries(const std::filesystem::path& root,
                                       const std::vector<std::string>& cache_roots,
                                       const archive::Inventory& inventory,
                                       std::stop_token cancelled,
                                       const async_runtime::Deadline& deadline);

// SHA-256 of a regular file (the last component not followed) as lower-case hex.
Result<std::string> hash_checked(const std::filesystem::path& path, std::stop_token cancelled,
                                 const async_runtime::Deadline& deadline);

// `root` joined with `relative` when every ancestor below the root is a real directory; nothing
// when one does not exist yet. The last component is not examined.
Result<std::optional<std::filesystem::path>> optional_entry(const std::filesystem::path& root,
                                                            std::string_view relative);
// As optional_entry, with a missing ancestor an I/O failure.
Result<std::filesystem::path> confined_entry(const std::filesystem::path& root,
                                             std::string_view relative);
// Success when `path` is a directory itself, not a link to one.
Result<void> real_directory(const std::filesystem::path& path);

}  // namespace caldermoss::runtime::integrity
