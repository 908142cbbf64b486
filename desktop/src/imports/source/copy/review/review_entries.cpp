/*
 * Turns Git facts and the file inventory into the entries a review shows, then sums them up.
 * committed_entries() needs only the facts, while overlay_entries() has overlay() update the
 * inventory in place and then copies out what is to be shown. overlay() treats commit, index and
 * working file as three sides that may each be absent. change_counts() reads the change fields set
 * there, and bulk_selection_issue() looks for the first obstacle to selecting everything.
 */
#include <algorithm>

#include "imports/source/copy/review/source_copy_review.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_copy_review::review_entries {
namespace {

using source_entry_types::ChangeEvidence;
using source_entry_types::ChangeKind;
using source_entry_types::ContentState;
using source_entry_types::EntryKind;
using source_entry_types::Exclusion;
using source_fault::SourceLimit;
using source_git_records::kModeExecutable;
using source_git_records::kModeFile;
using source_git_records::kModeLink;
using Kind = SourceFault::Kind;

// One version of a path: its content id and mode. A version that does not exist is an empty
// optional, not an empty Side.
struct Side {
  std::string object_id;
  std::uint32_t mode = kModeFile;
};

bool differs(const Side& a, const Side& b) {
  return a.mode != b.mode || a.object_id != b.object_id;
}

// Between two sides that both exist: nothing when equal.
std::optional<ChangeKind> compare(const Side& a, const Side& b) {
  // Tested before the general comparison, so a file replaced by a link is type_changed and not
  // modified. A file that only gains the executable bit has equal ids but unequal modes and comes
  // out as modified.
  if ((a.mode == kModeLink) != (b.mode == kModeLink))
    return ChangeKind::type_changed;
  if (!differs(a, b))
    return std::nullopt;
  return ChangeKind::modified;
}

std::optional<std::string> evidence(std::optional<ChangeKind> kind) {
  if (!kind)
    return std::nullopt;
  return ChangeEvidence{*kind, std::nullopt}.compact();
}

void overlay(NativeEntry& entry, const CopyGitFacts& facts) {
  std::optional<Side> head;
  if (auto it = facts.files.find(entry.path); it != facts.files.end())
    head = Side{it->second.object_id, it->second.mode};
  std::optional<Side> index;
  if (auto it = facts.index.find(entry.path); it != facts.index.end())
    index = Side{it->second.object_id, it->second.mode};
  // Set before the early returns below, because overlay_entries() reads it for removed paths
  // whichever way overlay() ends.
  entry.in_captured_commit = head.has_value();

  if (facts.sensitive_paths.contains(entry.path)) {
    entry.sensitive = true;
    entry.selectable = false;
    entry.exclusion = Exclusion::sensitive;
    entry.bytes = std::nullopt;
    return;
  }
  if (!entry.selectable)
    return;

  // Stays empty when the inventory has no blob id for the path, which is then treated as absent
  // from the working folder.
  std::optional<Side> work;
  if (entry.blob_id) {
    const std::uint32_t mode = entry.kind == EntryKind::symlink ? kModeLink
                               : entry.executable               ? kModeExecutable
                                                                : kModeFile;
    work = Side{*entry.blob_id, mode};
  }
  entry.untracked = !head && !index && work;
  entry.staged_change.reset();
  entry.worktree_change.reset();
  // The working file against the commit decides whether there is a change at all. With commit A,
  // index B and working file A, the staged edit has been undone on disk and no change is recorded.
  // The same holds for a path staged as new and then removed from disk.
  if (entry.untracked || (!work && !head) || (work && head && !differs(*work, *head)))
    return;

  // From here the change is split in two steps, commit to index and index to working file. Commit
  // A, index B and working file C give modified for both.
  std::optional<ChangeKind> staged;
  if (!head) {
    if (index)
      staged = ChangeKind::added;
  } else if (!index) {
    staged = ChangeKind::deleted;
  } else {
    staged = compare(*head, *index);
  }
  std::optional<ChangeKind> worktree;
  if (index) {
    worktree = work ? compare(*index, *work) : std::optional(ChangeKind::deleted);
  } else if (work) {
    // The path left the index but is still on disk with other content than the commit: staged says
    // deleted, worktree says added.
    worktree = ChangeKind::added;
  }
  entry.staged_change = evidence(staged);
  entry.worktree_change = evidence(worktree);
}

}  // namespace

