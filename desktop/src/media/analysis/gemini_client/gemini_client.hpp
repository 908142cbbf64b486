#pragma once

// The Gemini Files API and content generation as the analysis and the image staging use them:
// a local file uploaded with a resumable upload, waited on until Google has processed it, asked
// about in a generate-content request, and deleted again. The key travels only in the
// x-goog-api-key header of the session start, status, delete and generate requests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "media/analysis/gemini_transport/gemini_transport.hpp"
#include "media/analysis/resumable_upload/resumable_upload.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::artifact_analysis::gemini_client {

using gemini_transport::Canceled;
using gemini_transport::GeminiArtifactError;
using gemini_transport::GeminiFailure;
using gemini_transport::Transport;
using gemini_transport::UsageMap;
using resumable_upload::UploadFile;

inline constexpr std::uint64_t kChunkCeiling = 8'388'608;
inline constexpr std::uint64_t kDefaultGranularity = 262'144;

// A provider file as Google describes it; other members are ignored.
struct GeminiFile {
  std::string name;
  std::string uri;
  std::string mime_type;
  std::optional<std::string> state;
};
std::expected<GeminiFile, json::ReadError> read_gemini_file(const json::Value& value);

// What callers are handed: a file with valid metadata.
struct UploadedGeminiFile {
  std::string name;
  std::string uri;
  std::string mime_type;
  bool operator==(const UploadedGeminiFile&) const = default;
};

// The outcome of a generate call that produced text.
struct GeminiAnalysisOutput {
  std::string text;
  UsageMap usage;
  bool truncated = false;
};

struct ClientTimings {
  async_runtime::Duration poll_interval = std::chrono::seconds(2);
  async_runtime::Duration delete_limit = std::chrono::seconds(15);
  async_runtime::Duration recovery_window = resumable_upload::kRecoveryWindow;
  // A generation that never answers would hold its run (and an update) for good.
  async_runtime::Duration generate_limit = std::chrono::minutes(10);
  std::size_t generate_reply_cap = std::size_t{32} << 20;
};

// "files/" and 1 to 128 ASCII letters, digits, "-" or "_".
bool secure_provider_file_name(std::string_view name);
// The name, https uri and (case-insensitively) the expected type.
std::expected<UploadedGeminiFile, GeminiFailure> validate_file(GeminiFile file,
                                                               std::string_view expected_type);
// The largest multiple of Google's chunk granularity that fits in 8 MiB.
std::expected<std::uint64_t, GeminiFailure> negotiated_chunk_bytes(
    const gemini_transport::Reply& reply);

// The generate-content request body: the file, then the purpose.
json::Value generate_body(const UploadedGeminiFile& file, std::string_view purpose);
// The reply reduced to its text, usage and truncation.
std::expected<GeminiAnalysisOutput, GeminiFailure> read_generate_reply(std::string_view body);

class GeminiArtifactClient {
 public:
  // `base_url` is "https://" and the Gemini API host, without a trailing slash. Redirects are
  // never followed by the outside client, so every client is already free of them.
  GeminiArtifactClient(std::string base_url, Transport transport, ClientTimings timings = {})
      : base_url_(std::move(base_url)), transport_(std::move(transport)), timings_(timings) {}

  const std::string& base_url() const { return base_url_; }
  const Transport& transport() const { return transport_; }
  const ClientTimings& timings() const { return timings_; }

  // Starts a session and sends the file. A file left at Google by a failed validation is named
  // in the failure's leftover_file when it could not be deleted.
  std::expected<UploadedGeminiFile, GeminiArtifactError> upload(
      const secret::SecretString& key, std::string_view display_name, std::string_view mime_type,
      const UploadFile& file, std::uint64_t size, std::stop_token cancellation) const;

  // Polls until the file is ACTIVE or FAILED. The deadline (none: wait as long as the
  // cancellation allows) ends the wait with the time-out failure.
  std::expected<UploadedGeminiFile, GeminiArtifactError> wait_until_active(
      const secret::SecretString& key, std::string_view name, std::string_view expected_type,
      std::stop_token cancellation,
      std::optional<async_runtime::Deadline> deadline = std::nullopt) const;

  // Not cancellable, so a canceled run still removes its copy. True once the file is gone.
  bool delete_file(const secret::SecretString& key, std::string_view name) const {
    return delete_with_scope(key, name, true);
  }
  bool delete_with_scope(const secret::SecretString& key, std::string_view name,
                         bool treat_missing_as_deleted) const;

  // Asks `model` (one encoded path segment, whatever it holds) about the active file.
  std::expected<GeminiAnalysisOutput, GeminiArtifactError> generate(
      const secret::SecretString& key, std::string_view model, const UploadedGeminiFile& file,
      std::string_view purpose, std::stop_token cancellation) const;

 private:
  std::string base_url_;
  Transport transport_;
  ClientTimings timings_;
};

}  // namespace caldermoss::artifact_analysis::gemini_client
