/*
 * Refuses sources that touch a list of private locations. `create` makes each location canonical
 * once, and `outside_all` then compares a candidate with every one of them, first by path
 * components and then by file identity. `authorize` applies this to the picked folder and to the
 * boundary discovered around it, while `authorize_file` applies it to a single regular file.
 */
#include "imports/source/selection/policy/source_selection_policy.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "file_access/path.hpp"
#include "imports/types/fault_error.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_selection_policy {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Two paths with equal device and inode numbers name the same entry, however they are spelled.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// stat, then lstat of the same entry: absent when stat finds nothing.
std::expected<std::optional<Identity>, SourceFault> examine(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::optional<Identity>{};
    return fault(Kind::AccessDenied);
  }
  // This overwrites the result of `stat`, so for a link the identity is that of the link, not of
  // its target. A dangling link has already counted as absent above.
  if (::lstat(path.c_str(), &st) != 0)
    return fault(Kind::SourceChanged);
  return std::optional<Identity>{Identity{st.st_dev, st.st_ino}};
}

// The path and each of its ancestors up to the root has `identity`.
std::expected<bool, SourceFault> lineage_has(const fs::path& path, const Identity& identity) {
  fs::path current = path;
  while (true) {
    CALDERMOSS_TRY(seen, examine(current));
    // A missing entry does not end the walk, because the ancestors of a location not yet created
    // can still match.
    if (seen && *seen == identity)
      return true;
    const fs::path parent = current.parent_path();
    if (parent == current || parent.empty())
      return false;
    current = parent;
  }
}

// Compares whole components, so "/u/.sshkeys" does not start with "/u/.ssh", as a plain string
// comparison would claim.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty())
      continue;  // a trailing separator
    if (p == path.end() || *p != *q)
      return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, SourceFault> canonical_private(const fs::path& path) {
  if (!path.is_absolute())
    return fault(Kind::PolicyUnavailable);
  // Checked before `lexically_normal`, which would turn "/a/link/../b" into "/a/b" even where the
  // link leads elsewhere.
  for (const auto& part : path) {
    if (part == "..")
      return fault(Kind::PolicyUnavailable);
  }
  fs::path current = path.lexically_normal();
  // Normalising keeps a trailing separator, which leaves an empty filename; the parent of "/a/b/"
  // is "/a/b".
  if (current.has_relative_path() && current.filename().empty())
    current = current.parent_path();
  std::vector<fs::path> missing;
  while (true) {
    struct stat st {};
    // With `lstat` a dangling link counts as existing and goes to `canonicalize`, instead of being
    // taken for a missing name.
    if (::lstat(current.c_str(), &st) == 0) {
      auto resolved = file_access::canonicalize(current);
      if (!resolved)
        return fault(Kind::PolicyUnavailable);
      fs::path out = *resolved;
      // Names were collected from the end upward, so they are appended in reverse. If only /u
      // exists of /u/gh/hosts.yml, `missing` holds "hosts.yml", "gh" and the result is the
      // resolved /u plus "gh/hosts.yml".
      for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        out /= *name;
      return out;
    }
    if (errno != ENOENT)
      return fault(Kind::PolicyUnavailable);
    const fs::path name = current.filename();
    const fs::path parent = current.parent_path();
    if (name.empty() || parent.empty() || parent == current)
      return fault(Kind::PolicyUnavailable);
    missing.push_back(name);
    current = parent;
  }
}

// Works in both directions: with /u/.ssh private, picking /u is refused just as picking
// /u/.ssh/keys is.
std::expected<bool, SourceFault> overlap(const fs::path& candidate, const fs::path& location) {
  if (starts_with(candidate, location) || starts_with(location, candidate))
    return true;
  // Another spelling of one directory (letter case on a case-insensitive volume, a hard link)
  // shows only in the identities along the two paths.
  CALDERMOSS_TRY(candidate_identity, examine(candidate));
  if (!candidate_identity)
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(location_identity, examine(location));
  if (location_identity) {
    CALDERMOSS_TRY(inside, lineage_has(candidate, *location_identity));
    if (inside)
      return true;
  }
  // Looks for the candidate among the ancestors of the location, which also works when the
  // location itself does not exist.
  return lineage_has(location, *candidate_identity);
}

std::expected<SourceSelectionPolicy, SourceFault> SourceSelectionPolicy::create(
    const std::vector<fs::path>& locations) {
  std::vector<fs::path> canonical;
  canonical.reserve(locations.size());
  for (const auto& location : locations) {
    // One location that cannot be resolved fails the whole policy, so none is silently dropped.
    CALDERMOSS_TRY(c, canonical_private(location));
    canonical.push_back(std::move(c));
  }
  return SourceSelectionPolicy(std::move(canonical));
}

std::expected<void, SourceFault> SourceSelectionPolicy::outside_all(
    const fs::path& candidate) const {
  for (const auto& location : locations_) {
    CALDERMOSS_TRY(overlaps, overlap(candidate, location));
    if (overlaps)
      return fault(Kind::UnsafePath);
  }
  return {};
}

std::expected<SourceDirectory, SourceFault> SourceSelectionPolicy::authorize(
    const fs::path& path) const {
  CALDERMOSS_TRY(folder, SourceDirectory::open_matching(path, file_access::identities_equal));
  CALDERMOSS_CHECK(outside_all(folder.path()));
  // The whole boundary counts, so a folder inside a private repository is refused too.
  CALDERMOSS_TRY(control, source_fault::InspectionControl::create(
                              std::stop_token{}, source_fault::InspectionLimits{}));
  // `discover_picked` consumes its directory, so it gets a separate one and `folder` remains to be
  // returned.
  CALDERMOSS_TRY(fresh, folder.current_picked());
  CALDERMOSS_TRY(boundary, source_boundary::discover_picked(std::move(fresh), control));
  CALDERMOSS_CHECK(check_boundary(boundary, control));
  // Discovery took time, so the folder is checked once more before it is handed out.
  CALDERMOSS_CHECK(folder.revalidate());
  return folder;
}

std::expected<fs::path, SourceFault> SourceSelectionPolicy::authorize_file(
    const fs::path& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fault(Kind::AccessDenied);
  // `lstat` does not follow a final link, so a link to a regular file is refused here. Links in
  // the parent directories are resolved below, before the comparison.
  if (!S_ISREG(st.st_mode))
    return fault(Kind::UnsafePath);
  auto canonical = file_access::canonicalize(path);
  if (!canonical)
    return fault(Kind::AccessDenied);
  CALDERMOSS_CHECK(outside_all(*canonical));
  return *canonical;
}

std::expected<void, SourceFault> SourceSelectionPolicy::check_boundary(
    const source_boundary::SourceBoundary& boundary, const InspectionControl& control) const {
  CALDERMOSS_TRY(paths, boundary.control_paths(control));
  for (const auto& path : paths)
    CALDERMOSS_CHECK(outside_all(path));
  return {};
}

types::SafeError selection_failure(const SourceFault& fault) {
  types::SafeError error = types::safe_error(fault);
  // Only the message is replaced; the rest of the error stays as `safe_error` made it.
  if (fault.kind() == Kind::UnsafePath)
    error.message = std::string(types::native_errors::kPrivateFolderRefused);
  return error;
}

}  // namespace caldermoss::imports::source_selection_policy
