/*
 * Finds and creates the per-import entries and answers questions about them. The map's mutex
 * guards the lookup; an entry is a shared pointer, so it stays valid after the lock is dropped,
 * even if the map forgets it meanwhile. The questions never create an entry, and an unknown import
 * reads as false. Where they need a slot's content they only try its lock, so a busy slot gives an
 * error or a no instead of a wait.
 */
#include "imports/source/copy/manager/source_copy_manager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "file_access/directory.hpp"
#include "file_access/private_records.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_copy_manager {

namespace faults = source_fs::faults;

std::expected<source_entry_types::SourceReviewPage, SourceFault> ReviewHolding::page(
    std::string_view, const std::optional<std::string>&) {
  return std::unexpected(faults::evidence_incomplete());
}

NativeCopyImports::NativeCopyImports(std::shared_ptr<source_registry::SourceSelections> selections,
                                     std::optional<std::filesystem::path> root)
    : root_(std::move(root)), selections_(std::move(selections)) {}

std::expected<EntryHandle, SourceFault> NativeCopyImports::entry(
    std::string_view import_ref) const {
  std::lock_guard lock(entries_->mutex);
  if (entries_->broken)
    return std::unexpected(faults::policy_unavailable());
  // A closed service refuses even an entry that exists, so work that begins by asking for one can
  // no longer start.
  if (closed_.stop_requested())
    return std::unexpected(faults::cancelled());
  auto it = entries_->entries.find(import_ref);
  if (it == entries_->entries.end()) {
    it = entries_->entries
             .emplace(std::string(import_ref), std::make_shared<CopyEntry>(std::string(import_ref)))
             .first;
  }
  return it->second;
}

std::expected<std::filesystem::path, SourceFault> NativeCopyImports::private_root() const {
  if (!root_)
    return std::unexpected(faults::policy_unavailable());
  // The directory is created first because it may not exist at first use. The checks follow on
  // every call, since the directory may have changed after an earlier one.
  CALDERMOSS_CHECK(file_access::private_records::create_private_directories(*root_));
  // Owner-only, ours, a real directory and canonical: a link anywhere on the way is refused.
  CALDERMOSS_CHECK(file_access::private_records::private_directory(*root_));
  CALDERMOSS_TRY(opened, file_access::SourceDirectory::open_place(*root_));
  if (opened.path() != *root_)
    return std::unexpected(faults::unsafe_path());
  return *root_;
}

std::expected<bool, std::string> NativeCopyImports::has_current_review(
    std::string_view import_ref) const {
  EntryHandle entry;
  {
    std::lock_guard lock(entries_->mutex);
    if (entries_->broken)
      return std::unexpected(std::string(kSourceOwnershipUnavailable));
    auto it = entries_->entries.find(import_ref);
    if (it == entries_->entries.end())
      return false;
    entry = it->second;
  }
  // A held slot means the review is in use right now. The caller gets an error text then, so that
  // it cannot mistake a busy review for a missing one.
  std::unique_lock review(entry->review.mutex, std::try_to_lock);
  if (!review.owns_lock())
    return std::unexpected(std::string(kSourceStillChecked));
  return entry->review.value && entry->review.value->approved();
}

bool NativeCopyImports::flag(std::string_view import_ref,
                             std::atomic<bool> CopyEntry::*member) const {
  std::lock_guard lock(entries_->mutex);
  if (entries_->broken)
    return false;
  auto it = entries_->entries.find(import_ref);
  return it != entries_->entries.end() && ((*it->second).*member).load();
}

// True under any claim on the entry, whichever operation holds it.
bool NativeCopyImports::source_check_active(std::string_view import_ref) const {
  return flag(import_ref, &CopyEntry::claimed);
}

bool NativeCopyImports::source_reconciliation_needed(std::string_view import_ref) const {
  return flag(import_ref, &CopyEntry::reconciliation_needed);
}

bool NativeCopyImports::source_stop_requested(std::string_view import_ref) const {
  std::lock_guard lock(entries_->mutex);
  if (entries_->broken)
    return false;
  auto it = entries_->entries.find(import_ref);
  return it != entries_->entries.end() && it->second->stop.stop_requested();
}

bool NativeCopyImports::inspection_available(std::string_view import_ref,
                                             const InspectionBinding& shown) const {
  EntryHandle entry;
  {
    std::lock_guard lock(entries_->mutex);
    if (entries_->broken)
      return false;
    auto it = entries_->entries.find(import_ref);
    if (it == entries_->entries.end())
      return false;
    entry = it->second;
  }
  // The binding decides which slot answers. A GitHub inspection is matched by the check itself;
  // any other must equal the review's current binding in every field, so one shown for source
  // revision 4 is no longer available once the review holds revision 5.
  if (shown.github) {
    std::unique_lock check(entry->github_check.mutex, std::try_to_lock);
    return check.owns_lock() && entry->github_check.value &&
           entry->github_check.value->matches(shown);
  }
  std::unique_lock review(entry->review.mutex, std::try_to_lock);
  if (!review.owns_lock() || !entry->review.value)
    return false;
  auto current = entry->review.value->inspection();
  return current && *current == shown;
}

// Unlike the questions above, this creates a missing entry, so the note is kept for an import that
// has no native work yet. On a closed or broken service the note is dropped without an error.
void NativeCopyImports::note_source_reconciliation(std::string_view import_ref) const {
  if (auto e = entry(import_ref))
    (*e)->reconciliation_needed.store(true);
}

void NativeCopyImports::stop(std::string_view import_ref) const {
  std::lock_guard lock(entries_->mutex);
  if (entries_->broken)
    return;
  if (auto it = entries_->entries.find(import_ref); it != entries_->entries.end())
    it->second->stop.request_stop();
}

}  // namespace caldermoss::imports::source_copy_manager
