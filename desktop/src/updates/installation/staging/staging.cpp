/*
 * Checks, copies, downloads and deletes the files of a stage. Checking and repair copying share
 * one read loop, which the copy extends with a sink that writes each chunk to a partial file; a
 * download instead hashes what the HTTP callbacks hand it. An artefact under its final name is
 * deleted only after passing the same check, and cleanup strings these deletions together in an
 * order that decides what is left when one fails. Nothing is kept between calls: stage, release,
 * descriptors and stop token come from the caller.
 */
#include "updates/installation/staging/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "digest/digest.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"

namespace caldermoss::updates::staging {
namespace {

using unique_fd::UniqueFd;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

using Sink = std::function<std::expected<void, UpdateError>(std::span<const std::byte>)>;

// Streams `fd` to its end through the digest (and `sink`, when given), holding it to the expected
// size and digest.
std::expected<std::uint64_t, UpdateError> stream(int fd, std::uint64_t expected_size,
                                                 std::string_view expected_sha256,
                                                 std::stop_token cancelled,
                                                 const async_runtime::Clock& clock,
                                                 const Sink& sink) {
  // This is the size of the whole file, while reading starts at the descriptor's current offset. A
  // descriptor already moved forward passes here but ends with too small a total and is refused
  // after the loop.
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(UpdateError::stage_invalid);
  if (static_cast<std::uint64_t>(st.st_size) != expected_size)
    return fail(UpdateError::artifact_invalid);

  const auto started = clock.now();
  digest::Sha256 sha;
  std::array<std::byte, kChunkBytes> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    // Cancellation and the time limit are looked at once per chunk, before the read, so a read
    // already under way is not interrupted. Exactly 1800 seconds already counts as too long.
    if (cancelled.stop_requested())
      return fail(UpdateError::cancelled);
    if (clock.now() - started >= kFileCheckLimit)
      return fail(UpdateError::deadline_exceeded);
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(UpdateError::storage_failed);
    }
    if (n == 0)
      break;
    // total never exceeds expected_size, so the subtraction below cannot wrap. With 100000 bytes
    // expected and 65536 read, 34464 remain, and a read that returns 34465 is refused.
    const auto got = static_cast<std::uint64_t>(n);
    // A file that grows while it is read never passes as the artefact.
    if (got > expected_size - total)
      return fail(UpdateError::artifact_invalid);
    total += got;
    const std::span<const std::byte> chunk(buffer.data(), static_cast<std::size_t>(n));
    // The sink gets each chunk before the digest of the whole is known, so what it writes is
    // provisional until this function returns success.
    sha.update(chunk);
    if (sink)
      CALDERMOSS_CHECK(sink(chunk));
  }
  auto finished = sha.finish();
  if (!finished)
    return fail(UpdateError::storage_failed);
  // The size is compared again because the file may have been shortened since fstat; the loop
  // above only catches growth.
  if (total != expected_size || digest::hex(*finished) != expected_sha256)
    return fail(UpdateError::artifact_invalid);
  // A stop requested during the last chunk still wins over a good digest.
  if (cancelled.stop_requested())
    return fail(UpdateError::cancelled);
  return total;
}

std::expected<void, UpdateError> not_cancelled(std::stop_token cancelled) {
  if (cancelled.stop_requested())
    return fail(UpdateError::cancelled);
  return {};
}

// Absence counts as success. When the file exists, its open descriptor goes to remove_partial
// along with the kind, so that the stage can relate the name to that file.
std::expected<void, UpdateError> remove_partial_if_present(const OwnedStage& stage,
                                                           ArtifactKind kind) {
  CALDERMOSS_TRY(partial, stage.open_optional(staging_paths::partial_name(kind)));
  if (!partial)
    return {};
  return stage.remove_partial(kind, partial->get());
}

// The file of `kind` removed once verified; true when it stays because it no longer matches and
// `keep_mismatch` allows that.
std::expected<bool, UpdateError> remove_artifact(const OwnedStage& stage,
                                                 const VerifiedRelease& release, ArtifactKind kind,
                                                 std::stop_token cancelled, bool keep_mismatch) {
  CALDERMOSS_CHECK(not_cancelled(cancelled));
  // Our own temporary file first: a stray one must not keep the stage for ever.
  CALDERMOSS_CHECK(remove_partial_if_present(stage, kind));
  bool kept = false;
  CALDERMOSS_TRY(present, stage.open_optional(staging_paths::file_name(kind)));
  if (present) {
    // The open only answers whether the file exists. remove_verified opens it again by name and
    // hashes it through its own descriptor from the start.
    present->reset();
    auto removed = remove_verified(stage, release, kind, cancelled);
    if (!removed) {
      // Only a content mismatch can be tolerated. Cancellation, an expired time limit or a storage
      // error says nothing about the content and ends the removal even when keep_mismatch is set.
      if (!(keep_mismatch && removed.error() == UpdateError::artifact_invalid))
        return std::unexpected(removed.error());
      kept = true;
    }
  }
  return kept;
}

}  // namespace

