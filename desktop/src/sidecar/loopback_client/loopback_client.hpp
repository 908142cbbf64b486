#pragma once

// The one authenticated HTTP path from the application to its agent service on 127.0.0.1.
//
// One process-wide client (libcurl, plain HTTP/1.1, proxies off, pooled connections: at most 8
// idle, dropped after 4 s idle) serves every request; any request but a GET takes a fresh
// connection, so it reaches the agent service at most once. A broken exchange is never retried
// here. Every failure becomes one of the fixed texts below: the HTTP client's and the JSON
// reader's own words never reach a user.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::sidecar::loopback_client {

inline constexpr std::string_view kReconnectingText = "Caldermoss is reconnecting automatically.";
inline constexpr std::string_view kUnreadableReplyText =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
inline constexpr std::string_view kNotReadyText = "Sidecar connection is not ready.";
inline constexpr std::string_view kDeliveryInterruptedText =
    "Connection delivery was interrupted. Try again.";

// How much of a reply body one exchange keeps unless its caller asks for more. A reply that
// grows past it is cut off while it arrives, so a runaway body cannot take the process's memory.
inline constexpr std::size_t kDefaultReplyCap = std::size_t{16} << 20;

// Where the current launch listens and the token it accepts.
struct SidecarConnection {
  std::string host;
  secret::SecretString token;  // zeroed when released, never printed
  std::uint16_t port = 0;

  SidecarConnection() = default;
  SidecarConnection(std::string h, secret::SecretString t, std::uint16_t p)
      : host(std::move(h)), token(std::move(t)), port(p) {}
  SidecarConnection(const SidecarConnection& o)
      : host(o.host), token(o.token.clone()), port(o.port) {}
  SidecarConnection& operator=(const SidecarConnection& o) {
    if (this != &o) {
      host = o.host;
      token = o.token.clone();
      port = o.port;
    }
    return *this;
  }
  SidecarConnection(SidecarConnection&&) noexcept = default;
  SidecarConnection& operator=(SidecarConnection&&) noexcept = default;
};

// A failure that keeps the agent service's error code beside the user text.
struct SidecarResponseError {
  std::string message;
  std::optional<std::string> code;  // the `error` member of its error body, as sent

  static SidecarResponseError transport();
  bool operator==(const SidecarResponseError&) const = default;
};

// The JSON body of a refused reply. Both members may be absent or null.
struct SidecarErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};
// Exactly one JSON value; other members skipped; a duplicate or a non-string value fails.
std::expected<SidecarErrorBody, json::ReadError> read_error_body(std::string_view text);

std::string request_transport_error();
std::string invalid_response_error();

enum class Method { get, post, put, patch, delete_ };
std::string_view to_string(Method method);

// One received reply. The body is read whole; `body_complete` is false when the connection broke
// off after the status and headers had arrived, or when the body outgrew the exchange's cap (then
// `body_too_large` is set and `body` is empty).
struct Reply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_complete = true;
  bool body_too_large = false;

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

enum class SendError {
  transport,  // refused, reset, protocol error, malformed request: no usable reply
  elapsed,    // the caller's deadline passed before the exchange finished
  stopped,    // the caller's stop token was requested
};

// A request ready to be given a body and sent. Building it does no input or output.
class LoopbackRequest {
 public:
  const std::string& url() const { return url_; }
  Method method() const { return method_; }

  // Compact JSON as the body; Content-Type becomes application/json unless one was set.
  LoopbackRequest& json_body(std::string compact_json);
  // A body that holds secret values, sent from its own zeroed buffer.
  LoopbackRequest& json_body(secret::SecretBuffer compact_json);
  // Serialises `value` compactly; a value that cannot be written makes the send fail.
  LoopbackRequest& json_body(const json::Value& value);
  LoopbackRequest& header(std::string name, std::string value);
  // Raises (or lowers) the body cap of this exchange from kDefaultReplyCap.
  LoopbackRequest& max_reply_bytes(std::size_t bytes);
  // A 2xx body goes to `sink` chunk by chunk as it arrives (`head` holds the status and headers)
  // instead of into the reply, so a large file never sits in memory; the cap does not apply to
  // it. The sink ends the exchange by returning false: the reply then has body_complete false.
  // Other replies keep their (capped) body for the error reading.
  using BodySink = std::function<bool(const Reply& head, std::string_view chunk)>;
  LoopbackRequest& stream_success_body(BodySink sink);

