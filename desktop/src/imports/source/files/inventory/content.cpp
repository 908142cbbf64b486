/*
 * Reads one file through its directory handle, hashes it, and decides whether its entry gets
 * digests or is left out. One pass feeds the SHA-256, the Git blob hash and a bounded prefix. The
 * prefix is judged only after the identity checks around the read agree with what the walk
 * recorded, so a verdict never rests on a file that was seen to change.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "digest/digest.hpp"
#include "file_access/path.hpp"
#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::source_inventory::content {
namespace {

using Kind = SourceFault::Kind;
using source_fault::SourceLimit;
using source_sensitive::SensitivityClass;

constexpr std::size_t kChunk = 65536;
// Enough for the LFS pointer's version line and its line break.
constexpr std::size_t kPrefix = 44;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Files of these classes may hold either references or real values, so their text decides; they
// get a larger prefix than the 44 bytes kept for other files.
bool judged_by_content(SensitivityClass c) {
  return c == SensitivityClass::environment_template || c == SensitivityClass::npm_config;
}

}  // namespace

void mark_sensitive(NativeEntry& entry) {
  entry.sensitive = true;
  entry.selectable = false;
  entry.exclusion = Exclusion::sensitive;
  entry.bytes.reset();
}

std::expected<void, SourceFault> inspect_file(const SourceDirectory& directory,
                                              std::string_view name, const FileIdentity& recorded,
                                              SensitivityClass sensitivity,
                                              const InventoryFlags& flags, NativeEntry& entry,
                                              const InspectionControl& control) {
  const bool judged = judged_by_content(sensitivity);
  // The judgement needs the whole text, so a file too large to hold is marked sensitive without
  // being opened.
  if (judged && recorded.bytes > source_sensitive::kBoundedTextMax) {
    mark_sensitive(entry);
    return {};
  }
  const std::size_t held = judged ? source_sensitive::kBoundedTextMax : kPrefix;
  source_manifest::BlobHash blob(flags.sha256_objects, recorded.bytes);
  digest::Sha256 sha;

  CALDERMOSS_CHECK(control.check());
  CALDERMOSS_TRY(before, directory.metadata(name));
  if (!before)
    return fault(Kind::SourceChanged);
  if (!before->is_regular())
    return fault(Kind::UnsafePath);
  // Growth and shrinkage end differently. With 100 bytes recorded, a file now at 120 fails here
  // with limit 100 and observed 120, while one at 80 is read and then fails the last comparison as
  // SourceChanged.
  if (before->bytes > recorded.bytes) {
    return std::unexpected(
        SourceFault::bound_exceeded(SourceLimit::FileBytes, recorded.bytes, before->bytes));
  }
  CALDERMOSS_TRY(checked, file_access::component(name));
  // O_NOFOLLOW refuses a link put in place since the metadata call, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  unique_fd::UniqueFd fd(::openat(directory.fd(), checked.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return fault(Kind::UnsafePath);
  CALDERMOSS_TRY(opened, FileIdentity::of(fd.get()));
  // Proves that the descriptor is the file just examined by name, not one swapped in between.
  if (opened != *before)
    return fault(Kind::SourceChanged);

  std::string prefix;
  std::string buffer(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    CALDERMOSS_CHECK(control.check());
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fault(Kind::AccessDenied);
    }
    if (n == 0)
      break;
    const auto got = static_cast<std::uint64_t>(n);
    total = total > UINT64_MAX - got ? UINT64_MAX : total + got;
    // Checked on every read, so a file that grows meanwhile cannot keep the loop going.
    if (total > recorded.bytes) {
      return std::unexpected(
          SourceFault::bound_exceeded(SourceLimit::FileBytes, recorded.bytes, total));
    }
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    blob.update(chunk);
    sha.update(chunk);
    // Reads may be short, so the prefix fills across chunks: with 44 to hold and 10 bytes in the
    // first read, the next adds at most 34.
    if (prefix.size() < held)
      prefix.append(chunk.substr(0, held - prefix.size()));
  }
  if (total != before->bytes)
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(after, FileIdentity::of(fd.get()));
  CALDERMOSS_TRY(again, directory.metadata(name));
  // Compares the descriptor, the name and the walk's record with the state before the read; a
  // replaced name would not show on the descriptor alone.
  if (after != *before || !again || *again != *before || recorded != *before)
    return fault(Kind::SourceChanged);

  if (sensitivity == SensitivityClass::environment_template &&
      !source_sensitive::template_is_reference(prefix)) {
    mark_sensitive(entry);
    return {};
  }
  if (sensitivity == SensitivityClass::npm_config && !source_sensitive::npm_is_reference(prefix)) {
    mark_sensitive(entry);
    return {};
  }
  // The bytes hashed here are the pointer's, not the real content's, so no digest is stored for
  // the entry.
  if (source_sensitive::lfs_pointer(prefix)) {
    if (flags.files_only)
      return fault(Kind::LfsUnavailable);
    entry.lfs = ContentState::unavailable;
    entry.exclusion = Exclusion::unavailable;
    entry.selectable = false;
    entry.bytes.reset();
    return {};
  }
  auto content_digest = sha.finish();
  if (!content_digest)
    return fault(Kind::DependencyUnavailable);
  CALDERMOSS_TRY(blob_id, std::move(blob).finish());
  entry.content_sha256 = digest::hex(*content_digest);
  entry.blob_id = std::move(blob_id);
  return {};
}

}  // namespace caldermoss::imports::source_inventory::content
