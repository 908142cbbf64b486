#pragma once

// What is left of an operation directory once its tree became the project: the owner record,
// the Git workspace's records, the record of the copied tree's entries and the empty home and tmp
// of its Git processes. The acquisition fingerprints these entries into the copy's marker while
// they are still its own; after the import is activated they are removed only if they still carry
// that fingerprint, entry by entry.
//
// The tree record serves a discard after promotion: the project directory may by then hold the
// user's own files, so only what the copy wrote and nobody changed since is removed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/directory.hpp"
#include "file_access/identity.hpp"
#include "file_access/stage_identity.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_scratch {

using file_access::FileIdentity;
using file_access::SourceDirectory;
using file_access::StageIdentity;
using source_copy_types::OwnedImportCopy;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::uint64_t kPrivateFileLimit = 32768;
inline constexpr std::string_view kTreeRecord = "tree-entries.json";
inline constexpr std::uint64_t kTreeRecordLimit = 64u * 1024u * 1024u;

struct ScratchProof {
  std::string fingerprint;
  StageIdentity operation;

  bool operator==(const ScratchProof&) const = default;

  // The fingerprint of `operation_directory` while its tree is still in it. `source_view`: the
  // workspace of a local repository keeps its source view record there too.
  static std::expected<ScratchProof, SourceFault> capture(
      const SourceDirectory& operation_directory, bool source_view,
      const InspectionControl& control);

  static std::expected<ScratchProof, json::ReadError> from_json(const json::Value& value,
                                                                std::string_view path = {});
  // {"fingerprint","operation"}.
  json::Value to_json() const;
};

struct ScratchEntry {
  std::string name;
  FileIdentity identity;
};

struct Snapshot {
  std::vector<ScratchEntry> entries;
  std::string fingerprint;
};

// Lists exactly the private entries (and `extra`, expected but not fingerprinted) and hashes
// their identities and contents.
std::expected<Snapshot, SourceFault> snapshot(const SourceDirectory& operation_directory,
                                              bool source_view, std::string_view extra,
                                              const InspectionControl& control);

// The copy marker as far as retirement reads it: its scratch proof, if any.
struct Marker {
  std::optional<ScratchProof> scratch;
  static std::expected<Marker, json::ReadError> read(std::string_view text);
};

// A fresh control for one retirement: its own flag and a two-second deadline.
std::expected<InspectionControl, SourceFault> control();

// Removes the scratch of a promoted copy when it is still exactly what the marker's proof
// describes; succeeds without removing anything when the marker holds no proof.
std::expected<void, SourceFault> retire(OwnedImportCopy copy, const InspectionControl& control);

// One entry below the copied tree, "/"-separated, as the acquisition left it.
struct TreeEntry {
  std::string path;
  FileIdentity identity;
};

// Writes the tree record into the operation directory: every entry of `tree`, parents first,
// never entering a link. Within the control's entry and depth limits.
std::expected<void, SourceFault> record_tree(const SourceDirectory& operation_directory,
                                             const SourceDirectory& tree,
                                             const InspectionControl& control);

// Empties the promoted `tree` of what the copy wrote: each recorded entry that is still exactly as
// recorded goes, deepest first, a directory only once nothing is left in it; so does the marker
// while it is the one `copy` names. Anything else stays. Without a tree record nothing goes.
// Answers whether something was kept.
std::expected<bool, SourceFault> remove_copied(const SourceDirectory& operation_directory,
                                               const SourceDirectory& tree,
                                               const OwnedImportCopy& copy,
                                               const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_scratch
