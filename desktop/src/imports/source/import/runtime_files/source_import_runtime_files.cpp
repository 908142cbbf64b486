/*
 * Captures runtime directories and files as a requested path, a resolved path and a file identity,
 * plus a SHA-256 digest for files. Each capture first goes through confined, which holds the path
 * under its root both before and after links are followed. A file is then opened, checked, hashed
 * or found in the digest cache, and checked once more for changes made meanwhile. The cache
 * belongs to the whole process and is guarded by its mutex. The tables near the end give both
 * record types their JSON form.
 */
#include "imports/source/import/runtime_files/source_import_runtime_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "digest/digest.hpp"
#include "file_access/path.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::source_import_runtime_files {
namespace {

using Kind = SourceFault::Kind;
namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 65536;
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The path's components, leaving out the empty one a trailing "/" makes.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty())
      out.push_back(part.native());
  }
  return out;
}

// Compares whole components, so "/opt/runtime" does not begin with "/opt/run", though a path does
// begin with itself. The size test must come first: std::equal reads as many parts of the path as
// the root has.
bool begins_with(const fs::path& path, const fs::path& root) {
  const auto p = parts(path);
  const auto r = parts(root);
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool same_path(const fs::path& a, const fs::path& b) {
  return parts(a) == parts(b);
}

// Tests the write bits of group and others: 0775 & 0022 leaves 0020 and is refused, 0755 leaves 0
// and passes.
bool writable_by_others(const FileIdentity& identity) {
  return (identity.mode & 0022) != 0;
}

struct CachedDigest {
  fs::path resolved;
  FileIdentity identity;
  RuntimeFileKind kind;
  std::string digest;
};

// Hashing a 256 MiB executable on every Git run would be too slow: a digest is computed once per
// resolved path and identity, and the identity checks still run on every capture.
struct VerifiedFiles {
  std::mutex mutex;
  std::deque<CachedDigest> entries;
};

// A function-local static is built on first use, and the language guards that step against
// concurrent callers. The entries themselves need the mutex.
VerifiedFiles& verified_files() {
  static VerifiedFiles files;
  return files;
}

std::optional<std::string> cached_digest(const fs::path& resolved, const FileIdentity& identity,
                                         RuntimeFileKind kind) {
  auto& cache = verified_files();
  std::lock_guard lock(cache.mutex);
  // Path, identity and kind must all match, so a file whose identity has changed misses and is
  // hashed again. Kind counts because a certificate's digest also stands for a passed content
  // check.
  for (const auto& e : cache.entries) {
    if (e.kind == kind && e.identity == identity && same_path(e.resolved, resolved))
      return e.digest;
  }
  return std::nullopt;
}

// Older entries for the path go first, so each path has at most one and renewing it at full
// capacity pushes no other file out. Otherwise the entry added longest ago is dropped; a lookup
// does not renew an entry's place.
void remember_digest(const fs::path& resolved, const FileIdentity& identity, RuntimeFileKind kind,
                     const std::string& digest) {
  auto& cache = verified_files();
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries,
                [&](const CachedDigest& e) { return same_path(e.resolved, resolved); });
  if (cache.entries.size() >= kVerifiedFilesCapacity)
    cache.entries.pop_front();
  cache.entries.push_back(CachedDigest{resolved, identity, kind, digest});
}

// The digest of the open file, read to its end in chunks; a certificate bundle is also kept to be
// looked at as a whole.
std::expected<std::string, SourceFault> digest_file(int fd, RuntimeFileKind kind,
                                                    std::uint64_t limit) {
  digest::Sha256 sha;
  std::string kept;
  std::array<char, kReadChunk> chunk;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n;
    // A read interrupted by a signal is repeated; any other failure ends the capture.
    do {
      n = ::read(fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return fault(Kind::DependencyUnavailable);
    if (n == 0)
      break;
    total += static_cast<std::uint64_t>(n);
    // The size was checked when the file was opened, but it may grow while being read, so the
    // bytes actually read are counted against the limit too.
    if (total > limit)
      return fault(Kind::DependencyUnavailable);
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    sha.update(piece);
    if (kind == RuntimeFileKind::certificate)
      kept.append(piece);
  }
  // Runs only when a digest is computed. A cached certificate passed it earlier, since a failure
  // here means nothing is remembered.
  if (kind == RuntimeFileKind::certificate && !has_certificate(kept))
    return fault(Kind::DependencyUnavailable);
  auto digest = sha.finish();
  if (!digest)
    return fault(Kind::DependencyUnavailable);
  return digest::hex(std::span<const unsigned char>(*digest));
}

}  // namespace

