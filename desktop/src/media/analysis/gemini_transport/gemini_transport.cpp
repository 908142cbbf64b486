/*
 * Turns one HTTPS exchange with Google into either a Reply or an error that callers can pass
 * straight on. send_with_deadline does the sending, and cancellable_send is the same call with the
 * transport's own limits. A refused status still comes back as a Reply, so callers run
 * ensure_success on it before using the body, and then read_upload_url where a session address is
 * expected. The functions keep no state between calls; the limits and the clock come from the
 * Transport passed in.
 */
#include "media/analysis/gemini_transport/gemini_transport.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace caldermoss::artifact_analysis::gemini_transport {
namespace {

constexpr std::string_view kNetworkAction =
    "Check network access and try again when Google is available.";
constexpr std::string_view kProviderFailedMessage =
    "Google could not complete automatic file analysis.";
constexpr std::string_view kProviderFailedAction =
    "Try again, and review the Gemini key if the problem continues.";
constexpr std::string_view kModelUnavailableMessage =
    "Gemini 3.8 Flash is unavailable for this API key.";
constexpr std::string_view kModelUnavailableAction =
    "Enable Gemini 3.8 Flash for the key, then validate it again.";

// The cast cuts fractions off, so 2.7 ms becomes 2 ms and 0.4 ms would become 0. The lower bound
// of 1 ms keeps a tiny, zero or negative duration from turning into a limit of zero or less.
std::chrono::milliseconds whole_ms(async_runtime::Duration d) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

// Only the message is copied. The code and action stay views in the returned failure, so pass
// literals or constants that outlive it, not temporary strings. Leftover file and usage start
// unset.
GeminiFailure provider_failure(std::string_view code, std::string_view message,
                               std::string_view action) {
  return GeminiFailure{std::string(message), std::nullopt, code, action, std::nullopt};
}

// Names match without regard to ASCII case, as HTTP requires. If a header is repeated, the first
// one wins. The value is a copy, so it outlives the reply.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name))
      return v;
  }
  return std::nullopt;
}

// Refuses CR, LF, NUL, DEL (0x7F) and all bytes from 0x80 up. An empty value passes, so a caller
// that needs content must check for it separately.
bool visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

std::expected<Reply, GeminiArtifactError> send_with_deadline(const Transport& transport,
                                                             outside_http::Request request,
                                                             std::stop_token cancellation,
                                                             async_runtime::Duration limit,
                                                             std::size_t max_reply_bytes) {
  // A request canceled before this point is not sent at all.
  if (cancellation.stop_requested())
    return std::unexpected(Canceled{});
  request.stop = cancellation;
  request.time_limit = whole_ms(limit);
  // Both limits come from the same duration, but this one is not rounded and runs on the
  // transport's clock, so a test clock can drive it. The clock pointer must not be null.
  request.deadline = async_runtime::Deadline::after(*transport.clock, limit);
  // Error bodies are never read: only a success may carry a body.
  request.body_cap = [max_reply_bytes](std::uint16_t status) -> std::size_t {
    return status >= 200 && status <= 299 ? max_reply_bytes : 0;
  };
  auto sent = outside_http::send(transport.http, request);
  if (sent)
    return Reply{sent->status, std::move(sent->headers), std::move(sent->body), true};
  const outside_http::Failure& failure = sent.error();
  // Checked before the failure kind, so a time-out or connection error that coincides with the
  // caller's cancellation is reported as Canceled, not as a Gemini failure. A reply that was
  // already received whole is still returned.
  if (failure.stopped || cancellation.stop_requested())
    return std::unexpected(Canceled{});
  switch (failure.kind) {
    case outside_http::FailureKind::timed_out:
      return std::unexpected(provider_failure("gemini_timeout", "The Gemini request timed out.",
                                              "Try again with a stable network connection."));
    case outside_http::FailureKind::transport:
      return std::unexpected(provider_failure("gemini_provider_unavailable",
                                              "The Gemini request could not reach Google.",
                                              kNetworkAction));
    // These two kinds leave the switch because a status is known. A 403 with an unreadable body
    // can then still be mapped by ensure_success, while a 200 passes it with body_complete false
    // and no headers or body, which the caller has to check.
    case outside_http::FailureKind::body_too_large:
    case outside_http::FailureKind::body_broken:
      break;
  }
  // The status arrived; what follows it could not be read whole.
  return Reply{failure.status, {}, {}, false};
}

