/*
 * Opens the reviewed root again, compares the live repository with what the review recorded, and
 * turns an approval request into a list of files and a receipt. approve_copy first matches the
 * request to the review, then calls verify_source, which starts with held_root. It fills one map
 * from the commit, lays the selected working entries over it, and derives digest rows, links and
 * totals from the result. The approval reaches the review as the last step, after the receipt has
 * passed its own check, so an error return earlier never calls set_approval.
 */
#include "imports/source/review/manifest/source_review_manifest.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "digest/digest.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/files/links/source_links.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/git/records/source_git_records.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_review_manifest {
namespace {

using source_fault::SourceLimit;
using source_git_records::kModeExecutable;
using source_git_records::kModeFile;
using source_git_records::kModeLink;
using source_inventory::EntryKind;
using source_inventory::NativeEntry;
using source_review_input::ContentChoice;
using Kind = SourceFault::Kind;

// Converts to the std::expected of any return type here, since it carries just the error.
std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Compares component by component and needs equal length, so "/a/b" does not match "/a/b/c". Links
// and ".." are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Takes the folder of the boundary if there is one, else the root of its repository; a review with
// neither cannot be opened.
std::expected<SourceDirectory, SourceFault> held_root(const CopyReview& review) {
  const SourceDirectory* recorded = review.boundary().folder();
  if (recorded == nullptr) {
    if (const auto* git = review.boundary().repository())
      recorded = &git->root();
  }
  if (recorded == nullptr)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(opened, SourceDirectory::open_matching(recorded->path(),
                                                        file_access::owned_directory::same_inode));
  // Path and inode identity must both agree: a new directory put at the old path has another
  // identity, and the old directory moved elsewhere has another path.
  if (!same_path(opened.path(), recorded->path()) ||
      !file_access::owned_directory::same_inode(opened.identity(), recorded->identity()))
    return fault(Kind::SourceChanged);
  return opened;
}

std::expected<void, SourceFault> verify_source(CopyReview& review, bool selected_entries,
                                               const InspectionControl& control) {
  CALDERMOSS_TRY(root, held_root(review));
  const auto& facts = review.git_facts();
  // For a plain folder or a GitHub source the root is all there is to compare; the rest concerns a
  // local repository.
  if (!facts || review.github())
    return {};
  CALDERMOSS_TRY(found, source_boundary::discover(root.path(), control));
  const auto* now = found.repository();
  if (now == nullptr)
    return fault(Kind::SourceChanged);
  const auto* reviewed = review.boundary().repository();
  if (reviewed == nullptr)
    return fault(Kind::EvidenceIncomplete);
  // The Git directory can lie outside the root, as with a linked worktree, so matching the root
  // does not prove it is the same one.
  if (!file_access::owned_directory::same_inode(now->git().identity(),
                                                reviewed->git().identity()) ||
      !same_path(now->git().path(), reviewed->git().path()))
    return fault(Kind::SourceChanged);
  const auto& metadata = review.git_metadata();
  if (!metadata)
    return fault(Kind::EvidenceIncomplete);
  // The recorded metadata is confirmed before a reader is built on the repository.
  CALDERMOSS_CHECK(metadata->revalidate());
  source_git_read_view::CopyGitReader reader(*reviewed, review.runtime(), review.git_cache(),
                                             review.workspace());
  CALDERMOSS_CHECK(source_copy_git::metadata(reader, control));
  // Looking up the reviewed id must give that same id back, which shows that the commit can still
  // be read here.
  CALDERMOSS_TRY(commit, source_copy_git::commit(reader, facts->commit, control));
  if (commit != facts->commit)
    return fault(Kind::SourceChanged);
  // Selected entries are laid over the reviewed commit, so HEAD must not have moved. If the review
  // was at commit A and HEAD is now at B, a request without entries still passes this function and
  // one with an entry fails.
  if (selected_entries) {
    if (!facts->worktree_inspected)
      return fault(Kind::SourceChanged);
    CALDERMOSS_TRY(head, source_copy_git::commit(reader, "HEAD", control));
    if (head != facts->commit)
      return fault(Kind::SourceChanged);
  }
  return {};
}

std::expected<SourceReviewReceipt, SourceFault> approve_copy(CopyReview& review,
                                                             const ApproveInput& input,
                                                             const InspectionControl& control) {
  const auto& limits = control.limits();
  if (!input.valid())
    return fault(Kind::EvidenceIncomplete);
  if (input.import_ref != review.source().import_ref ||
      input.source_revision != review.source().source_revision)
    return fault(Kind::EvidenceIncomplete);
  const auto& github = review.github();
  if (!github && input.pr_base)
    return fault(Kind::EvidenceIncomplete);
  const auto* ready = review.inspection() ? review.inspection()->ready() : nullptr;
  if (ready == nullptr)
    return fault(Kind::EvidenceIncomplete);
  // Another inspection has replaced the one the user saw, so this counts as a changed source and
  // not as missing evidence.
  if (ready->inspection_ref != input.inspection_ref)
    return fault(Kind::SourceChanged);
  // This limit is set on a folder too large to copy whole, so the request must name the entries to
  // take.
  if (ready->folder_copy_byte_limit && input.entry_refs.empty())
    return fault(Kind::EvidenceIncomplete);

  std::set<std::string> selected;
  if (github) {
    // A GitHub copy takes the commit as it is. The base must equal the reviewed one, and two
    // absent bases count as equal.
    if (input.content_choice != ContentChoice::committed || !input.entry_refs.empty() ||
        input.pr_base != github->base_branch)
      return fault(Kind::EvidenceIncomplete);
  } else {
    selected.insert(input.entry_refs.begin(), input.entry_refs.end());
  }
  CALDERMOSS_CHECK(verify_source(review, !selected.empty(), control));

  const auto& facts = review.git_facts();
  const auto& inventory = review.inventory();
  // Without Git facts there is no commit to start from, so the files must come from the inventory.
  // With them, selected_files is refused and selected_changes needs an inventory.
  if (!facts) {
    if (!inventory || input.content_choice != ContentChoice::selected_files)
      return fault(Kind::EvidenceIncomplete);
  } else if (input.content_choice == ContentChoice::selected_files ||
             (input.content_choice == ContentChoice::selected_changes && !inventory)) {
    return fault(Kind::EvidenceIncomplete);
  }

  std::map<std::string, ManifestFile> files;
  if (facts) {
    for (const auto& [path, file] : facts->files) {
      // A sensitive file of the commit is left out without an error, whereas a sensitive entry the
      // user selected fails the approval below.
      if (facts->sensitive_paths.contains(path))
        continue;
      files[path] = {Committed{file.object_id, file.mode}, file.size, file.mode == kModeExecutable};
    }
  }

  // The pointers lead into the review's inventory, which must stay unchanged until the rows are
  // built.
  std::unordered_map<std::string, const NativeEntry*> by_ref;
  if (inventory) {
    for (const auto& e : inventory->entries) {
      if (selected.contains(e.entry_ref))
        by_ref.emplace(e.entry_ref, &e);
    }
  }
  for (const auto& ref : input.entry_refs) {
    const auto it = by_ref.find(ref);
    if (it == by_ref.end())
      return fault(Kind::EvidenceIncomplete);
    const NativeEntry& e = *it->second;
    // Tested before selectable, so that the user is told the size and the limit and not just that
    // the path is refused.
    if (e.oversized_bytes)
      return std::unexpected(
          SourceFault::file_too_large(e.path, limits.max_file_bytes, *e.oversized_bytes));
    // Sensitive and unavailable entries are never copyable.
    if (e.sensitive || !e.selectable)
      return fault(Kind::UnsafePath);
    // Selecting a deletion takes the committed file out of the copy; erasing a path that is not in
    // the map does nothing.
    if (e.kind == EntryKind::deleted) {
      files.erase(e.path);
      continue;
    }
    // The inventory reads no content through a link; what a link holds is its target.
    std::optional<std::string> digest = e.content_sha256;
    if (!digest && e.kind == EntryKind::symlink && e.link_target) {
      auto target = digest::sha256_hex(*e.link_target);
      if (!target)
        return fault(Kind::EvidenceIncomplete);
      digest = std::move(*target);
    }
    if (!e.bytes || !digest)
      return fault(Kind::EvidenceIncomplete);
    // The link test comes first, so a link gets the link mode even if its entry is marked
    // executable.
    const std::uint32_t mode = e.kind == EntryKind::symlink ? kModeLink
                               : e.executable               ? kModeExecutable
                                                            : kModeFile;
    files[e.path] = {Working{e.entry_ref, std::move(*digest), mode}, *e.bytes, e.executable};
  }

  std::map<std::string, std::string> links;
  if (facts) {
    for (const auto& [path, target] : facts->links) {
      // Links whose path was left out as sensitive or deleted are dropped with it.
      if (files.contains(path))
        links.emplace(path, target);
    }
  }
  std::map<std::string, source_manifest::ManifestFile> rows;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  std::uint64_t total = 0;
  for (const auto& [path, file] : files) {
    paths.push_back(path);
    // The sum stops at UINT64_MAX. With a total of UINT64_MAX - 10, a file of 20 bytes would
    // otherwise wrap it to 9 and pass the limit below.
    total = file.size > UINT64_MAX - total ? UINT64_MAX : total + file.size;
    if (const auto* committed = std::get_if<Committed>(&file.origin)) {
      rows[path] = {file.size, file.executable, committed->object};
      continue;
    }
    const auto& working = std::get<Working>(file.origin);
    const auto it = by_ref.find(working.entry_ref);
    if (it == by_ref.end())
      return fault(Kind::EvidenceIncomplete);
    // The working entry overrides the commit: a committed link that is now a regular file loses
    // its target, and one that was redirected gets the new target.
    links.erase(path);
    if (const auto& target = it->second->link_target) {
      if (!text::is_valid_utf8(*target))
        return fault(Kind::UnsafePath);
      links[path] = *target;
    }
    rows[path] = {file.size, file.executable, working.digest};
  }
  // Both checks need the finished set, because selected entries can add paths, remove them or
  // change links.
  CALDERMOSS_CHECK(source_manifest::assert_unique_paths(paths));
  CALDERMOSS_CHECK(
      source_links::validate(std::set<std::string>(paths.begin(), paths.end()), links, control));
  if (total > limits.max_total_bytes) {
    if (input.content_choice == ContentChoice::selected_changes)
      return std::unexpected(
          SourceFault::selected_changes_too_large(limits.max_total_bytes, total));
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::TotalBytes, limits.max_total_bytes, total));
  }
  if (files.size() > limits.max_entries)
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::Entries, limits.max_entries, files.size()));
  // The selected files are compared with the disk once more after the list has been accepted,
  // under a root that is opened and matched anew.
  if (inventory && !selected.empty()) {
    CALDERMOSS_TRY(root, held_root(review));
    CALDERMOSS_CHECK(inventory->verify_selected(root, selected, control));
  }

  SourceReviewReceipt receipt;
  CALDERMOSS_TRY_ASSIGN(receipt.review_ref, source_fault::new_ref());
  CALDERMOSS_TRY_ASSIGN(receipt.manifest.ref, source_fault::new_ref());
  receipt.manifest.revision = 1;
  auto digest = source_manifest::metadata_digest(rows);
  if (!digest)
    return fault(Kind::EvidenceIncomplete);
  receipt.manifest.digest = std::move(*digest);
  if (github && github->base_branch) {
    receipt.pr_base = github->base_branch;
    receipt.pr_base_sha = github->observed_base_sha;
  }
  auto reviewed_at = source_fault::now();
  if (!reviewed_at)
    return fault(Kind::EvidenceIncomplete);
  receipt.reviewed_at = std::move(*reviewed_at);
  receipt.import_ref = review.source().import_ref;
  // Approving at expected revision 4 gives a receipt of revision 5.
  receipt.revision = input.expected_revision + 1;
  receipt.source_revision = review.source().source_revision;
  receipt.inspection_ref = input.inspection_ref;
  receipt.content_choice = input.content_choice;
  receipt.selected = {files.size(), total, facts ? facts->history_bytes : 0};
  // This also applies the limit on history bytes, which nothing above has tested.
  if (!receipt.valid())
    return fault(Kind::LimitExceeded);

  // The manifest keeps a copy of the receipt that is returned. The files are moved here, so their
  // count had to be taken before.
  auto manifest = std::make_shared<ReviewedManifest>(ReviewedManifest{receipt, std::move(files)});
  review.set_approval(std::move(manifest), std::move(selected));
  return receipt;
}

}  // namespace caldermoss::imports::source_review_manifest