// Names are compared whole, so "updater.bin.part" passes and "updater.bin.part.part" does not.
// cleanup uses this as its test for every entry of the stage.
bool stage_file_name(std::string_view name) {
  using staging_paths::file_name;
  using staging_paths::partial_name;
  for (ArtifactKind kind :
       {ArtifactKind::updater, ArtifactKind::runtime_manifest, ArtifactKind::runtime_archive})
    if (name == file_name(kind) || name == partial_name(kind))
      return true;
  return name == staging_paths::kCatalogName || name == staging_paths::kCatalogPartialName;
}

std::expected<std::uint64_t, UpdateError> verify_content(int fd, std::uint64_t expected_size,
                                                         std::string_view expected_sha256,
                                                         std::stop_token cancelled,
                                                         const async_runtime::Clock& clock) {
  return stream(fd, expected_size, expected_sha256, cancelled, clock, {});
}

std::expected<std::uint64_t, UpdateError> verify_file(const VerifiedRelease& release,
                                                      ArtifactKind kind, std::stop_token cancelled,
                                                      int fd) {
  const auto artifact = release.artifact(kind);
  return verify_content(fd, artifact.size, artifact.sha256, cancelled);
}

// The digest is taken from the open descriptor but unlink goes by name. check_name stands between
// them so that the name is known to denote the file that was hashed; it has to stay after the
// check, which can take minutes.
std::expected<void, UpdateError> remove_verified(const OwnedStage& stage,
                                                 const VerifiedRelease& release, ArtifactKind kind,
                                                 std::stop_token cancelled) {
  const std::string_view name = staging_paths::file_name(kind);
  CALDERMOSS_TRY(file, stage.open_file(name, false));
  CALDERMOSS_CHECK(verify_file(release, kind, cancelled, file.get()));
  CALDERMOSS_CHECK(stage.check_name(name, file.get()));
  return stage.unlink(name);
}

std::expected<void, UpdateError> copy_repair_file(const OwnedStage& stage,
                                                  const VerifiedRelease& release, ArtifactKind kind,
                                                  std::stop_token cancelled, UniqueFd source,
                                                  const async_runtime::Clock& clock) {
  // An existing partial file makes this return at once, before the removal below can apply, so a
  // file this call did not create is left alone.
  CALDERMOSS_TRY(partial, stage.create_partial(kind));
  const auto artifact = release.artifact(kind);
  // Every failure after the partial file exists is collected in one result, which gives its
  // removal a single place instead of one at each early return.
  const auto copied = [&]() -> std::expected<void, UpdateError> {
    CALDERMOSS_CHECK(
        stream(source.get(), artifact.size, artifact.sha256, cancelled, clock,
               [&](std::span<const std::byte> chunk) -> std::expected<void, UpdateError> {
                 if (!owned_files::write_all(partial.get(), chunk))
                   return fail(UpdateError::storage_failed);
                 return {};
               }));
    // The content is synced before promote gives it the final name, so that name does not appear
    // for data that may not have reached the disk.
    if (!owned_files::full_sync(partial.get()))
      return fail(UpdateError::storage_failed);
    return stage.promote(kind, partial.get());
  }();
  source.reset();
  if (!copied) {
    // Its removal failing is the more urgent news: the stage now holds a stray partial file.
    CALDERMOSS_CHECK(stage.remove_partial(kind, partial.get()));
    return copied;
  }
  return {};
}