std::expected<std::vector<ReviewEntry>, SourceFault> committed_entries(
    const CopyGitFacts& facts, const InspectionControl& control) {
  std::vector<ReviewEntry> out;
  out.reserve(facts.files.size());
  for (const auto& [path, file] : facts.files) {
    CALDERMOSS_CHECK(control.check());
    ReviewEntry entry;
    CALDERMOSS_TRY_ASSIGN(entry.entry_ref, source_fault::new_ref());
    entry.path = path;
    entry.in_captured_commit = true;
    entry.executable = file.mode == kModeExecutable;
    entry.kind = file.mode == kModeLink ? EntryKind::symlink : EntryKind::file;
    // A sensitive file stays in the list, but without a size.
    if (facts.sensitive_paths.contains(path)) {
      entry.sensitive = true;
      entry.exclusion = Exclusion::sensitive;
    } else {
      entry.selectable = true;
      entry.bytes = file.size;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<ReviewEntry>, SourceFault> overlay_entries(
    NativeInventory& inventory, const CopyGitFacts* facts, const InspectionControl& control) {
  std::vector<ReviewEntry> out;
  out.reserve(inventory.entries.size());
  for (auto& entry : inventory.entries) {
    CALDERMOSS_CHECK(control.check());
    if (facts) {
      overlay(entry, *facts);
    } else {
      // Without Git facts there is nothing a path could be untracked against.
      entry.untracked = false;
    }
    // A removal of a path the commit never had is nothing to show.
    if (entry.kind == EntryKind::deleted && !entry.in_captured_commit && entry.selectable)
      continue;
    // Copies only the ReviewEntry part. The inventory keeps its full entries, including those
    // skipped above.
    out.push_back(static_cast<const ReviewEntry&>(entry));
  }
  // Stable, so the inventory's order survives within the changed and the unchanged group.
  std::stable_partition(out.begin(), out.end(), source_entry_types::changed);
  return out;
}

// Counts a selectable entry at most once. One with both a staged and a worktree change adds to
// unstaged only.
ChangeCounts change_counts(const std::vector<ReviewEntry>& entries) {
  ChangeCounts counts;
  for (const auto& e : entries) {
    if (!e.selectable)
      continue;
    if (e.untracked) {
      ++counts.untracked;
    } else if (e.worktree_change) {
      ++counts.unstaged;
    } else if (e.staged_change) {
      ++counts.staged;
    }
  }
  return counts;
}

// Returns the first problem in entry order, so later ones stay unreported.
std::optional<SourceFault> bulk_selection_issue(const std::vector<NativeEntry>& entries,
                                                const InspectionControl& control) {
  const auto& limits = control.limits();
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.selectable && e.bytes) {
      // Adds without wrapping: with total at UINT64_MAX - 5 and 10 more bytes, 10 > 5 sets it to
      // UINT64_MAX, where a plain sum would wrap to 4 and pass the limit.
      total = *e.bytes > UINT64_MAX - total ? UINT64_MAX : total + *e.bytes;
      if (total > limits.max_total_bytes)
        return SourceFault::bound_exceeded(SourceLimit::TotalBytes, limits.max_total_bytes, total);
    }
    // Problems of sensitive or ignored entries do not block the selection, though the size of a
    // selectable ignored one has been added already.
    if (e.sensitive || e.ignored)
      continue;
    if (e.oversized_bytes)
      return SourceFault::file_too_large(e.path, limits.max_file_bytes, *e.oversized_bytes);
    if (e.lfs == ContentState::unavailable)
      return SourceFault(Kind::LfsUnavailable);
    if (e.submodule == ContentState::unavailable)
      return SourceFault(Kind::SubmoduleUnavailable);
    if (e.exclusion == Exclusion::unsupported)
      return SourceFault::files_only_incomplete(e.path);
  }
  return std::nullopt;
}

}  // namespace caldermoss::imports::source_copy_review::review_entries
