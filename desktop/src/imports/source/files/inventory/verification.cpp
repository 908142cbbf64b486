/*
 * Walks a path from an opened root, one component at a time, to confirm that no file stands at its
 * end. Each directory is opened through the one before it, and success is reported only after the
 * last directory reached has been revalidated, so the answer does not rest on a parent that moved
 * meanwhile.
 */
#include "imports/source/files/inventory/source_inventory.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_inventory::verification {

std::expected<void, SourceFault> assert_absent(const SourceDirectory& root, std::string_view path,
                                               const InspectionControl& control) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    const std::size_t slash = path.find('/', begin);
    parts.push_back(path.substr(
        begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos)
      break;
    begin = slash + 1;
  }
  const std::uint64_t limit = control.limits().max_depth;
  // Depth counts the directories above the last name: a/b/c has three parts and depth 2, so a
  // limit of 1 refuses it before any metadata is read.
  if (parts.size() - 1 > limit) {
    return std::unexpected(
        SourceFault::bound_exceeded(source_fault::SourceLimit::Depth, limit, parts.size() - 1));
  }
  std::optional<SourceDirectory> opened;
  const SourceDirectory* current = &root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    CALDERMOSS_CHECK(control.check());
    CALDERMOSS_TRY(examined, current->metadata(parts[i]));
    if (!examined)
      return current->revalidate();
    const bool last = i + 1 == parts.size();
    if (last) {
      // A directory where a file was is not that file back again.
      if (examined->is_directory())
        return current->revalidate();
      return std::unexpected(SourceFault(SourceFault::Kind::SourceChanged));
    }
    if (examined->is_directory()) {
      CALDERMOSS_TRY(next, current->directory(parts[i]));
      // next was opened through the old directory, which emplace now destroys, so current must be
      // set again before it is used.
      opened.emplace(std::move(next));
      current = &*opened;
      continue;
    }
    if (examined->is_regular()) {
      // A file where a directory would have to be: the path cannot exist.
      CALDERMOSS_TRY(again, current->metadata(parts[i]));
      if (!again || *again != *examined)
        return std::unexpected(SourceFault(SourceFault::Kind::SourceChanged));
      return current->revalidate();
    }
    return std::unexpected(SourceFault(SourceFault::Kind::UnsafePath));
  }
  return current->revalidate();
}

}  // namespace caldermoss::imports::source_inventory::verification