std::expected<void, UpdateError> cleanup(const OwnedStage& stage, const VerifiedRelease& release,
                                         std::stop_token cancelled, bool keep_unverified_runtime) {
  CALDERMOSS_TRY(names, stage.entries());
  if (!std::all_of(names.begin(), names.end(), stage_file_name))
    return fail(UpdateError::stage_invalid);

  CALDERMOSS_CHECK(stage.validate());
  // An unfinished catalog is dropped without comparing it; only the one under the final name has
  // to match the release.
  CALDERMOSS_CHECK(stage.remove_catalog_partial());
  CALDERMOSS_TRY(catalog, stage.open_optional(staging_paths::kCatalogName));
  if (catalog) {
    // One byte more than a catalog may have tells a longer file.
    std::string bytes(1048577, '\0');
    // Short reads are added up until the file ends or the buffer is full. A file of 2000000 bytes
    // stops at 1048577 and then differs in length from any catalog within the limit.
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(catalog->get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return fail(UpdateError::storage_failed);
      }
      if (n == 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    // This ties the stage to the release before any artefact is deleted. A stage without a catalog
    // goes on, since each artefact is still checked by itself.
    if (bytes != release.catalog_bytes())
      return fail(UpdateError::artifact_invalid);
  }

  // The updater is never kept: a mismatch here ends the cleanup before the runtime files are
  // touched. The catalog goes last, so a cleanup that stops among the artefacts leaves it to say
  // which release they belong to.
  CALDERMOSS_CHECK(remove_artifact(stage, release, ArtifactKind::updater, cancelled, false));
  CALDERMOSS_TRY(manifest_kept, remove_artifact(stage, release, ArtifactKind::runtime_manifest,
                                                cancelled, keep_unverified_runtime));
  CALDERMOSS_TRY(archive_kept, remove_artifact(stage, release, ArtifactKind::runtime_archive,
                                               cancelled, keep_unverified_runtime));
  CALDERMOSS_CHECK(not_cancelled(cancelled));
  // Runtime files kept for a repair keep their stage, and the catalog that says what they are.
  if (manifest_kept || archive_kept)
    return {};
  // The descriptor has been open since the comparison, so remove_catalog is given the very file
  // whose bytes matched.
  if (catalog)
    CALDERMOSS_CHECK(stage.remove_catalog(catalog->get()));
  return stage.remove_if_empty();
}

// On failure the bytes written so far stay in the file, which belongs to the caller along with its
// descriptor. The digest covers only what arrives here, so the file has to be empty and positioned
// at its start.
std::expected<std::uint64_t, UpdateError> transfer(
    std::string_view url, int fd, std::uint64_t expected_size, std::string_view expected_sha256,
    std::stop_token cancelled, const ProgressSink& progress, const TransferOptions& options) {
  CALDERMOSS_CHECK(not_cancelled(cancelled));
  const async_runtime::Clock& clock = *options.clock;
  // The idle time starts before the request is sent, so connecting and waiting for the head count
  // against it too.
  auto idle_deadline = clock.now() + options.idle_limit;
  const auto whole_deadline =
      options.whole_limit ? std::optional(clock.now() + *options.whole_limit) : std::nullopt;
  // The callbacks can only answer true or false. The reason for a refusal is kept here and takes
  // precedence over the error the HTTP layer reports for the aborted exchange.
  std::optional<UpdateError> stopped_by;
  digest::Sha256 sha;
  std::uint64_t total = 0;

  outside_http::Request request;
  request.url = std::string(url);
  // Size and digest describe the artefact's own bytes, so the body must arrive without
  // compression.
  request.headers = {{"accept-encoding", "identity"}};
  request.connect_limit = options.connect_limit;
  // Time is bounded by the idle and whole limits below, on the caller's clock.
  request.time_limit = kTransferOuterLimit;
  request.on_head = [&](std::uint16_t status,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    const outside_http::Response head{status, {}, headers};
    const auto length = head.header("content-length");
    const auto encoding = head.header("content-encoding");
    // A missing length is accepted because the bytes are counted anyway. A present one is compared
    // as text: for 1000 expected bytes, "1000" passes and "01000" does not.
    const bool length_ok = !length || *length == std::to_string(expected_size);
    if (status != 200 || !length_ok || (encoding && *encoding != "identity")) {
      stopped_by = UpdateError::artifact_invalid;
      return false;
    }
    return true;
  };
  request.on_chunk = [&](std::string_view chunk) {
    std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(chunk.data()),
                                     chunk.size());
    // The whole chunk is refused before any of it is written, so the file never grows past the
    // expected size.
    if (piece.size() > expected_size - total) {
      stopped_by = UpdateError::artifact_invalid;
      return false;
    }
    // Large chunks are split so that a stop is noticed between writes: 150000 bytes become pieces
    // of 65536, 65536 and 18928.
    while (!piece.empty()) {
      if (cancelled.stop_requested()) {
        stopped_by = UpdateError::cancelled;
        return false;
      }
      const auto part = piece.first(std::min(piece.size(), kChunkBytes));
      if (!owned_files::write_all(fd, part)) {
        stopped_by = UpdateError::storage_failed;
        return false;
      }
      sha.update(part);
      total += part.size();
      piece = piece.subspan(part.size());
    }
    if (progress.report)
      progress.report(progress.offset + total, progress.total);
    // The idle time restarts after the writes, so a slow disk does not use up the time allowed for
    // the next bytes.
    idle_deadline = clock.now() + options.idle_limit;
    return true;
  };
  // Covers the time between chunks. With an idle limit of 120 seconds, a chunk finished at second
  // 10 moves the deadline to 130, while the whole deadline, when there is one, never moves.
  request.keep_going = [&] {
    if (cancelled.stop_requested()) {
      stopped_by = UpdateError::cancelled;
      return false;
    }
    const auto now = clock.now();
    if (now >= idle_deadline || (whole_deadline && now >= *whole_deadline)) {
      stopped_by = UpdateError::deadline_exceeded;
      return false;
    }
    return true;
  };

  auto answered = outside_http::send(options.http, request);
  // What ended a refused or abandoned exchange was recorded by the callbacks above.
  if (stopped_by)
    return fail(*stopped_by);
  if (!answered)
    return fail(UpdateError::transfer_failed);
  if (answered->status != 200)
    return fail(UpdateError::artifact_invalid);
  auto finished = sha.finish();
  if (!finished)
    return fail(UpdateError::storage_failed);
  // A connection that ends early without a transport error shows up here as a total that is too
  // small.
  if (total != expected_size || digest::hex(*finished) != expected_sha256)
    return fail(UpdateError::artifact_invalid);
  if (!owned_files::full_sync(fd))
    return fail(UpdateError::storage_failed);
  return total;
}

}  // namespace caldermoss::updates::staging