  // Sends once and waits for the whole reply. The deadline and the stop token bound the whole
  // exchange; a finished exchange wins over a deadline that passed in the same step.
  std::expected<Reply, SendError> send(
      const async_runtime::Deadline& deadline = async_runtime::Deadline::never(),
      std::stop_token stop = {}) const;

 private:
  friend std::expected<LoopbackRequest, std::string> loopback_request(const SidecarConnection&,
                                                                      Method, std::string_view);
  LoopbackRequest() = default;

  Method method_ = Method::get;
  std::string url_;
  secret::SecretString authorization_;  // "Authorization: Bearer <token>": never logged
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<secret::SecretBuffer> body_;  // zeroed when the request goes
  bool body_fault_ = false;
  std::size_t max_reply_bytes_ = kDefaultReplyCap;
  BodySink sink_;
};

// Makes the process's client (loading libcurl and setting it up) ahead of the first request, which
// would otherwise make it; later calls do nothing.
void prepare();

// "http://" host ":" port path, with the bearer token. `path` must begin with "/" and carry every
// dynamic part already encoded with encode_component. Fails with the reconnect text when the
// client cannot be built or the path is not one that valid_request_path accepts; nothing is sent.
std::expected<LoopbackRequest, std::string> loopback_request(const SidecarConnection& connection,
                                                             Method method, std::string_view path);

// A path the client sends as it stands: it begins with "/" and no segment before the query is
// empty, "." or ".." (also spelled with %2E), since any of those would name another route.
bool valid_request_path(std::string_view path);

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (upper-case hex, byte by byte), so a value
// from outside stays one path segment or one query value.
std::string encode_component(std::string_view input);

// Why a value cannot stand as one path segment.
enum class SegmentError {
  empty,        // the segment would vanish and the path would name its parent
  dot_segment,  // "." or "..": the path would name itself or its parent
};
// encode_component for a value that becomes a path segment, or the reason it cannot be one.
// Callers answer the failure with their own invalid-input text.
std::expected<std::string, SegmentError> encode_path_segment(std::string_view input);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_line(std::uint16_t status);
// "sidecar request returned 404 Not Found".
std::string status_text(std::uint16_t status);

// 2xx passes with the body untouched. Otherwise the agent service's own non-blank `message`
// (exactly as sent) or the status text, with its `error` as code.
std::expected<Reply, SidecarResponseError> ensure_success_response_detailed(Reply reply);
std::expected<Reply, std::string> ensure_success_response(Reply reply);

// A reply read as records nests at most 127 levels, its outermost value counting as the first.
inline constexpr std::size_t kReplyMaxDepth = 127;
// A reply passed on unread may take any shape; this bound only keeps the recursive writers and
// copies of the value within the stack.
inline constexpr std::size_t kPassThroughMaxDepth = 512;

// Options for reading reply bodies: the size was already capped while the body arrived.
json::ReadOptions reply_read_options();
// Options for a reply passed on as it came: as reply_read_options, but a member given twice
// keeps its last value and the value may nest to kPassThroughMaxDepth.
json::ReadOptions pass_through_read_options();

// The success check, then the whole body as one JSON value of any kind, read with
// pass_through_read_options().
std::expected<json::Value, std::string> read_json_response(Reply reply);
// The same with the caller's options: for commands whose replies, passed on as they came, are
// bounded as their records are.
std::expected<json::Value, std::string> read_json_value(Reply reply,
                                                        const json::ReadOptions& options);
// The success check, then the body read by `read` (a record reader over the parsed value).
template <class T, class F>
std::expected<T, std::string> read_json_response(Reply reply, F&& read);
// The success check, then a body that must be the JSON literal null.
std::expected<void, std::string> read_null_response(Reply reply);

namespace detail {
// The success check and the parse; `read` takes the value and says whether it was the record.
// Gives the failure text, or nothing on success.
std::optional<std::string> read_reply_value(Reply reply,
                                            const std::function<bool(const json::Value&)>& read);
}  // namespace detail

// ---- template definitions ----

template <class T, class F>
std::expected<T, std::string> read_json_response(Reply reply, F&& read) {
  std::optional<T> record;
  auto failure = detail::read_reply_value(std::move(reply), [&](const json::Value& value) {
    auto r = read(value);
    if (!r)
      return false;
    record.emplace(std::move(*r));
    return true;
  });
  if (failure)
    return std::unexpected(std::move(*failure));
  return std::move(*record);
}

}  // namespace caldermoss::sidecar::loopback_client
