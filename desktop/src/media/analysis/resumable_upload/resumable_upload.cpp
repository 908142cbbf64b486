/*
 * Sends a local file to an upload session chunk by chunk. The offset the server acknowledges, not
 * the number of bytes sent, decides where the next chunk starts: after each accepted chunk but the
 * last, and after a recoverable failure, the session is queried and the loop goes on from its
 * answer. One open descriptor and one buffer serve the whole upload. The last chunk also finalizes
 * the session, and its reply is what the caller gets.
 */
#include "media/analysis/resumable_upload/resumable_upload.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "media/analysis/temporary_file/temporary_file.hpp"

namespace caldermoss::artifact_analysis::resumable_upload {
namespace {

using gemini_transport::kRevalidateAction;
using gemini_transport::provider_failure;

// For a reply that arrived but makes no sense. Its code is not among those recoverable() accepts.
GeminiFailure invalid(std::string_view message) {
  return provider_failure("gemini_response_invalid", message, kRevalidateAction);
}

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  // Catches both an empty header and a lone "+".
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and is
    // accepted, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A cancellation holds no GeminiFailure and so is never retried. Codes not listed here, such as a
// rejected key, go straight to the caller.
bool recoverable(const GeminiArtifactError& error) {
  const auto* failure = std::get_if<GeminiFailure>(&error);
  if (failure == nullptr)
    return false;
  return failure->code == "gemini_provider_unavailable" ||
         failure->code == "gemini_provider_failed" || failure->code == "gemini_timeout";
}

// Reads exactly `length` bytes at `offset`.
bool read_chunk(int fd, std::uint64_t offset, std::vector<char>& buffer, std::size_t length) {
  std::size_t filled = 0;
  // pread may return fewer bytes than asked, hence the loop. It takes an explicit offset and
  // leaves the descriptor's position alone, so resuming at an earlier offset needs no seek.
  while (filled < length) {
    const ssize_t n =
        ::pread(fd, buffer.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR)
      continue;
    // Zero is the end of the file: it is shorter than the size the upload promised, which counts
    // as a failure just like a read error.
    if (n <= 0)
      return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

GeminiFailure unreadable_source() {
  return provider_failure("analysis_source_invalid",
                          "The uploaded file could not be read completely.",
                          "Retry this resource with an unchanged local file.");
}

std::expected<Reply, GeminiArtifactError> send_upload(const Transport& transport,
                                                      outside_http::Request request,
                                                      std::stop_token cancellation) {
  auto reply = gemini_transport::cancellable_send(transport, std::move(request), cancellation);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  auto checked = gemini_transport::ensure_success(std::move(*reply),
                                                  gemini_transport::GeminiRequestKind::UploadChunk);
  if (!checked)
    return std::unexpected(GeminiArtifactError(std::move(checked.error())));
  return std::move(*checked);
}

// The two layers differ in meaning: an error is a malformed header, an empty optional an absent
// one. The finalizing reply may omit the header; the answer to a query may not.
std::expected<std::optional<std::uint64_t>, GeminiFailure> optional_acknowledged_offset(
    const Reply& reply) {
  auto header = reply.header("x-goog-upload-size-received");
  if (!header)
    return std::optional<std::uint64_t>{};
  if (!gemini_transport::visible_header_text(*header))
    return std::unexpected(invalid("Google returned an invalid upload offset."));
  auto value = decimal(*header);
  if (!value)
    return std::unexpected(invalid("Google returned an invalid upload offset."));
  return std::optional<std::uint64_t>{*value};
}

std::expected<std::uint64_t, GeminiArtifactError> query_acknowledged_offset(
    const Transport& transport, const std::string& session_url, std::stop_token cancellation) {
  outside_http::Request query;
  query.method = outside_http::Method::post;
  query.url = session_url;
  // An empty value keeps the HTTP client from labelling the request as a form.
  query.headers = {
      {"Content-Length", "0"}, {"X-Goog-Upload-Command", "query"}, {"Content-Type", ""}};
  auto reply = send_upload(transport, std::move(query), std::move(cancellation));
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  auto offset = optional_acknowledged_offset(*reply);
  if (!offset)
    return std::unexpected(GeminiArtifactError(std::move(offset.error())));
  // Without a count the loop would not know where to continue, so absence is an error here.
  if (!*offset)
    return std::unexpected(
        GeminiArtifactError(invalid("Google omitted the acknowledged upload offset.")));
  return **offset;
}

std::expected<Reply, GeminiArtifactError> upload_file(const Transport& transport,
                                                      const std::string& session_url,
                                                      std::uint64_t chunk_size,
                                                      const UploadFile& file, std::uint64_t size,
                                                      std::stop_token cancellation,
                                                      async_runtime::Duration recovery_window) {
  auto fd = temporary_file::open_regular(file.directory, file.name);
  if (!fd)
    return std::unexpected(GeminiArtifactError(unreadable_source()));
  // Allocated once at full chunk size. For a shorter last chunk only the first `length` bytes are
  // meaningful.
  std::vector<char> buffer(static_cast<std::size_t>(chunk_size), '\0');
  std::uint64_t offset = 0;
  int retries = 0;
  std::optional<async_runtime::TimePoint> recovery_started;

  for (;;) {
    // The comparison keeps the subtraction from wrapping. A file of 10 bytes in chunks of 4, each
    // fully acknowledged, goes out as 4, 4 and 2 bytes at offsets 0, 4 and 8.
    const std::uint64_t left = offset < size ? size - offset : 0;
    const auto length = static_cast<std::size_t>(std::min(chunk_size, left));
    // An empty file ends here, as does a chunk size of zero: neither yields a chunk to finalize
    // with.
    if (length == 0)
      return std::unexpected(GeminiArtifactError(unreadable_source()));
    if (cancellation.stop_requested())
      return std::unexpected(gemini_transport::Canceled{});
    if (!read_chunk(fd->get(), offset, buffer, length))
      return std::unexpected(GeminiArtifactError(unreadable_source()));
    // A stop that arrives during the disk read is caught before another request goes out.
    if (cancellation.stop_requested())
      return std::unexpected(gemini_transport::Canceled{});
    const std::uint64_t sent_end = offset + length;
    // `length` never exceeds what is left, so `sent_end` reaches `size` exactly or stays below it.
    const bool final = sent_end == size;

    outside_http::Request chunk;
    chunk.method = outside_http::Method::post;
    chunk.url = session_url;
    chunk.headers = {{"Content-Length", std::to_string(length)},
                     {"X-Goog-Upload-Offset", std::to_string(offset)},
                     {"X-Goog-Upload-Command", final ? "upload, finalize" : "upload"},
                     {"Content-Type", ""}};
    // The body is a copy, which leaves the buffer free for the next round.
    chunk.body = std::string(buffer.data(), length);
    auto sent = send_upload(transport, std::move(chunk), cancellation);

    if (!sent) {
      // The first recovery is always within the window. Later ones compare whole elapsed seconds,
      // rounded down: with a window of 420 s, 419.9 s still passes and 420.0 s does not.
      const bool in_window =
          !recovery_started || std::chrono::duration_cast<std::chrono::seconds>(
                                   transport.clock->now() - *recovery_started) < recovery_window;
      if (retries >= kMaxRecoveries || !recoverable(sent.error()) || !in_window)
        return std::unexpected(std::move(sent.error()));
      auto acknowledged = query_acknowledged_offset(transport, session_url, cancellation);
      // If the query fails too, or claims more bytes than were sent, the caller gets the chunk's
      // own error, not the query's.
      if (!acknowledged || *acknowledged > sent_end || *acknowledged > size)
        return std::unexpected(std::move(sent.error()));
      // Part of the chunk may have arrived. If bytes 4 to 8 were sent and Google holds 6, the next
      // chunk starts at 6.
      offset = *acknowledged;
      if (!recovery_started)
        recovery_started = transport.clock->now();
      ++retries;
      continue;
    }

    // A success status does not say how many bytes were kept, so the session is asked. If this
    // query fails the upload ends; only a failed chunk is recovered.
    if (!final) {
      auto acknowledged = query_acknowledged_offset(transport, session_url, cancellation);
      if (!acknowledged)
        return std::unexpected(std::move(acknowledged.error()));
      if (*acknowledged > sent_end || *acknowledged > size)
        return std::unexpected(
            GeminiArtifactError(invalid("Google acknowledged an invalid upload offset.")));
      offset = *acknowledged;
      // Only the count starts afresh. `recovery_started` stays, so the window runs from the first
      // recovery of the whole upload.
      retries = 0;
      continue;
    }

    auto finalized = optional_acknowledged_offset(*sent);
    if (!finalized)
      return std::unexpected(GeminiArtifactError(std::move(finalized.error())));
    // A missing count is accepted, but one that is present must equal the file's size.
    if (*finalized && **finalized != size)
      return std::unexpected(
          GeminiArtifactError(invalid("Google finalized an unexpected number of upload bytes.")));
    return std::move(*sent);
  }
}

}  // namespace caldermoss::artifact_analysis::resumable_upload
