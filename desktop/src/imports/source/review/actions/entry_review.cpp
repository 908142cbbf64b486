/*
 * Answers what an import's entry and a granted copy ask of a source review, mostly by reading the
 * review afresh on each call and returning an empty result when the part asked for is absent.
 * changed_entries and approved_paths instead share lists that refresh_cache builds for the current
 * approval. expected_files joins the approval with the inventory to say which object each copied
 * file must have.
 */
#include "imports/source/review/actions/entry_review.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <variant>

#include "imports/source/review/manifest/source_review_manifest.hpp"
#include "imports/source/types/entry/source_entry_types.hpp"
#include "source_sensitive/source_sensitive.hpp"

namespace caldermoss::imports::source_actions {

using Kind = SourceFault::Kind;
namespace manifest = source_review_manifest;

std::string_view environment_file_candidates(const CopyReview& review) {
  if (const auto& inventory = review.inventory()) {
    // Either list can prove that such a file is present, so the search ends at the first hit; the
    // commit's files are searched only if the inventory shows none.
    for (const auto& entry : inventory->entries) {
      if (source_sensitive::environment_path(entry.path))
        return "present";
    }
  }
  if (const auto& facts = review.git_facts()) {
    for (const auto& [path, _] : facts->files) {
      if (source_sensitive::environment_path(path))
        return "present";
    }
  }
  // "absent" needs something to have been examined. With no inventory, Git facts or GitHub part
  // the answer stays "unknown", which environment_sources treats like "absent".
  if (review.inventory() || review.git_facts() || review.github())
    return "absent";
  return "unknown";
}

std::optional<source_copy_manager::InspectionBinding> EntryReview::inspection() const {
  const auto& current = review_.inspection();
  if (!current)
    return std::nullopt;
  const auto bound = current->binding();
  // The references are copied into strings of their own, so the result does not depend on the
  // inspection staying in place.
  return source_copy_manager::InspectionBinding{
      std::string(bound.import_ref), bound.source_revision, std::string(bound.inspection_ref),
      current->github_version() != nullptr};
}

std::optional<source_copy_manager::EnvironmentSources> EntryReview::environment_sources(
    const std::string& native_generation) const {
  // A GitHub copy has no folder of the user's to read originals from.
  if (github_copy_ || review_.github() || environment_file_candidates(review_) != "present")
    return std::nullopt;
  // A plain folder is preferred, and the repository's root serves only when there is none.
  // boundary_root chooses in the same order.
  const auto& boundary = review_.boundary();
  const file_access::SourceDirectory* root = boundary.folder();
  if (root == nullptr && boundary.repository() != nullptr)
    root = &boundary.repository()->root();
  const auto& inventory = review_.inventory();
  if (root == nullptr || !inventory)
    return std::nullopt;
  // The capture is tied to this source revision and native generation and shared as const, so
  // holders cannot alter it.
  return std::make_shared<const source_copy_environment::CapturedEnvironmentSources>(
      source_copy_environment::capture(*root, inventory->entries, review_.source().source_revision,
                                       native_generation));
}

std::optional<source_copy_acquire::ApprovalReceipt> EntryReview::receipt() const {
  const auto& approval = review_.reviewed_manifest();
  if (!approval)
    return std::nullopt;
  return source_copy_acquire::ApprovalReceipt{approval->receipt.review_ref,
                                              approval->receipt.manifest.digest};
}

std::optional<std::filesystem::path> EntryReview::boundary_root() const {
  const auto& boundary = review_.boundary();
  if (const auto* folder = boundary.folder())
    return folder->path();
  if (const auto* repository = boundary.repository())
    return repository->root().path();
  return std::nullopt;
}

const source_copy_git::CopyGitFacts* EntryReview::git_facts() const {
  const auto& facts = review_.git_facts();
  // Points into the review, so it must not be kept beyond a change to the review's facts.
  return facts ? &*facts : nullptr;
}

std::optional<std::string> EntryReview::git_metadata() const {
  const auto& metadata = review_.git_metadata();
  if (!metadata)
    return std::nullopt;
  auto written = json::write(metadata->to_json());
  // Metadata that cannot be written is reported the same way as metadata that does not exist.
  if (!written)
    return std::nullopt;
  return std::move(*written);
}

void EntryReview::refresh_cache() const {
  // The approval's address is the cache key. Without an approval nothing counts as cached, and the
  // lists are rebuilt on each call.
  const void* approval = review_.reviewed_manifest().get();
  if (approval == cached_for_ && approval != nullptr)
    return;
  // Set before the inventory is checked, so an approval without an inventory keeps its empty lists
  // and is not worked out again.
  cached_for_ = approval;
  changed_.clear();
  approved_paths_.clear();
  const auto& inventory = review_.inventory();
  if (!inventory)
    return;
  // Against an empty repository every file of a folder is new; in a repository only what
  // differs from the commit is laid over it.
  const bool folder = !review_.git_facts();
  const auto& approved = review_.approved_entries();
  for (const auto& entry : inventory->entries) {
    if (folder || source_entry_types::changed(entry))
      changed_.push_back(entry);
    // changed_ also holds entries that were not approved; approval is looked up by reference but
    // recorded by path, so a caller needs both lists to pick the approved changes.
    if (approved.contains(entry.entry_ref))
      approved_paths_.insert(entry.path);
  }
}

// The span views the cached vector, and a rebuild invalidates it. While there is no approval, even
// a call to approved_paths rebuilds.
std::span<const source_inventory::NativeEntry> EntryReview::changed_entries() const {
  refresh_cache();
  return changed_;
}

const std::set<std::string>& EntryReview::approved_paths() const {
  refresh_cache();
  return approved_paths_;
}

std::expected<source_copy_acquire::FileListing, SourceFault> EntryReview::expected_files(
    const InspectionControl& control) const {
  const auto& approval = review_.reviewed_manifest();
  if (!approval)
    return std::unexpected(Kind::SourceChanged);
  // The keys and pointers refer into the review's inventory and are used only within this call. If
  // a reference occurred twice, emplace would keep the first entry.
  std::unordered_map<std::string_view, const source_inventory::NativeEntry*> by_ref;
  if (const auto& inventory = review_.inventory()) {
    for (const auto& entry : inventory->entries)
      by_ref.emplace(entry.entry_ref, &entry);
  }
  source_copy_acquire::FileListing out;
  for (const auto& [path, file] : approval->files) {
    // Checked for each file, so a long listing can be stopped midway; the partial result is
    // dropped.
    if (auto checked = control.check(); !checked)
      return std::unexpected(checked.error());
    // A committed file carries its object in the approval itself, while a working file has only an
    // entry reference and takes its blob from the inventory.
    if (const auto* committed = std::get_if<manifest::Committed>(&file.origin)) {
      out[path] = {committed->object, committed->mode, file.size};
      continue;
    }
    const auto& working = std::get<manifest::Working>(file.origin);
    const auto it = by_ref.find(working.entry_ref);
    // One working file without an entry or a blob fails the whole listing, as leaving it out would
    // make an incomplete list look complete.
    if (it == by_ref.end() || !it->second->blob_id)
      return std::unexpected(Kind::EvidenceIncomplete);
    out[path] = {*it->second->blob_id, working.mode, file.size};
  }
  return out;
}

std::expected<void, SourceFault> EntryReview::verify_source(bool selection,
                                                            const InspectionControl& control) {
  return manifest::verify_source(review_, selection, control);
}

std::expected<file_access::SourceDirectory, SourceFault> EntryReview::held_root() {
  return manifest::held_root(review_);
}

}  // namespace caldermoss::imports::source_actions
