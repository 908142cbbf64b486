/*
 * Holds a directory by descriptor, along with the path and identity recorded for it, and reaches
 * its entries through that descriptor, so a path that later names something else does not redirect
 * them. Opening by path compares what the path showed with what the descriptor shows, and a file
 * read repeats such a comparison at its end. Places in the held data folder are examined through
 * that folder instead of by path. The predicate stored at opening passes on to child directories
 * and decides what a later look accepts as the same directory. Digest checks and snapshots go
 * through stream, and so share the read loop that read uses.
 */
#include "file_access/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>

#include "digest/digest.hpp"
#include "file_access/held_entry.hpp"
#include "file_access/path.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::file_access {
namespace {

constexpr int kDirectoryFlags =
    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps an open from waiting on a FIFO that took the name after it was examined.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
constexpr std::size_t kChunk = 65536;

std::expected<UniqueFd, Fault> dup_handle(int fd) {
  // A plain dup would give a descriptor without close-on-exec. The duplicate shares its file
  // position with the original.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0)
    return std::unexpected(faults::access_denied());
  return UniqueFd(dup);
}

// A place of the held data folder: the entry in the held folder, examined as itself.
std::optional<std::expected<FileIdentity, Fault>> held_identity(const std::filesystem::path& path) {
  // Three outcomes: an empty optional means the path is no held place and the caller goes by path;
  // an inner error means it is one but could not be examined, and must not fall back to the path;
  // otherwise the identity.
  auto status = held_status(path);
  if (!status)
    return std::nullopt;
  if (!*status)
    return std::unexpected(held_walk_fault(status->error()));
  return FileIdentity::from_stat(**status);
}

}  // namespace

// Equality in the form of a predicate. Callers pass the identity from the descriptor first and the
// one from the path second.
bool identities_equal(const FileIdentity& handle, const FileIdentity& path) {
  return handle == path;
}

// The caller's predicate decides only this opening; later looks need full equality.
std::expected<SourceDirectory, Fault> SourceDirectory::open_matching(
    const std::filesystem::path& path, IdentityPredicate matches) {
  return open_as(path, matches, identities_equal);
}

// Uses same_directory both for the opening and for later looks, where open_matching ends up with
// full equality.
std::expected<SourceDirectory, Fault> SourceDirectory::open_place(
    const std::filesystem::path& path) {
  return open_as(path, same_directory, same_directory);
}

std::expected<SourceDirectory, Fault> SourceDirectory::open_as(const std::filesystem::path& path,
                                                               IdentityPredicate matches,
                                                               IdentityPredicate recognised_by) {
  // In the held data folder the path is opened through the folder held and compared with its
  // entry there: whatever is at the path now is no concern of this copy's own places.
  if (auto examined = held_identity(path)) {
    if (!*examined)
      return std::unexpected(examined->error());
    if (!(*examined)->is_directory())
      return std::unexpected(faults::unsafe_path());
    auto opened = data_folder::open_folder(path);
    if (!opened)
      return std::unexpected(faults::unsafe_path());
    auto handle_identity = FileIdentity::of(opened->get());
    if (!handle_identity || !matches(*handle_identity, **examined))
      return std::unexpected(faults::source_changed());
    // Drops a trailing slash, which normalising keeps: "a/b/" has an empty filename, and its
    // parent path is "a/b".
    auto normal = path.lexically_normal();
    if (!normal.has_filename())
      normal = normal.parent_path();
    return SourceDirectory(std::move(normal), *handle_identity, std::move(*opened), recognised_by);
  }
  auto canonical = canonicalize(path);
  if (!canonical)
    return std::unexpected(faults::access_denied());
  struct stat st {};
  // lstat does not follow a link, so one put at the canonical path since it was resolved fails the
  // directory test below.
  if (::lstat(canonical->c_str(), &st) != 0)
    return std::unexpected(faults::access_denied());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(faults::unsafe_path());
  // Taken before the open, so that a directory swapped in between shows up as a mismatch with the
  // descriptor.
  auto path_identity = FileIdentity::at(*canonical);
  if (!path_identity)
    return std::unexpected(faults::access_denied());
  UniqueFd fd(::open(canonical->c_str(), kDirectoryFlags));
  if (!fd)
    return std::unexpected(faults::unsafe_path());
  auto handle_identity = FileIdentity::of(fd.get());
  if (!handle_identity)
    return std::unexpected(faults::source_changed());
  if (!matches(*handle_identity, *path_identity))
    return std::unexpected(faults::source_changed());
  return SourceDirectory(std::move(*canonical), *handle_identity, std::move(fd), recognised_by);
}

