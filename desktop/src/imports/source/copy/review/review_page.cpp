/*
 * Cuts the current inspection's entries into pages and hands out a generated cursor for the next
 * one. page() looks a cursor up in a map of offsets that remember_cursor() fills and keeps
 * bounded.
 */
#include <algorithm>

#include "imports/source/copy/review/source_copy_review.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_copy_review {

void CopyReview::remember_cursor(std::string cursor, std::size_t offset) {
  // Copies the string into the map before the next line moves it into the queue. Both must hold
  // the same cursors, since eviction takes the oldest from the queue and erases it from the map.
  cursors_[cursor] = offset;
  cursor_order_.push_back(std::move(cursor));
  // Cursors are never consumed, so a page read over and over would grow the map without end.
  while (cursor_order_.size() > kMaxCursors) {
    cursors_.erase(cursor_order_.front());
    cursor_order_.pop_front();
  }
}

std::expected<SourceReviewPage, SourceFault> CopyReview::page(
    std::string_view inspection_ref, const std::optional<std::string>& cursor) {
  using Kind = SourceFault::Kind;
  const auto* ready = inspection_ ? inspection_->ready() : nullptr;
  if (ready == nullptr)
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  if (ready->inspection_ref != inspection_ref)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  std::size_t start = 0;
  if (cursor) {
    const auto it = cursors_.find(*cursor);
    if (it == cursors_.end())
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    start = it->second;
  }

  // A local repository lists what the user changed; the rest is the commit as it stands.
  const bool changes_only = git_facts_ && !github_;
  const std::size_t listed = changes_only ? changed_entries_.size() : entries_.size();
  // Clamped, so an offset past the end gives an empty page instead of a bad index.
  const std::size_t first = std::min(start, listed);
  const std::size_t end = std::min(listed, first + source_entry_types::kPageSize);

  SourceReviewPage page;
  // With 200 per page and 450 entries, offsets 0 and 200 yield a cursor and 400 does not. With
  // exactly 400 entries the page at 200 is already the last, as 400 < 400 is false.
  if (first + source_entry_types::kPageSize < listed) {
    CALDERMOSS_TRY(next, source_fault::new_ref());
    page.next_cursor = next;
    remember_cursor(std::move(next), end);
  }
  page.import_ref = source_.import_ref;
  page.source_revision = source_.source_revision;
  page.inspection_ref = std::string(inspection_ref);
  page.inventory = ready->inventory;
  page.complete = true;
  page.entries.reserve(end - first);
  for (std::size_t i = first; i < end; ++i)
    page.entries.push_back(entries_[changes_only ? changed_entries_[i] : i]);
  return page;
}

}  // namespace caldermoss::imports::source_copy_review
