#pragma once

// The thin layer between the Gemini callers and the outside HTTPS client: each request races the
// caller's cancellation and is bounded in time, transport errors and refused statuses become one
// failure record with a fixed code, message and action, and the upload-session address is read
// from its header. The texts reach the agent service and the user, so they are fixed strings;
// none ever holds the key, an address or a reply body.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async_runtime/clock.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::artifact_analysis::gemini_transport {

inline constexpr std::string_view kRevalidateAction =
    "Try again, and revalidate the Gemini key if the problem continues.";

// Counter name to count; every count stays exact as a JSON number.
using UsageMap = std::map<std::string, std::uint64_t, std::less<>>;

struct GeminiFailure {
  std::string message;
  std::optional<std::string> leftover_file;  // an uploaded file whose delete failed
  std::string_view code;
  std::string_view action;
  std::optional<UsageMap> usage;  // tokens Google reported with a failed generate call

  bool operator==(const GeminiFailure&) const = default;
};

// The caller's cancellation won; it records its own outcome.
struct Canceled {
  bool operator==(const Canceled&) const = default;
};
using GeminiArtifactError = std::variant<Canceled, GeminiFailure>;

GeminiFailure provider_failure(std::string_view code, std::string_view message,
                               std::string_view action);

// Which request a status belongs to; only Generate changes the mapping.
enum class GeminiRequestKind { UploadStart, UploadChunk, FileStatus, Generate };

// One reply with its status; `body_complete` is false when the body could not be read whole.
struct Reply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool body_complete = true;

  std::optional<std::string> header(std::string_view name) const;
};

// How requests are sent: the trust settings, the clock the time limits run on, and the limits.
struct Transport {
  outside_http::Settings http;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  // Session start, chunks, offset queries and file status requests, connection to last byte.
  async_runtime::Duration request_limit = std::chrono::seconds(300);
  // The body caps of replies; a refused status never has its body read.
  std::size_t max_reply_bytes = std::size_t{1} << 20;
};

// Sends racing the cancellation; `limit` bounds the whole exchange on the transport's clock.
// A reply of any status comes back as it is.
std::expected<Reply, GeminiArtifactError> send_with_deadline(const Transport& transport,
                                                             outside_http::Request request,
                                                             std::stop_token cancellation,
                                                             async_runtime::Duration limit,
                                                             std::size_t max_reply_bytes);
// send_with_deadline with the transport's own request limit and reply cap.
std::expected<Reply, GeminiArtifactError> cancellable_send(const Transport& transport,
                                                           outside_http::Request request,
                                                           std::stop_token cancellation);

// 2xx passes untouched; any other status is the failure of the status table.
std::expected<Reply, GeminiFailure> ensure_success(Reply reply, GeminiRequestKind kind);

// The session address from `x-goog-upload-url`: visible ASCII and tab only, https only.
std::expected<std::string, GeminiFailure> read_upload_url(const Reply& reply);

// Pauses `duration` on the transport's clock, or reports canceled.
std::expected<void, Canceled> wait_or_cancel(const Transport& transport,
                                             async_runtime::Duration duration,
                                             std::stop_token cancellation);

// Byte ranges of header values this layer accepts: tab and 0x20 to 0x7E.
bool visible_header_text(std::string_view value);

}  // namespace caldermoss::artifact_analysis::gemini_transport