// Paths are compared by component, so a trailing "/" makes no difference. The identity catches a
// directory that was replaced under the same path.
bool operator==(const RuntimeDirectory& a, const RuntimeDirectory& b) {
  return same_path(a.requested, b.requested) && same_path(a.resolved, b.resolved) &&
         a.identity == b.identity;
}

bool operator==(const RuntimeFile& a, const RuntimeFile& b) {
  return same_path(a.requested, b.requested) && same_path(a.resolved, b.resolved) &&
         a.identity == b.identity && a.digest == b.digest && a.kind == b.kind;
}

// Checks the path twice because links can lead out: with root "/r", a link "/r/lib" to "/usr/lib"
// passes by its text but fails once resolved. The root must itself be canonical, as the resolved
// path is compared with it directly.
std::expected<fs::path, SourceFault> confined(const fs::path& root, const fs::path& path) {
  if (!root.is_absolute() || !path.is_absolute() || !begins_with(path, root))
    return fault(Kind::DependencyUnavailable);
  // Needed besides the prefix test, since "/r/../x" does begin with "/r" component by component.
  for (const auto& part : path) {
    if (part == "." || part == "..")
      return fault(Kind::DependencyUnavailable);
  }
  auto canonical = file_access::canonicalize(path);
  if (!canonical || !begins_with(*canonical, root))
    return fault(Kind::DependencyUnavailable);
  return *canonical;
}

// Looks for the markers only and does not parse what lies between them. At least one byte must
// separate the two.
bool has_certificate(std::string_view content) {
  if (content.size() <= 26)
    return false;
  const auto begin = content.find(kBegin);
  if (begin == std::string_view::npos)
    return false;
  const auto after = begin + kBegin.size();
  // Searching from behind the begin marker keeps an end marker that stands before it from
  // counting.
  const auto end = content.find(kEnd, after);
  return end != std::string_view::npos && end > after;
}

// Identity is read at the resolved path, so type and permissions are those of the link's target,
// while the path as requested is kept for capturing again.
std::expected<RuntimeDirectory, SourceFault> RuntimeDirectory::capture(const fs::path& root,
                                                                       const fs::path& path) {
  CALDERMOSS_TRY(resolved, confined(root, path));
  CALDERMOSS_TRY(identity, FileIdentity::at(resolved));
  if (!identity.is_directory() || writable_by_others(identity))
    return fault(Kind::DependencyUnavailable);
  return RuntimeDirectory{path, std::move(resolved), identity};
}