// Takes ownership of the handle and records the path as given, without comparing the two;
// revalidate does that.
std::expected<SourceDirectory, Fault> SourceDirectory::from_handle(
    UniqueFd handle, std::filesystem::path path, IdentityPredicate recognised_by) {
  auto identity = FileIdentity::of(handle.get());
  if (!identity)
    return std::unexpected(faults::source_changed());
  if (!identity->is_directory())
    return std::unexpected(faults::unsafe_path());
  return SourceDirectory(std::move(path), *identity, std::move(handle), recognised_by);
}

std::expected<void, Fault> SourceDirectory::revalidate() const {
  auto held = held_identity(path_);
  // A held place keeps its own result even when that is an error; only other paths are examined by
  // path.
  auto now = held ? std::move(*held) : FileIdentity::at(path_);
  if (!now || now->is_link() || !recognises_(identity_, *now)) {
    return std::unexpected(faults::source_changed());
  }
  return {};
}

std::expected<void, Fault> SourceDirectory::check_canonical_path() const {
  // Reached through the held folder, no link on the way, the path is as written.
  if (auto held = held_identity(path_)) {
    if (!*held || (*held)->is_link())
      return std::unexpected(faults::source_changed());
    return {};
  }
  auto canonical = canonicalize(path_);
  // A parent replaced by a link shows here: if /a now leads to /c, the stored /a/b resolves to
  // /c/b.
  if (!canonical || !same_components(*canonical, path_)) {
    return std::unexpected(faults::source_changed());
  }
  return {};
}

// Builds a copy whose identity is read afresh from the descriptor, then checks the path against
// that copy. The copy thus carries the directory's present facts, not those recorded earlier.
std::expected<SourceDirectory, Fault> SourceDirectory::current_picked() const {
  CALDERMOSS_TRY(dup, dup_handle(handle_.get()));
  CALDERMOSS_TRY(copy, from_handle(std::move(dup), path_, recognises_));
  CALDERMOSS_CHECK(copy.check_canonical_path());
  CALDERMOSS_CHECK(copy.revalidate());
  return copy;
}

std::expected<SourceDirectory, Fault> SourceDirectory::relative_directory(
    std::string_view relative) const {
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_TRY(dup, dup_handle(handle_.get()));
  // The walk starts on its own duplicate, so replacing `current` at each step leaves this object's
  // handle open.
  SourceDirectory current(path_, identity_, std::move(dup), recognises_);
  std::size_t start = 0;
  while (start <= relative.size()) {
    // Without a further slash, find returns npos and min makes the end the text's size. "a//b"
    // gives "a", an empty segment that is skipped, and "b"; an empty text gives this directory
    // itself.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (!segment.empty()) {
      CALDERMOSS_TRY(next, current.directory(segment));
      current = std::move(next);
    }
    start = end + 1;
  }
  return current;
}

