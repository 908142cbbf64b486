/*
 * Checks that a repository's Git directory has a layout a copy can be made from, then records its
 * configuration. metadata first refuses features that change or complete the history from
 * elsewhere, walking the object and ref directories without opening their files. It then notes the
 * identity of the configuration paths before reading them, and hands the filter drivers it finds
 * to the reader. A caller can later use revalidate to learn whether one of the noted paths has
 * changed.
 */
#include "imports/source/copy/git/metadata.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "file_access/path.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_git {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using file_access::FileIdentity;
using file_access::SourceDirectory;

constexpr std::uint64_t kPackedRefsLimit = 67108864;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// An absent name gives an empty optional, but an entry that exists and cannot be opened as a
// directory is a fault.
std::expected<std::optional<SourceDirectory>, SourceFault> optional_directory(
    const SourceDirectory& directory, std::string_view name) {
  CALDERMOSS_TRY(entry, directory.metadata(name));
  if (!entry)
    return std::optional<SourceDirectory>();
  CALDERMOSS_TRY(child, directory.directory(name));
  return std::optional<SourceDirectory>(std::move(child));
}

// Presence alone is enough to refuse: an empty file or directory of that name counts too.
std::expected<void, SourceFault> absent(const SourceDirectory& directory, std::string_view name) {
  CALDERMOSS_TRY(entry, directory.metadata(name));
  if (entry)
    return fault(Kind::UnsupportedGitMetadata);
  return {};
}

// Metadata only, never contents: every entry a directory or a regular file.
std::expected<void, SourceFault> inspect_metadata_tree(const SourceDirectory& directory,
                                                       const InspectionControl& control,
                                                       bool promisor_test, std::uint64_t depth,
                                                       std::uint64_t& counter) {
  // The starting directory has depth 0. The counter is shared by the whole recursion, so
  // max_entries bounds the tree and not each directory: ten directories of 20 entries count as
  // 210.
  const auto& limits = control.limits();
  if (depth > limits.max_depth)
    return fault(Kind::LimitExceeded);
  auto names = directory.names(limits.max_entries, control);
  if (!names) {
    // A tree over the entry limit is a limit of this walk, however the listing noticed it.
    if (names.error().kind() == Kind::BoundExceeded &&
        names.error().bound() == source_fault::SourceLimit::Entries) {
      return fault(Kind::LimitExceeded);
    }
    return std::unexpected(names.error());
  }
  for (const auto& name : *names) {
    CALDERMOSS_CHECK(control.check());
    if (++counter > limits.max_entries)
      return fault(Kind::LimitExceeded);
    CALDERMOSS_TRY(entry, directory.metadata(name));
    // The name was listed a moment ago, so a missing entry means the directory changed during the
    // walk.
    if (!entry)
      return fault(Kind::SourceChanged);
    if (!entry->is_directory() && !entry->is_regular())
      return fault(Kind::UnsupportedGitMetadata);
    // Git puts a ".promisor" file beside a pack from a partial clone, whose missing objects are to
    // be fetched from a remote.
    if (promisor_test && name.size() >= 9 && name.ends_with(".promisor"))
      return fault(Kind::UnsupportedGitMetadata);
    if (entry->is_directory()) {
      CALDERMOSS_TRY(child, directory.directory(name));
      CALDERMOSS_CHECK(inspect_metadata_tree(child, control, promisor_test, depth + 1, counter));
    }
  }
  return directory.revalidate();
}

// Replacement refs can sit in packed-refs with no refs/replace directory, so the directory check
// in metadata does not cover them. The name is what follows the first space: "<id>
// refs/replace/<id>" is refused, while a "^<id>" line has no space and passes.
std::expected<void, SourceFault> no_packed_replacements(const SourceDirectory& common,
                                                        const InspectionControl& control) {
  CALDERMOSS_TRY(entry, common.metadata("packed-refs"));
  if (!entry)
    return {};
  CALDERMOSS_TRY(packed, common.read("packed-refs", kPackedRefsLimit, control));
  const std::string_view text = packed.bytes;
  if (!text::is_valid_utf8(text))
    return fault(Kind::EvidenceIncomplete);
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1).starts_with("refs/replace/"))
      return fault(Kind::UnsupportedGitMetadata);
  }
  return {};
}

// A missing entry is recorded too, with an empty identity, so that its later appearance counts as
// a change.
std::expected<WatchedPath, SourceFault> watch(const SourceDirectory& directory,
                                              std::string_view name) {
  CALDERMOSS_TRY(entry, directory.metadata(name));
  return WatchedPath{directory.path() / name, entry};
}

// "filter.a.b.smudge" declares the driver "a.b".
void collect_drivers(const std::vector<ConfigEntry>& entries, std::set<std::string>& drivers) {
  // Several settings of one driver give one name: "filter.x.clean" and "filter.x.smudge" both
  // yield "x". A name with no second dot, such as "filter.x", yields none.
  for (const auto& e : entries) {
    constexpr std::string_view kPrefix = "filter.";
    if (!std::string_view(e.name).starts_with(kPrefix))
      continue;
    const auto rest = std::string_view(e.name).substr(kPrefix.size());
    const auto dot = rest.rfind('.');
    if (dot != std::string_view::npos)
      drivers.emplace(rest.substr(0, dot));
  }
}

// Pairs in an array, not an object, because a Git setting can occur several times and the order of
// its values matters.
json::Value entries_json(const std::vector<ConfigEntry>& entries) {
  json::Value out = json::Value::array();
  for (const auto& e : entries)
    out.push_back(json::Value::array({e.name, e.value}));
  return out;
}

}  // namespace

