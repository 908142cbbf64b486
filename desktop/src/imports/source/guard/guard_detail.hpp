#pragma once

// Small file-system steps shared by the guard directory, launch claims and recovery.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_access/directory.hpp"
#include "file_access/private_records.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "imports/source/guard/guard_records.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::source_guard::detail {

using source_fs::SourceFault;

// A fresh reference for a settlement or decision.
std::expected<std::string, SourceFault> fresh_ref();

DirectoryPair pair_of(const file_access::private_records::DirectoryIdentity& id);

// The names in a directory, in the order the system lists them.
std::expected<std::vector<std::string>, SourceFault> list(const std::filesystem::path& dir);

// Limits for removing a tree that a guarded process may have filled.
std::expected<source_fs::InspectionControl, SourceFault> removal_control();

// Removes the directory `name` of `parent` and everything in it, through handles and never
// entering a link; fails when the name stopped naming the directory that was emptied.
std::expected<void, SourceFault> remove_tree(const std::filesystem::path& parent,
                                             const std::string& name);

// Creators hold the guard root shared while a new guard is incomplete; a sweep touches an
// incomplete guard only while it holds the root exclusively. The kernel drops the lock of a
// creator that died and none outlives a boot, so an incomplete guard that the sweep can lock
// for itself is one nobody is still writing.
class RootLock {
 public:
  // Waits (bounded) for a sweep that holds the root to let go.
  static std::expected<RootLock, SourceFault> shared(const std::filesystem::path& root);
  // Absent while any creator is at work under the root.
  static std::expected<std::optional<RootLock>, SourceFault> exclusive_if_free(
      const std::filesystem::path& root);

 private:
  explicit RootLock(unique_fd::UniqueFd fd) : fd_(std::move(fd)) {}
  unique_fd::UniqueFd fd_;
};

}  // namespace caldermoss::imports::source_guard::detail
