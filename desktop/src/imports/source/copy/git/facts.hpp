#pragma once

// What a vetted repository has committed: the selected commit and its tree, every file of that
// tree, the branches and tags that can be offered instead, the size of the history a copy would
// carry and, when the selection is what HEAD names, the state of the index and of ignored files.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/git/records/source_git_records.hpp"
#include "imports/source/review/input/source_review_input.hpp"

namespace caldermoss::imports::source_copy_git {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_read_view::CopyGitReader;
using source_git_records::IndexEntry;
using source_git_records::TreeFile;
using source_review_input::SourceRefOption;

inline constexpr std::size_t kMaxRefOptions = 200;

struct CopyGitFacts {
  // The full ref name the selection resolves to, or the commit id for a detached HEAD or an id.
  std::string selected_ref;
  std::string commit;
  std::string tree;
  std::vector<SourceRefOption> ref_options;
  std::map<std::string, TreeFile> files;
  std::set<std::string> sensitive_paths;
  std::map<std::string, std::string> links;
  // The worktree part, empty until inspect_worktree fills it.
  std::set<std::string> tracked_paths;
  std::set<std::string> ignored_paths;
  std::set<std::string> gitlink_paths;
  std::map<std::string, IndexEntry> index;
  std::uint64_t history_bytes = 0;
  bool refs_truncated = false;
  bool worktree_inspected = false;
};

std::expected<std::string, SourceFault> commit(const CopyGitReader& reader, const std::string& ref,
                                               const InspectionControl& control);
std::expected<std::string, SourceFault> tree_sha(const CopyGitReader& reader,
                                                 const std::string& commit,
                                                 const InspectionControl& control);
std::expected<std::map<std::string, TreeFile>, SourceFault> tree_files(
    const CopyGitReader& reader, const std::string& commit, const InspectionControl& control);

// The facts of the selected ref (HEAD when none); the worktree part is left empty.
std::expected<CopyGitFacts, SourceFault> committed_facts(const CopyGitReader& reader,
                                                         const std::optional<std::string>& ref,
                                                         const InspectionControl& control);

// Fills the worktree part when the selected version is the one HEAD names; otherwise leaves the
// facts as they are.
std::expected<void, SourceFault> inspect_worktree(const CopyGitReader& reader,
                                                  const std::optional<std::string>& ref,
                                                  CopyGitFacts& facts,
                                                  const InspectionControl& control);

}  // namespace caldermoss::imports::source_copy_git