std::expected<RuntimeFile, SourceFault> RuntimeFile::capture(const fs::path& root,
                                                             const fs::path& path,
                                                             RuntimeFileKind kind) {
  CALDERMOSS_TRY(resolved, confined(root, path));
  // The open below uses the resolved path, where links have already been followed, so a linked
  // certificate has to be caught here on the requested path. Executables may be links as long as
  // their target stays under the root.
  if (kind == RuntimeFileKind::certificate) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      return fault(Kind::DependencyUnavailable);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file check is reached.
  // O_NOFOLLOW refuses a link put in the file's place since it was resolved, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  unique_fd::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return fault(Kind::DependencyUnavailable);
  // Taken from the descriptor and not the path, so the checks and the hash concern the same open
  // file.
  auto opened = FileIdentity::of(fd.get());
  if (!opened)
    return fault(Kind::DependencyUnavailable);
  const std::uint64_t limit =
      kind == RuntimeFileKind::certificate ? kMaxCertificateBytes : kMaxExecutableBytes;
  // One execute bit is enough for an executable: 0744 & 0111 leaves 0100, while 0644 leaves 0 and
  // is refused.
  if (!opened->is_regular() || writable_by_others(*opened) || opened->bytes > limit ||
      (kind == RuntimeFileKind::executable && (opened->mode & 0111) == 0)) {
    return fault(Kind::DependencyUnavailable);
  }

  auto digest = cached_digest(resolved, *opened, kind);
  // Noted before the digest is filled in; afterwards a cached value and a new one could not be
  // told apart.
  const bool computed = !digest;
  if (computed) {
    CALDERMOSS_TRY_ASSIGN(digest, digest_file(fd.get(), kind, limit));
  }

  // Still the same file, reached the same way, after reading it.
  CALDERMOSS_TRY(again, confined(root, path));
  if (!same_path(again, resolved))
    return fault(Kind::SourceChanged);
  // Two looks for two kinds of change: the descriptor shows whether the open file was altered, the
  // path whether another file now stands in its place. Both must equal the identity seen at
  // opening.
  auto reread = FileIdentity::of(fd.get());
  auto at_path = FileIdentity::at(resolved);
  if (!reread || !at_path || *reread != *opened || *at_path != *opened)
    return fault(Kind::SourceChanged);

  // Remembered only after those checks, so the digest of a file that changed while being read
  // never enters the cache.
  if (computed)
    remember_digest(resolved, *opened, kind, *digest);
  return RuntimeFile{path, std::move(resolved), *opened, std::move(*digest), kind};
}

std::expected<void, SourceFault> RuntimeFile::verify(const RuntimeFile& file,
                                                     const fs::path& root) {
  CALDERMOSS_TRY(fresh, capture(root, file.requested, file.kind));
  if (fresh != file)
    return fault(Kind::SourceChanged);
  return {};
}

// FileKind writes these texts and its read accepts exactly them, so both must change together or
// written records could not be read back.
std::string_view to_string(RuntimeFileKind kind) {
  return kind == RuntimeFileKind::certificate ? "certificate" : "executable";
}

namespace {

namespace record = json::record;
using record::required;
using Identity = record::Calls<&file_access::file_identity_from_json>;

struct FileKind {
  using type = RuntimeFileKind;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    if (text == "executable")
      return RuntimeFileKind::executable;
    if (text == "certificate")
      return RuntimeFileKind::certificate;
    return std::unexpected(json::ReadError::invalid(std::string(path), "unknown file kind"));
  }
  static void write(type kind, json::Value& out) { out = std::string(to_string(kind)); }
};

constexpr record::Options kLocated{.array_form = false, .located = true};

constexpr auto kDirectory = record::fields<RuntimeDirectory>(
    kLocated, required<record::Path>("requested", &RuntimeDirectory::requested),
    required<record::Path>("resolved", &RuntimeDirectory::resolved),
    required<Identity>("identity", &RuntimeDirectory::identity));

constexpr auto kFile = record::fields<RuntimeFile>(
    kLocated, required<record::Path>("requested", &RuntimeFile::requested),
    required<record::Path>("resolved", &RuntimeFile::resolved),
    required<Identity>("identity", &RuntimeFile::identity),
    required<record::Text>("digest", &RuntimeFile::digest),
    required<FileKind>("kind", &RuntimeFile::kind));

}  // namespace

json::Value to_json(const RuntimeDirectory& directory) {
  return record::write(kDirectory, directory);
}

json::Value to_json(const RuntimeFile& file) {
  return record::write(kFile, file);
}

std::expected<RuntimeDirectory, json::ReadError> runtime_directory_from_json(
    const json::Value& value, std::string_view path) {
  return record::Of<kDirectory>::read(value, path);
}

std::expected<RuntimeFile, json::ReadError> runtime_file_from_json(const json::Value& value,
                                                                   std::string_view path) {
  return record::Of<kFile>::read(value, path);
}

namespace detail {
// Looks at the path alone, not at identity or kind. True therefore means that an entry exists,
// while a capture may still hash the file anew.
bool digest_cached(const fs::path& resolved) {
  auto& cache = verified_files();
  std::lock_guard lock(cache.mutex);
  return std::any_of(cache.entries.begin(), cache.entries.end(),
                     [&](const CachedDigest& e) { return same_path(e.resolved, resolved); });
}
}  // namespace detail

}  // namespace caldermoss::imports::source_import_runtime_files
