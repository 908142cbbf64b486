#pragma once

// The environment files of a copied local source, noted when the copy succeeds so that the
// environment step can read the originals later. They are always read from the folder the user
// reviewed, never from the copy, and only while that folder is provably the one reviewed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"

namespace caldermoss::imports::source_copy_environment {

// One more than the environment step reads, so that too many can be told from just enough.
inline constexpr std::size_t kMaxCaptured = 17;

struct CapturedEnvironmentSources {
  std::string native_generation;
  std::filesystem::path root;
  std::vector<std::string> files;  // relative, in review order
  file_access::FileIdentity root_identity;
  std::uint64_t source_revision = 0;

  friend bool operator==(const CapturedEnvironmentSources&,
                         const CapturedEnvironmentSources&) = default;
};

// The environment files of a review's entries below its held root.
CapturedEnvironmentSources capture(const file_access::SourceDirectory& root,
                                   std::span<const source_inventory::NativeEntry> entries,
                                   std::uint64_t source_revision, std::string native_generation);

struct EnvironmentSourceFiles {
  std::filesystem::path root;
  // Each file's absolute path with the handle of the directory that holds it, by path.
  std::vector<std::pair<std::filesystem::path, file_access::SourceDirectory>> files;
};

// The captured files reopened from their root, one directory at a time and without following a
// link; nothing when the root or any directory on the way is no longer what was captured.
std::optional<EnvironmentSourceFiles> open_files(const CapturedEnvironmentSources& captured);

}  // namespace caldermoss::imports::source_copy_environment
