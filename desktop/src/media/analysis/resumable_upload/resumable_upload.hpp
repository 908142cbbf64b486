#pragma once

// The chunk loop of a resumable upload to the Gemini Files API: each chunk is read from the file
// at its offset, sent to the session address (which carries no key), and acknowledged; a chunk
// cut off in transport is resumed from the offset Google reports, a bounded number of times.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/analysis/gemini_transport/gemini_transport.hpp"

namespace caldermoss::artifact_analysis::resumable_upload {

using gemini_transport::GeminiArtifactError;
using gemini_transport::GeminiFailure;
using gemini_transport::Reply;
using gemini_transport::Transport;

// At most this many recoveries follow one another without an acknowledged chunk, and none begins
// once this long has passed since the first one.
inline constexpr int kMaxRecoveries = 3;
inline constexpr auto kRecoveryWindow = std::chrono::seconds(420);

// The file an upload reads: a name below an open directory, opened without following links.
struct UploadFile {
  int directory = -1;
  std::string name;
};

// cancellable_send, then the status check of a chunk.
std::expected<Reply, GeminiArtifactError> send_upload(const Transport& transport,
                                                      outside_http::Request request,
                                                      std::stop_token cancellation);
// Asks the session how many bytes it holds.
std::expected<std::uint64_t, GeminiArtifactError> query_acknowledged_offset(
    const Transport& transport, const std::string& session_url, std::stop_token cancellation);
// `x-goog-upload-size-received`: none when absent, otherwise a decimal count or a failure.
std::expected<std::optional<std::uint64_t>, GeminiFailure> optional_acknowledged_offset(
    const Reply& reply);

// Sends the whole file in chunks of `chunk_size` and returns the finalizing reply, its size
// check passed. `recovery_window` is the time after the first recovery in which others may
// begin.
std::expected<Reply, GeminiArtifactError> upload_file(
    const Transport& transport, const std::string& session_url, std::uint64_t chunk_size,
    const UploadFile& file, std::uint64_t size, std::stop_token cancellation,
    async_runtime::Duration recovery_window = kRecoveryWindow);

// The failure of a file that cannot be read as promised.
GeminiFailure unreadable_source();

}  // namespace caldermoss::artifact_analysis::resumable_upload
