#pragma once

// The verified list of a source folder's files. The folder is walked through directory handles,
// never by path, so a link, a rename or a replaced directory cannot lead the walk outside it. Each
// entry carries what the review shows (kind, size, tracked, ignored, sensitive, selectable, why it
// is left out) and what the copy needs to prove later that nothing changed (identity, content
// digest, Git blob id, link target).

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/directory.hpp"
#include "file_access/identity.hpp"
#include "named_enum/named_enum.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"
#include "source_sensitive/source_sensitive.hpp"

namespace caldermoss::imports::source_inventory {

using file_access::FileIdentity;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

enum class EntryKind : std::uint8_t { file, symlink, deleted, submodule };
inline constexpr auto kEntryKindNames =
    named_enum::name_table<EntryKind::submodule>({"file", "symlink", "delete", "submodule"});
constexpr const auto& enum_names(EntryKind) {
  return kEntryKindNames;
}

enum class Exclusion : std::uint8_t {
  sensitive,
  ignored,
  generated,
  unsafe,
  unavailable,
  unsupported,
  oversized,
};
inline constexpr auto kExclusionNames = named_enum::name_table<Exclusion::oversized>(
    {"sensitive", "ignored", "generated", "unsafe", "unavailable", "unsupported", "oversized"});
constexpr const auto& enum_names(Exclusion) {
  return kExclusionNames;
}

enum class ContentState : std::uint8_t { none, available, unavailable };
inline constexpr auto kContentStateNames =
    named_enum::name_table<ContentState::unavailable>({"none", "available", "unavailable"});
constexpr const auto& enum_names(ContentState) {
  return kContentStateNames;
}

// One entry as the import review shows it.
struct ReviewEntry {
  std::string entry_ref;
  bool in_captured_commit = false;
  std::string path;
  EntryKind kind = EntryKind::file;
  std::optional<std::uint64_t> bytes;
  bool executable = false;
  // Change evidence as the review writes it (compact JSON); the inventory never fills these.
  std::optional<std::string> staged_change;
  std::optional<std::string> worktree_change;
  bool untracked = false;
  bool ignored = false;
  bool sensitive = false;
  bool selectable = false;
  std::optional<Exclusion> exclusion;
  ContentState lfs = ContentState::none;
  ContentState submodule = ContentState::none;
};

// SHA-256 hex of the compact JSON list of the entries, in their order, each object with all
// fifteen members; EvidenceIncomplete when a text is not UTF-8.
std::expected<std::string, SourceFault> review_digest(std::span<const ReviewEntry> entries);

// What Git (or the caller's own rules) knows about the source's paths.
struct InventoryHints {
  std::set<std::string> tracked;
  std::set<std::string> ignored;  // a directory with a trailing "/", a file without
  std::set<std::string> submodules;

  // A tracked path is never ignored, even inside an ignored directory.
  bool is_ignored(std::string_view path) const;
  bool is_ignored_directory(std::string_view path) const;
  bool has_tracked_descendant(std::string_view path) const;
};

struct InventoryFlags {
  bool sha256_objects = false;   // blob ids in the SHA-256 object format
  bool git_worktree = false;     // the working tree of a repository whose facts gave the hints
  bool files_only = false;       // the import copies files without history
  bool allow_oversized = false;  // an oversized file is marked instead of failing
  bool plain_folder = false;     // neither Git facts nor files only
  bool verification = false;     // taken of a finished copy to verify it
};

struct NativeEntry : ReviewEntry {
  std::optional<std::uint64_t> oversized_bytes;
  std::optional<std::string> content_sha256;
  std::optional<std::string> link_target;
  std::optional<std::string> blob_id;
  std::optional<FileIdentity> identity;  // absent only for "delete" entries

  // The entry is still what the inventory saw; with `check_digest`, its content too.
  std::expected<void, SourceFault> verify(const SourceDirectory& root, bool check_digest,
                                          const InspectionControl& control) const;
};

struct InventoryDirectory {
  std::string path;
  FileIdentity identity;
};

struct NativeInventory {
  std::vector<NativeEntry> entries;             // sorted by path
  std::vector<InventoryDirectory> directories;  // parent before child
  std::uint64_t selected_bytes = 0;
  std::uint64_t scanned_bytes = 0;
  InventoryFlags flags;

  static std::expected<NativeInventory, SourceFault> inspect(const SourceDirectory& root,
                                                             const InventoryHints& hints,
                                                             const InventoryFlags& flags,
                                                             const InspectionControl& control);

  // Every entry whose reference is selected, content digest included.
  std::expected<void, SourceFault> verify_selected(const SourceDirectory& root,
                                                   const std::set<std::string>& selected,
                                                   const InspectionControl& control) const;
};

namespace content {
// Reads a regular file once, hashing it and judging its first bytes, and fills `entry`.
std::expected<void, SourceFault> inspect_file(const SourceDirectory& directory,
                                              std::string_view name, const FileIdentity& recorded,
                                              source_sensitive::SensitivityClass sensitivity,
                                              const InventoryFlags& flags, NativeEntry& entry,
                                              const InspectionControl& control);
// Left out as sensitive: no size, not selectable.
void mark_sensitive(NativeEntry& entry);
}  // namespace content

namespace verification {
// The path still does not exist below the root (a directory there counts as absent).
std::expected<void, SourceFault> assert_absent(const SourceDirectory& root, std::string_view path,
                                               const InspectionControl& control);
}  // namespace verification

}  // namespace caldermoss::imports::source_inventory