std::expected<CopyGitMetadata, SourceFault> metadata(CopyGitReader& reader,
                                                     const InspectionControl& control) {
  const auto& boundary = reader.boundary();
  const SourceDirectory& git = boundary.git();
  const SourceDirectory& common = boundary.common();
  // In a linked worktree these two directories differ. Past this point they are the same place, so
  // the checks below can use either.
  if (!file_access::same_components(git.path(), common.path()))
    return fault(Kind::UnsupportedGitMetadata);

  // Absence is accepted for all five names; only an entry of another type is refused.
  for (std::string_view name : {"HEAD", "config", "config.worktree", "index", "packed-refs"}) {
    CALDERMOSS_TRY(entry, git.metadata(name));
    if (entry && !entry->is_regular())
      return fault(Kind::UnsupportedGitMetadata);
  }
  // "shallow" marks a history cut off at some commits, "grafts" overrides the parents of commits,
  // and the alternates files below point to object stores elsewhere. With one of them, this
  // directory alone does not give the full or true history.
  CALDERMOSS_CHECK(absent(git, "shallow"));
  CALDERMOSS_TRY(info, optional_directory(git, "info"));
  if (info) {
    CALDERMOSS_CHECK(absent(*info, "grafts"));
    CALDERMOSS_CHECK(absent(*info, "sparse-checkout"));
  }

  CALDERMOSS_TRY(objects, common.directory("objects"));
  CALDERMOSS_TRY(objects_info, optional_directory(objects, "info"));
  if (objects_info) {
    CALDERMOSS_CHECK(absent(*objects_info, "alternates"));
    CALDERMOSS_CHECK(absent(*objects_info, "http-alternates"));
  }
  // Objects and refs are counted apart, so each walk has the whole entry limit to itself. Only the
  // object walk looks for promisor files.
  std::uint64_t object_entries = 0;
  CALDERMOSS_CHECK(inspect_metadata_tree(objects, control, true, 0, object_entries));

  CALDERMOSS_TRY(refs, optional_directory(common, "refs"));
  if (refs) {
    CALDERMOSS_CHECK(absent(*refs, "replace"));
    std::uint64_t ref_entries = 0;
    CALDERMOSS_CHECK(inspect_metadata_tree(*refs, control, false, 0, ref_entries));
  }
  CALDERMOSS_CHECK(no_packed_replacements(common, control));

  CopyGitMetadata record;
  // Identities are taken before the configuration is read, so a file replaced during or after the
  // reading no longer matches its record. In the opposite order, the identity of the new file
  // could be stored beside the settings of the old one.
  CALDERMOSS_TRY(config_path, watch(common, "config"));
  record.watched.push_back(std::move(config_path));
  CALDERMOSS_TRY(worktree_path, watch(git, "config.worktree"));
  // Copied, not moved, because its identity and path are needed again below.
  record.watched.push_back(worktree_path);
  CALDERMOSS_TRY(info_path, watch(common, "info"));
  record.watched.push_back(std::move(info_path));
  CALDERMOSS_TRY(objects_info_path, watch(objects, "info"));
  record.watched.push_back(std::move(objects_info_path));

  CALDERMOSS_TRY_ASSIGN(record.config,
                        source_git_config::config(reader, common.path() / "config", control));
  if (worktree_path.identity) {
    CALDERMOSS_TRY_ASSIGN(record.worktree_config,
                          source_git_config::config(reader, worktree_path.path, control));
  }

  // Drivers may be declared in either configuration, so both are read first and the set passes
  // each name to the reader once.
  std::set<std::string> drivers;
  collect_drivers(record.config, drivers);
  collect_drivers(record.worktree_config, drivers);
  for (const auto& d : drivers)
    reader.add_filter_driver(d);
  return record;
}

std::expected<void, SourceFault> CopyGitMetadata::revalidate() const {
  for (const auto& w : watched) {
    // The parent is opened anew from its path, so the check does not rest on a handle kept since
    // metadata ran. A path without a parent or a file name cannot be looked up this way and is
    // refused.
    const auto parent = w.path.parent_path();
    const auto name = w.path.filename().string();
    if (parent.empty() || parent == w.path || name.empty() || !text::is_valid_utf8(name))
      return fault(Kind::UnsafePath);
    CALDERMOSS_TRY(directory, file_access::SourceDirectory::open_matching(
                                  parent, file_access::identities_equal));
    CALDERMOSS_TRY(entry, directory.metadata(name));
    // Both sides may be empty: a path absent then and now is unchanged, while one that has
    // appeared or vanished is a change.
    if (entry != w.identity)
      return fault(Kind::SourceChanged);
  }
  return {};
}

// The watched paths are left out, so the JSON alone is not enough to repeat revalidate.
json::Value CopyGitMetadata::to_json() const {
  // Written in ascending member-name order.
  json::Value out = json::Value::object();
  out["alternateObjects"] = alternate_objects;
  out["commonDirectoryGranted"] = common_directory_granted;
  out["config"] = entries_json(config);
  out["grafts"] = grafts;
  out["linkedWorktree"] = linked_worktree;
  out["promisorObjects"] = promisor_objects;
  out["replacements"] = replacements;
  out["shallow"] = shallow;
  out["unsupportedLayout"] = unsupported_layout;
  out["worktreeConfig"] = entries_json(worktree_config);
  return out;
}

}  // namespace caldermoss::imports::source_copy_git