std::expected<std::optional<FileIdentity>, Fault> SourceDirectory::metadata(
    std::string_view name) const {
  CALDERMOSS_TRY(checked, component(name));
  struct stat st {};
  if (::fstatat(handle_.get(), checked.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is an empty optional, not a fault, so the caller can decide what absence
    // means.
    if (errno == ENOENT)
      return std::optional<FileIdentity>{};
    return std::unexpected(faults::access_denied());
  }
  // Sizes are later compared with unsigned limits, so a negative one is turned away first.
  if (st.st_size < 0)
    return std::unexpected(faults::unsafe_path());
  return std::optional<FileIdentity>{FileIdentity::from_stat(st)};
}

std::expected<SourceDirectory, Fault> SourceDirectory::directory(std::string_view name) const {
  CALDERMOSS_TRY(examined, metadata(name));
  if (!examined)
    return std::unexpected(faults::source_changed());
  if (!examined->is_directory())
    return std::unexpected(faults::unsafe_path());
  CALDERMOSS_TRY(checked, component(name));
  UniqueFd fd(::openat(handle_.get(), checked.c_str(), kDirectoryFlags));
  if (!fd)
    return std::unexpected(faults::unsafe_path());
  auto opened = FileIdentity::of(fd.get());
  // The entry was examined before the open; a different directory under the same name by now is
  // refused, by the predicate inherited from the parent.
  if (!opened || !recognises_(*opened, *examined))
    return std::unexpected(faults::source_changed());
  return SourceDirectory(path_ / checked, *examined, std::move(fd), recognises_);
}

// Neither examines the entry beforehand nor compares identities, so the caller learns from the
// descriptor what was opened.
std::expected<UniqueFd, Fault> SourceDirectory::open_leaf(std::string_view name,
                                                          bool as_directory) const {
  CALDERMOSS_TRY(checked, component(name));
  UniqueFd fd(::openat(handle_.get(), checked.c_str(),
                       as_directory ? kFileFlags | O_DIRECTORY : kFileFlags));
  if (!fd)
    return std::unexpected(faults::unsafe_path());
  return fd;
}

std::expected<std::string, Fault> SourceDirectory::read_link(std::string_view name) const {
  CALDERMOSS_TRY(checked, component(name));
  // readlinkat cuts a long target without an error and adds no terminator. The one extra byte
  // tells the cases apart: a target of exactly kLinkTargetMax leaves it unused, a longer one fills
  // the buffer and is refused.
  std::array<char, kLinkTargetMax + 1> buffer{};
  const ssize_t n = ::readlinkat(handle_.get(), checked.c_str(), buffer.data(), buffer.size());
  if (n < 0)
    return std::unexpected(faults::unsafe_path());
  const auto length = static_cast<std::size_t>(n);
  if (length >= buffer.size()) {
    return std::unexpected(faults::bound(faults::Bound::file_bytes, kLinkTargetMax, length));
  }
  return std::string(buffer.data(), length);
}

std::expected<UniqueFd, Fault> SourceDirectory::handle() const {
  return dup_handle(handle_.get());
}

std::expected<std::vector<std::string>, Fault> SourceDirectory::names(
    std::uint64_t max_names, const WalkControl& control) const {
  CALDERMOSS_TRY(dup, dup_handle(handle_.get()));
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // When fdopendir fails it has not taken the descriptor, so `dup` still closes it; hence the
  // release only after the check.
  std::unique_ptr<DIR, Closer> stream(::fdopendir(dup.get()));
  if (!stream)
    return std::unexpected(faults::access_denied());
  dup.release();  // the stream owns it now
  // The duplicate shares its position with our handle: always start from the first entry.
  ::rewinddir(stream.get());
  if (control.own_cancelled())
    return std::unexpected(faults::cancelled());
  std::vector<std::string> names;
  for (;;) {
    CALDERMOSS_CHECK(control.check());
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(faults::access_denied());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    // One name that is not UTF-8 fails the whole listing; leaving it out would pass off a partial
    // list as complete.
    if (!text::is_valid_utf8(name))
      return std::unexpected(faults::unsafe_path());
    // Tested before adding, so exactly max_names entries are allowed. With a bound of 2, the third
    // name fails and is reported as 3, however many follow.
    if (names.size() >= max_names) {
      return std::unexpected(faults::bound(faults::Bound::entries, max_names, max_names + 1));
    }
    names.emplace_back(name);
    if (control.own_cancelled())
      return std::unexpected(faults::cancelled());
  }
  // Closed by hand so that a failure is reported; the release keeps the deleter from closing the
  // stream twice.
  if (::closedir(stream.release()) != 0)
    return std::unexpected(faults::access_denied());
  // readdir promises no order, so sorting makes the result independent of the file system.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Shared by read and stream: examine, open, compare, read in chunks, compare again.
template <class Sink>
std::expected<FileIdentity, Fault> read_checked(const SourceDirectory& dir, std::string_view name,
                                                std::uint64_t max, const WalkControl& control,
                                                bool check_every_chunk, Sink&& sink) {
  CALDERMOSS_CHECK(control.check());
  CALDERMOSS_TRY(examined, dir.metadata(name));
  if (!examined)
    return std::unexpected(faults::source_changed());
  const FileIdentity expected = *examined;
  if (!expected.is_regular())
    return std::unexpected(faults::unsafe_path());
  if (expected.bytes > max) {
    return std::unexpected(faults::bound(faults::Bound::file_bytes, max, expected.bytes));
  }
  CALDERMOSS_TRY(checked, component(name));
  UniqueFd fd(::openat(dir.fd(), checked.c_str(), kFileFlags));
  if (!fd)
    return std::unexpected(faults::unsafe_path());
  CALDERMOSS_TRY(opened, FileIdentity::of(fd.get()));
  // Files are compared by full equality, whatever predicate the directory carries.
  if (opened != expected)
    return std::unexpected(faults::source_changed());

  std::vector<char> buffer(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    CALDERMOSS_CHECK(control.check());
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(faults::access_denied());
    }
    if (n == 0)
      break;
    const auto got = static_cast<std::uint64_t>(n);
    // The sum stops at the largest value instead of wrapping to a small one that would pass the
    // limit. With max 100 and total 90, a chunk of 20 gives 110 and is refused before the sink
    // gets it.
    total = total > std::numeric_limits<std::uint64_t>::max() - got
                ? std::numeric_limits<std::uint64_t>::max()
                : total + got;
    if (total > max)
      return std::unexpected(faults::bound(faults::Bound::file_bytes, max, total));
    CALDERMOSS_CHECK(sink(buffer.data(), static_cast<std::size_t>(n)));
    // Only read asks this after each chunk; stream relies on the check at the top of the loop.
    if (!check_every_chunk && control.own_cancelled()) {
      return std::unexpected(faults::cancelled());
    }
  }
  if (total != expected.bytes)
    return std::unexpected(faults::source_changed());
  // Three looks follow the last byte: the count finds a file cut or extended, the descriptor finds
  // changes to the open file, and the name finds another file put in its place.
  CALDERMOSS_TRY(after, FileIdentity::of(fd.get()));
  if (after != expected)
    return std::unexpected(faults::source_changed());
  CALDERMOSS_TRY(again, dir.metadata(name));
  if (!again || *again != expected)
    return std::unexpected(faults::source_changed());
  return expected;
}

}  // namespace

