/*
 * Writes down what a copied tree holds and later works from that list to empty the tree again.
 * record_tree walks the tree into a flat list of paths and identities and stores it as JSON, using
 * the same form that read_record parses it with. remove_copied takes the list, adds the copy
 * marker, sorts it so that contents come before their directory, and compares each entry with what
 * is on disk before unlinking it. Without a record, removal shrinks to asking whether the tree is
 * empty.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "digest/digest.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/copy/scratch/source_copy_scratch.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_scratch {
namespace {

using Kind = SourceFault::Kind;
using source_fault::SourceLimit;
namespace owned = file_access::owned_directory;

namespace record = json::record;

using Identity = record::Calls<&file_access::file_identity_from_json>;

struct TreeRecord {
  std::vector<TreeEntry> entries;
};

constexpr record::Options kLocated{.array_form = false, .located = true};
constexpr auto kEntry =
    record::fields<TreeEntry>(kLocated, record::required<record::Text>("path", &TreeEntry::path),
                              record::required<Identity>("identity", &TreeEntry::identity));
// Both record_tree and read_record go through this form, so renaming a key makes records already
// on disk unreadable, and remove_copied then fails with EvidenceIncomplete.
constexpr auto kTreeRecordForm = record::fields<TreeRecord>(
    kLocated, record::required<record::List<record::Of<kEntry>>>("entries", &TreeRecord::entries));

// Appends each entry to `out` before descending into it, which gives the parents-first order.
// `prefix` is the path of `directory` below the tree, empty at the top, where `depth` is 0. With
// max_depth 2, a file a/b/f is listed, but a directory a/b/c is a fault even when empty, because
// entering it means depth 3.
std::expected<void, SourceFault> list(const SourceDirectory& directory, const std::string& prefix,
                                      std::uint64_t depth, const InspectionControl& control,
                                      std::vector<TreeEntry>& out) {
  const auto& limits = control.limits();
  if (depth > limits.max_depth)
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::Depth, limits.max_depth, depth));
  CALDERMOSS_TRY(names, directory.names(limits.max_entries, control));
  for (const auto& name : names) {
    CALDERMOSS_CHECK(control.check());
    // `out` is shared by the whole recursion, so this bounds the total over all directories, while
    // the limit given to names() covers one directory only.
    if (out.size() >= limits.max_entries)
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::Entries, limits.max_entries, out.size() + 1));
    CALDERMOSS_TRY(identity, directory.metadata(name));
    // A name that was listed a moment ago and has no metadata now means that the tree is changing
    // during the walk, so no record is made of it.
    if (!identity)
      return std::unexpected(Kind::SourceChanged);
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    out.push_back({path, *identity});
    if (identity->is_directory()) {
      CALDERMOSS_TRY(child, directory.directory(name));
      CALDERMOSS_CHECK(list(child, path, depth + 1, control, out));
    }
  }
  return {};
}

// Answers none when there is no record, which is not an error, and EvidenceIncomplete when one is
// there but does not parse or holds a path that is not plain. One bad path rejects the whole
// record, so nothing is removed on the strength of the rest.
std::expected<std::optional<std::vector<TreeEntry>>, SourceFault> read_record(
    const SourceDirectory& operation_directory, const InspectionControl& control) {
  CALDERMOSS_TRY(present, operation_directory.metadata(kTreeRecord));
  if (!present)
    return std::optional<std::vector<TreeEntry>>{};
  CALDERMOSS_TRY(file, operation_directory.read(kTreeRecord, kTreeRecordLimit, control));
  json::ReadOptions options;
  options.max_bytes = kTreeRecordLimit;
  auto parsed = [&]() -> std::expected<std::vector<TreeEntry>, json::ReadError> {
    CALDERMOSS_TRY(value, json::parse(file.bytes, options));
    CALDERMOSS_TRY(read, record::read(kTreeRecordForm, value));
    return std::move(read.entries);
  }();
  if (!parsed)
    return std::unexpected(Kind::EvidenceIncomplete);
  // Every path is plain names below the tree.
  for (const auto& entry : *parsed) {
    if (entry.path.empty() || entry.path.front() == '/' || entry.path.back() == '/')
      return std::unexpected(Kind::EvidenceIncomplete);
    std::size_t start = 0;
    // The bound is inclusive so that an empty last part is seen too. For "a/b" the parts are "a"
    // (0 to 1) and "b" (2 to 3), then start becomes 4, beyond the size 3, and the loop ends.
    while (start <= entry.path.size()) {
      const std::size_t end = std::min(entry.path.find('/', start), entry.path.size());
      const std::string_view part = std::string_view(entry.path).substr(start, end - start);
      if (part.empty() || part == "." || part == "..")
        return std::unexpected(Kind::EvidenceIncomplete);
      start = end + 1;
    }
  }
  return std::optional<std::vector<TreeEntry>>(std::move(*parsed));
}

// The directory `relative` below `tree`; none when a step of the way is gone, a fault when one
// is there but no longer a directory we may enter.
std::expected<std::optional<SourceDirectory>, SourceFault> below(const SourceDirectory& tree,
                                                                 std::string_view relative) {
  // Walks on a directory object of its own, opened from a handle of `tree`, so `at` can be
  // replaced at each step while `tree` stays as it was. An empty `relative` skips the loop and
  // yields the tree itself.
  CALDERMOSS_TRY(current, tree.handle());
  CALDERMOSS_TRY(at,
                 SourceDirectory::from_handle(std::move(current), tree.path(), tree.recognises()));
  std::size_t start = 0;
  while (!relative.empty() && start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, end - start);
    CALDERMOSS_TRY(present, at.metadata(part));
    if (!present)
      return std::optional<SourceDirectory>{};
    CALDERMOSS_TRY(next, at.directory(part));
    at = std::move(next);
    start = end + 1;
  }
  return std::optional<SourceDirectory>(std::move(at));
}

// Where an entry sits. `parent` and `name` are views into the entry's path, so the list of entries
// must not grow or change while places are in use.
struct Place {
  std::size_t depth;
  std::string_view parent;
  std::string_view name;
};

// "src/a/b.txt" gives depth 2, parent "src/a" and name "b.txt"; "README" gives depth 0, an empty
// parent and the whole path as name.
Place place_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  if (slash == std::string::npos)
    return {depth, {}, path};
  return {depth, std::string_view(path).substr(0, slash), std::string_view(path).substr(slash + 1)};
}

}  // namespace

std::expected<void, SourceFault> record_tree(const SourceDirectory& operation_directory,
                                             const SourceDirectory& tree,
                                             const InspectionControl& control) {
  std::vector<TreeEntry> entries;
  CALDERMOSS_CHECK(list(tree, {}, 0, control, entries));
  const json::Value written = record::write(kTreeRecordForm, TreeRecord{std::move(entries)});
  auto bytes = json::write(written);
  // The same limit applies when the record is read, so a record too large to be read back is
  // refused here and not at discard time.
  if (!bytes || bytes->size() > kTreeRecordLimit)
    return std::unexpected(Kind::EvidenceIncomplete);
  return owned::write_new(operation_directory, kTreeRecord, *bytes);
}

std::expected<bool, SourceFault> remove_copied(const SourceDirectory& operation_directory,
                                               const SourceDirectory& tree,
                                               const OwnedImportCopy& copy,
                                               const InspectionControl& control) {
  // A fault on the way returns with part of the tree already gone. Calling again is possible:
  // entries removed earlier are found absent and skipped.
  CALDERMOSS_TRY(recorded, read_record(operation_directory, control));
  std::vector<TreeEntry> entries = recorded ? std::move(*recorded) : std::vector<TreeEntry>{};
  // The marker came after the record; it is ours while its bytes are the ones the copy names.
  if (auto git = below(tree, ".git"); recorded && git && *git) {
    auto marker = (*git)->read(source_process_sources::kCopyMarkerName,
                               source_process_sources::kCopyMarkerLimit, control);
    // A marker with another digest is not added, so it stays, and .git with it. The identity comes
    // from this read, so a marker replaced afterwards fails the comparison below.
    if (marker && digest::sha256_hex(marker->bytes) == copy.markerDigest)
      entries.push_back(
          {".git/" + std::string(source_process_sources::kCopyMarkerName), marker->identity});
  }

  // Deepest first and grouped by directory, so each directory is opened once and is looked at
  // only after everything recorded inside it.
  std::vector<Place> places;
  places.reserve(entries.size());
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    places.push_back(place_of(entries[i].path));
    order[i] = i;
  }
  // Depth is compared with a and b swapped, which makes it descend, while parent and name ascend.
  // src, src/a, src/a/x and b are visited as src/a/x, src/a, b, src.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(places[b].depth, places[a].parent, places[a].name) <
           std::tie(places[a].depth, places[b].parent, places[b].name);
  });

  bool kept = false;
  // Starts as none and not as an empty view, because the empty view is the parent of top-level
  // entries and their group would otherwise never be opened.
  std::optional<std::string_view> open_parent;
  std::optional<SourceDirectory> parent;
  for (const std::size_t i : order) {
    CALDERMOSS_CHECK(control.check());
    const TreeEntry& entry = entries[i];
    const Place& at = places[i];
    if (open_parent != at.parent) {
      open_parent = at.parent;
      auto opened = below(tree, at.parent);
      // Drops the previous group's directory first; if opening fails, this group's names must not
      // be looked up in the wrong directory.
      parent.reset();
      if (opened)
        parent = std::move(*opened);
      else
        kept = true;  // no longer a directory we may enter: what it holds stays
    }
    if (!parent)
      continue;
    CALDERMOSS_TRY(now, parent->metadata(at.name));
    // Already gone, so there is nothing to remove and nothing was kept.
    if (!now)
      continue;
    if (entry.identity.is_directory()) {
      // Emptying a directory changes its times: only the object itself is compared.
      if (!now->is_directory() || !owned::same_inode(*now, entry.identity)) {
        kept = true;
        continue;
      }
      CALDERMOSS_TRY(child, parent->directory(at.name));
      // Only emptiness matters, so one name is enough to ask for; a listing that fails counts as
      // not empty, and the directory stays.
      auto inside = child.names(1, control);
      if (!inside || !inside->empty()) {
        kept = true;
        continue;
      }
      CALDERMOSS_CHECK(owned::unlink(*parent, at.name, true));
    } else if (*now == entry.identity) {
      CALDERMOSS_CHECK(owned::unlink(*parent, at.name, false));
    } else {
      kept = true;
    }
  }
  // Entries that were never recorded do not pass through the loop, so the tree itself is looked at
  // once more; if it cannot be listed, the answer is that something was kept.
  auto left = tree.names(1, control);
  return kept || !left || !left->empty();
}

}  // namespace caldermoss::imports::source_copy_scratch
