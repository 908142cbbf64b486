#pragma once

// The vetting of a picked repository's Git metadata before anything else of it is read. Exactly
// one layout is imported: an ordinary complete clone. A linked worktree, shallow history, object
// alternates, grafts or replacement refs, promisor state, sparse checkout, configuration includes
// and repository extensions beyond the object format and per-worktree configuration are refused.

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "file_access/identity.hpp"
#include "imports/source/git/config/source_git_config.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_git {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_config::ConfigEntry;
using source_git_read_view::CopyGitReader;

// An entry whose identity must stay what it was at vetting; no identity: nothing was there.
struct WatchedPath {
  std::filesystem::path path;
  std::optional<file_access::FileIdentity> identity;
};

struct CopyGitMetadata {
  std::vector<ConfigEntry> config;
  std::vector<ConfigEntry> worktree_config;
  // The common directory's "config", the Git directory's "config.worktree", the common
  // directory's "info" and "objects/info", in this order.
  std::vector<WatchedPath> watched;
  // A vetted record has every flag false: each of these layouts is refused before it exists.
  bool linked_worktree = false;
  bool common_directory_granted = false;
  bool alternate_objects = false;
  bool grafts = false;
  bool replacements = false;
  bool shallow = false;
  bool promisor_objects = false;
  bool unsupported_layout = false;

  // Every watched entry is still there (or still absent) with the very same identity.
  std::expected<void, SourceFault> revalidate() const;

  // The members sorted by name; the watched paths stay on this side.
  json::Value to_json() const;
};

// Vets the reader's repository and, once everything passed, adds the filter drivers its
// configuration declares to the reader.
std::expected<CopyGitMetadata, SourceFault> metadata(CopyGitReader& reader,
                                                     const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_git
