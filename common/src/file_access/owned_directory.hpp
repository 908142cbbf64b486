#pragma once

// Writes into directories the application owns, always relative to a held handle: nothing is
// replaced, links are never followed and every change is flushed with its directory.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file_access/directory.hpp"
#include "file_access/faults.hpp"
#include "file_access/identity.hpp"

namespace caldermoss::file_access::owned_directory {

enum class RenameOutcome { Moved, Exists, CrossDevice };

// The same object: device, inode, directory-ness and windows_file_id; sizes, times and
// permissions are ignored, so a directory whose contents changed is still the same.
bool same_inode(const FileIdentity& a, const FileIdentity& b);

// The parent of the last name of `relative` below `root`, creating missing directories (0700)
// on the way, and that last name.
std::expected<std::pair<SourceDirectory, std::string>, Fault> parent_for(
    const SourceDirectory& root, std::string_view relative);

// A new empty file open for writing, mode 0600 (0700 when executable). The directory is not
// flushed.
std::expected<UniqueFd, Fault> create_file(const SourceDirectory& dir, std::string_view name,
                                           bool executable);
std::expected<void, Fault> write_new(const SourceDirectory& dir, std::string_view name,
                                     std::string_view bytes);
std::expected<SourceDirectory, Fault> create_directory(const SourceDirectory& parent,
                                                       std::string_view name);
std::expected<void, Fault> symlink(const SourceDirectory& dir, std::string_view name,
                                   std::string_view target);
std::expected<void, Fault> unlink(const SourceDirectory& dir, std::string_view name,
                                  bool is_directory);
// Removes everything inside `dir` (which stays), never entering a link. Bounded by the control's
// depth and entry limits, cancellation and deadline.
std::expected<void, Fault> remove_contents(const SourceDirectory& dir, const WalkControl& control,
                                           std::uint64_t depth = 0);
// Removes the directory `name` of `dir` with everything in it, the same way; fails when the name
// stopped naming the directory that was emptied.
std::expected<void, Fault> remove_tree(const SourceDirectory& dir, std::string_view name,
                                       const WalkControl& control);
std::expected<RenameOutcome, Fault> rename_no_replace(
    const SourceDirectory& from, std::string_view from_name, const SourceDirectory& to,
    std::string_view to_name, const std::optional<FileIdentity>& expected = std::nullopt);
// rename_no_replace that must move, then flushes both directories.
std::expected<void, Fault> rename_exclusive(const SourceDirectory& from, std::string_view from_name,
                                            const SourceDirectory& to, std::string_view to_name);
std::expected<void, Fault> sync(const SourceDirectory& dir);

}  // namespace caldermoss::file_access::owned_directory
