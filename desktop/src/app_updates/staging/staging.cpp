/*
 * Checks an open file against an expected size and SHA-256 in a single pass, hashing each chunk as
 * it is read and stopping on a cancel or the time limit. Reading starts at the descriptor's
 * current offset, so the caller must pass it positioned at the beginning.
 */
#include "app_updates/staging/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>

#include "digest/digest.hpp"

namespace caldermoss::app_updates::staging {
namespace {

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

}  // namespace

std::expected<std::uint64_t, UpdateError> verify_content(int fd, std::uint64_t expected_size,
                                                         std::string_view expected_sha256,
                                                         const std::atomic<bool>& cancelled,
                                                         const async_runtime::Clock& clock) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(UpdateError::stage_invalid);
  // Refuses a wrong size before any hashing is done.
  if (static_cast<std::uint64_t>(st.st_size) != expected_size)
    return fail(UpdateError::artifact_invalid);

  const auto started = clock.now();
  digest::Sha256 sha;
  std::array<std::byte, kChunkBytes> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    if (cancelled.load(std::memory_order_acquire))
      return fail(UpdateError::cancelled);
    if (clock.now() - started >= kFileCheckLimit)
      return fail(UpdateError::deadline_exceeded);
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // The retry goes through the loop's top, so a cancel is noticed there.
      if (errno == EINTR)
        continue;
      return fail(UpdateError::storage_failed);
    }
    if (n == 0)
      break;
    // total never exceeds expected_size, so the subtraction cannot wrap: with 8 of 10 bytes read,
    // 2 more pass and 3 are refused.
    const auto got = static_cast<std::uint64_t>(n);
    // A file that grows while it is read never passes as the artefact.
    if (got > expected_size - total)
      return fail(UpdateError::artifact_invalid);
    total += got;
    sha.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto finished = sha.finish();
  if (!finished)
    return fail(UpdateError::storage_failed);
  // A file cut short after fstat fails here.
  if (total != expected_size || digest::hex(*finished) != expected_sha256)
    return fail(UpdateError::artifact_invalid);
  // Catches a cancel that came during the last read or the hashing.
  if (cancelled.load(std::memory_order_acquire))
    return fail(UpdateError::cancelled);
  return total;
}

}  // namespace caldermoss::app_updates::staging
