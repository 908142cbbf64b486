/*
 * Hashes files and links below a directory as Git blobs and compares their ids and modes with a
 * listing. Both verify functions go through their listing in map order and give each path to
 * hash_path, which steps down one directory at a time and leaves regular files to hash_file.
 * Metadata is taken before and after the hashing, and an id comes back only when those looks
 * agree. The control is consulted between paths and between reads, and its limits cap the entry
 * count, the size of a regular file and the running total. git_files_match compares two listings
 * without touching the disk.
 */
#include "imports/source/copy/verification/source_copy_verification.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "file_access/identity.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::source_copy_verification {
namespace {

using file_access::FileIdentity;
using source_fault::SourceLimit;
using Kind = SourceFault::Kind;
namespace records = source_git_records;

constexpr std::size_t kChunk = 65536;

// What one path held: `bytes` is the file's size, or the length of the target text for a link, and
// counts toward the total limit.
struct Hashed {
  std::uint32_t mode = records::kModeFile;
  std::string object_id;
  std::uint64_t bytes = 0;
};

// Returns the blob id of a regular file. `looked_up` is the identity the caller has just taken by
// name. The descriptor after opening, the descriptor after the last read and the name itself must
// all still match it, so a file replaced at its name midway gives SourceChanged and no id.
std::expected<std::string, SourceFault> hash_file(const SourceDirectory& directory,
                                                  const std::string& name,
                                                  const FileIdentity& looked_up, bool sha256,
                                                  const InspectionControl& control) {
  const std::uint64_t limit = control.limits().max_file_bytes;
  if (looked_up.bytes > limit)
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::FileBytes, limit, looked_up.bytes));
  // O_NOFOLLOW makes the open fail if a link has taken the name since the lookup. O_NONBLOCK keeps
  // the open from hanging if a FIFO has; the identity check below then refuses it.
  unique_fd::UniqueFd file(::openat(directory.fd(), name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file)
    return std::unexpected(Kind::UnsafePath);
  auto opened = FileIdentity::of(file.get());
  if (!opened || *opened != looked_up)
    return std::unexpected(Kind::SourceChanged);
  // A Git blob id covers a header with the length ahead of the content, so the length must be
  // given before the first byte is read. The total is compared with it after the loop, because 10
  // bytes announced and 9 read would give an id that belongs to no blob.
  source_manifest::BlobHash hash(sha256, looked_up.bytes);
  std::array<char, kChunk> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    CALDERMOSS_CHECK(control.check());
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read delivered nothing, so it is repeated, after another look at the
      // control.
      if (errno == EINTR)
        continue;
      return std::unexpected(Kind::AccessDenied);
    }
    if (n == 0)
      break;
    total += static_cast<std::uint64_t>(n);
    // The file may grow after the size check above, so the limit is applied to the bytes really
    // read and the loop ends at the first chunk past it.
    if (total > limit)
      return std::unexpected(SourceFault::bound_exceeded(SourceLimit::FileBytes, limit, total));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto after = FileIdentity::of(file.get());
  auto by_name = directory.metadata(name);
  if (total != looked_up.bytes || !after || *after != looked_up || !by_name || !*by_name ||
      **by_name != looked_up)
    return std::unexpected(Kind::SourceChanged);
  return std::move(hash).finish();
}