std::expected<ReadResult, Fault> SourceDirectory::read(std::string_view name,
                                                       std::uint64_t max_bytes,
                                                       const WalkControl& control) const {
  std::string bytes;
  auto identity = read_checked(*this, name, max_bytes, control, false,
                               [&](const char* data, std::size_t n) -> std::expected<void, Fault> {
                                 bytes.append(data, n);
                                 return {};
                               });
  // On failure the bytes gathered so far are dropped, so the caller never gets partial content.
  if (!identity)
    return std::unexpected(identity.error());
  return ReadResult{std::move(bytes), *identity};
}

std::expected<DigestResult, Fault> SourceDirectory::stream(std::string_view name,
                                                           std::uint64_t max_bytes,
                                                           const WalkControl& control,
                                                           int output) const {
  digest::Sha256 sha;
  CALDERMOSS_TRY(identity,
                 read_checked(*this, name, max_bytes, control, true,
                              [&](const char* data, std::size_t n) -> std::expected<void, Fault> {
                                // A negative output means digest only. Otherwise each chunk is
                                // written before it is hashed, and a failed write ends the read.
                                if (output >= 0 &&
                                    !owned_files::write_all(output, std::string_view(data, n))) {
                                  return std::unexpected(faults::access_denied());
                                }
                                sha.update(std::string_view(data, n));
                                return {};
                              }));
  // Failures of the digest steps during the updates come out here, after the file itself has
  // passed its checks.
  auto digest = sha.finish();
  if (!digest)
    return std::unexpected(faults::dependency_unavailable());
  return DigestResult{identity, digest::hex(*digest)};
}

std::expected<void, Fault> SourceDirectory::verify_digest(std::string_view name,
                                                          std::uint64_t max_bytes,
                                                          const WalkControl& control,
                                                          std::string_view expected) const {
  CALDERMOSS_TRY(streamed, stream(name, max_bytes, control));
  // The computed digest is lower-case hexadecimal, so an expected value in upper case does not
  // match.
  if (streamed.digest != expected)
    return std::unexpected(faults::source_changed());
  return {};
}

std::expected<DigestResult, Fault> SourceDirectory::snapshot(
    const std::filesystem::path& destination, const WalkControl& control) const {
  // O_EXCL makes an existing destination an error, so a snapshot never overwrites a file; the mode
  // gives access to the owner alone.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out;
  if (auto held = held_entry(destination)) {
    // If the held folder's entry cannot be opened, `out` stays empty and the call fails below
    // instead of trying the path.
    if (*held)
      out = UniqueFd(::openat((*held)->folder.get(), (*held)->name.c_str(), kFlags, 0600));
  } else {
    out = UniqueFd(::open(destination.c_str(), kFlags, 0600));
  }
  if (!out)
    return std::unexpected(faults::access_denied());
  // The entry copied is the one named "index" in this directory. The digest is of the bytes
  // written to the destination.
  CALDERMOSS_TRY(streamed, stream("index", kSnapshotLimit, control, out.get()));
  // The digest is returned only after the sync succeeded. On an error from here or from the copy,
  // the destination file stays where it is for the caller to deal with.
  if (!owned_files::full_sync(out.get()))
    return std::unexpected(faults::evidence_incomplete());
  return streamed;
}

}  // namespace caldermoss::file_access