std::expected<Reply, GeminiArtifactError> cancellable_send(const Transport& transport,
                                                           outside_http::Request request,
                                                           std::stop_token cancellation) {
  return send_with_deadline(transport, std::move(request), std::move(cancellation),
                            transport.request_limit, transport.max_reply_bytes);
}

// Looks at the status alone, not at body_complete. The reply is taken by value and handed back on
// success.
std::expected<Reply, GeminiFailure> ensure_success(Reply reply, GeminiRequestKind kind) {
  const std::uint16_t status = reply.status;
  if (status >= 200 && status <= 299)
    return reply;
  const bool generate = kind == GeminiRequestKind::Generate;
  switch (status) {
    case 400:
      return std::unexpected(provider_failure(
          "gemini_request_invalid", "Google rejected the uploaded file or analysis request.",
          "Confirm the file is supported, then retry processing."));
    case 401:
      return std::unexpected(
          provider_failure("gemini_key_rejected", "Google rejected the Gemini API key.",
                           "Validate a Gemini API key that can use Gemini 3.8 Flash."));
    case 403:
      // For a generate call, 403 and 404 are blamed on the model; for the other kinds 403 is
      // blamed on the key.
      if (generate) {
        return std::unexpected(provider_failure("gemini_model_unavailable",
                                                kModelUnavailableMessage, kModelUnavailableAction));
      }
      return std::unexpected(provider_failure(
          "gemini_key_rejected", "The Gemini API key is not allowed to complete this request.",
          "Check the key's Google AI permissions and validate it again."));
    case 404:
      if (generate) {
        return std::unexpected(provider_failure("gemini_model_unavailable",
                                                kModelUnavailableMessage, kModelUnavailableAction));
      }
      // Outside generate calls a 404 has no text of its own and gets the general failure at the
      // end.
      break;
    case 429:
      return std::unexpected(
          provider_failure("gemini_quota_exhausted",
                           "Google rejected the request because the account quota is exhausted.",
                           "Review the Gemini API quota or billing, then try again."));
    default:
      // 503 is reported as a temporary outage. Statuses with no entry, such as 302 or 409, fall
      // through to the general failure.
      if (status >= 500 && status <= 599) {
        return std::unexpected(provider_failure("gemini_provider_unavailable",
                                                "Google Gemini is temporarily unavailable.",
                                                "Try again when Google is available."));
      }
      break;
  }
  return std::unexpected(
      provider_failure("gemini_provider_failed", kProviderFailedMessage, kProviderFailedAction));
}

std::expected<std::string, GeminiFailure> read_upload_url(const Reply& reply) {
  auto url = reply.header("x-goog-upload-url");
  if (url && visible_header_text(*url) && url->size() >= 8 && url->starts_with("https://"))
    return std::move(*url);
  return std::unexpected(provider_failure("gemini_response_invalid",
                                          "Google did not provide a secure upload session.",
                                          kRevalidateAction));
}

std::expected<void, Canceled> wait_or_cancel(const Transport& transport,
                                             async_runtime::Duration duration,
                                             std::stop_token cancellation) {
  // A false result from the sleep is taken as cancellation, so polling loops can stop on the error
  // alone.
  if (!async_runtime::sleep_for(*transport.clock, duration, std::move(cancellation)))
    return std::unexpected(Canceled{});
  return {};
}

}  // namespace caldermoss::artifact_analysis::gemini_transport