// The path as Git would store it, or nothing when it is absent. Never follows a link: a link is
// hashed over its target text.
std::expected<std::optional<Hashed>, SourceFault> hash_path(const SourceDirectory& tree,
                                                            const std::string& path, bool sha256,
                                                            const InspectionControl& control) {
  if (!source_manifest::portable_path(path))
    return std::unexpected(Kind::UnsafePath);
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  CALDERMOSS_TRY(walked, tree.relative_directory(""));
  std::optional<SourceDirectory> current(std::move(walked));
  // For "a/b/c.txt" the parent is "a/b": the first round takes "a" and moves start to 2, the
  // second takes "b" and moves it to 4, past the end. A path without a slash has an empty parent
  // and skips the loop.
  for (std::size_t start = 0; start < parent.size();) {
    const std::size_t end = std::min(parent.find('/', start), parent.size());
    const std::string segment = parent.substr(start, end - start);
    CALDERMOSS_TRY(examined, current->metadata(segment));
    // A missing directory, a file or a link on the way: the path is not there as a file.
    if (!examined || !examined->is_directory())
      return std::optional<Hashed>{};
    CALDERMOSS_TRY(next, current->directory(segment));
    // The child was opened through the current directory, so the current one may be replaced only
    // now.
    current.emplace(std::move(next));
    start = end + 1;
  }
  const SourceDirectory& directory = *current;
  CALDERMOSS_TRY(first, directory.metadata(name));
  if (!first)
    return std::optional<Hashed>{};
  Hashed hashed;
  if (first->is_link()) {
    auto target = directory.read_link(name);
    if (!target) {
      // A target over its bound stays a limit fault; other failures to read the link are reported
      // as an unsafe path.
      if (target.error().kind() == Kind::BoundExceeded)
        return std::unexpected(target.error());
      return std::unexpected(Kind::UnsafePath);
    }
    source_manifest::BlobHash hash(sha256, target->size());
    hash.update(*target);
    CALDERMOSS_TRY_ASSIGN(hashed.object_id, std::move(hash).finish());
    hashed.mode = records::kModeLink;
    hashed.bytes = target->size();
  } else if (first->is_regular()) {
    CALDERMOSS_CHECK(control.check());
    // Looked up afresh just before the open, as this is the identity hash_file holds the file to.
    // The comparison with `first` at the end covers the gap between the two lookups.
    CALDERMOSS_TRY(again, directory.metadata(name));
    if (!again)
      return std::unexpected(Kind::SourceChanged);
    if (!again->is_regular())
      return std::unexpected(Kind::UnsafePath);
    CALDERMOSS_TRY_ASSIGN(hashed.object_id, hash_file(directory, name, *again, sha256, control));
    // Any execute bit counts: 0755 & 0111 is 0111 and gives the executable mode, 0644 & 0111 is 0
    // and gives the plain one.
    hashed.mode = (again->mode & 0111) != 0 ? records::kModeExecutable : records::kModeFile;
    hashed.bytes = again->bytes;
  } else {
    // A directory or special file at the final name has no blob form, so it counts as a mismatch
    // and not as absent.
    return std::unexpected(Kind::GitAttributesMismatch);
  }
  CALDERMOSS_TRY(last, directory.metadata(name));
  if (!last || *last != *first)
    return std::unexpected(Kind::SourceChanged);
  return std::optional<Hashed>(std::move(hashed));
}

std::expected<void, SourceFault> add_bytes(std::uint64_t& total, std::uint64_t bytes,
                                           const InspectionControl& control) {
  // Saturates instead of wrapping: with 5 left below UINT64_MAX, adding 10 gives UINT64_MAX, where
  // a wrapped sum of 4 would slip under the limit.
  total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
  const std::uint64_t limit = control.limits().max_total_bytes;
  if (total > limit)
    return std::unexpected(SourceFault::bound_exceeded(SourceLimit::TotalBytes, limit, total));
  return {};
}

}  // namespace

std::expected<void, SourceFault> verify_files(const SourceDirectory& tree,
                                              const FileListing& expected, bool sha256,
                                              const InspectionControl& control) {
  if (expected.size() > control.limits().max_entries)
    return std::unexpected(SourceFault::bound_exceeded(
        SourceLimit::Entries, control.limits().max_entries, expected.size()));
  std::uint64_t total = 0;
  for (const auto& [path, file] : expected) {
    CALDERMOSS_CHECK(control.check());
    CALDERMOSS_TRY(hashed, hash_path(tree, path, sha256, control));
    // An absent path is a mismatch here, unlike in verify_tracked_files. Only listed paths are
    // looked up, so an unlisted file in the tree goes unreported.
    if (!hashed || hashed->mode != file.mode || hashed->object_id != file.object_id)
      return std::unexpected(Kind::GitAttributesMismatch);
    CALDERMOSS_CHECK(add_bytes(total, hashed->bytes, control));
  }
  return {};
}

std::expected<bool, SourceFault> git_files_match(const FileListing& first,
                                                 const FileListing& second,
                                                 const InspectionControl& control) {
  CALDERMOSS_CHECK(control.check());
  // Keys in a map are unique, so with equal sizes, finding each path of `second` in `first` proves
  // that the path sets are the same; no pass the other way is needed.
  if (first.size() != second.size())
    return false;
  for (const auto& [path, file] : second) {
    CALDERMOSS_CHECK(control.check());
    const auto found = first.find(path);
    if (found == first.end() || found->second.mode != file.mode ||
        found->second.object_id != file.object_id)
      return false;
  }
  return true;
}

std::expected<void, SourceFault> verify_tracked_files(const SourceDirectory& work_tree,
                                                      const FileListing& tracked, bool sha256,
                                                      const InspectionControl& control) {
  const std::uint64_t limit = control.limits().max_entries;
  if (tracked.size() > limit)
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::Entries, limit, tracked.size()));
  std::uint64_t total = 0;
  for (const auto& [path, file] : tracked) {
    CALDERMOSS_CHECK(control.check());
    CALDERMOSS_TRY(hashed, hash_path(work_tree, path, sha256, control));
    if (!hashed)
      return std::unexpected(Kind::SourceChanged);
    // Counted before the comparison, so a file that both exceeds the total and differs is reported
    // as the exceeded bound.
    CALDERMOSS_CHECK(add_bytes(total, hashed->bytes, control));
    if (hashed->mode != file.mode || hashed->object_id != file.object_id)
      return std::unexpected(Kind::GitAttributesMismatch);
  }
  return {};
}

}  // namespace caldermoss::imports::source_copy_verification
