/*
 * Fetches a font face from the agent service in one bounded request and accepts it only after its
 * status, length, type and completeness have been checked. get_managed_preview_font sets the
 * deadline, read_managed_font does the work with a path from font_path, and the bytes come back as
 * a binary JSON value.
 */
#include "agents/requests/hitl/preview_font/preview_font.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_requests::hitl::preview_font {
namespace {

namespace loopback = sidecar::loopback_client;

std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(kUnavailableText));
}

// Nothing means the header is absent or not a decimal number; the caller refuses both alike.
std::optional<std::size_t> declared_length(const loopback::Reply& reply) {
  const auto header = reply.header("Content-Length");
  if (!header)
    return std::nullopt;
  return text::decimal_u64(*header);
}

}  // namespace

std::expected<std::string, std::string> font_path(std::string_view family, std::uint16_t weight) {
  const auto trimmed = text::trim(family);
  // The limit counts bytes, not characters, so a name in a non-Latin script reaches it sooner.
  if (trimmed.empty() || trimmed.size() > 128 || (weight != 400 && weight != 700))
    return unavailable();
  return fmt::format("/hitl/managed-font?family={}&weight={}", loopback::encode_component(trimmed),
                     weight);
}

std::expected<std::vector<std::uint8_t>, std::string> read_managed_font(
    const sidecar::SidecarSupervisor& supervisor, std::string_view family, std::uint16_t weight,
    const async_runtime::Deadline& deadline) {
  CALDERMOSS_TRY(path, font_path(family, weight));
  auto sent = sidecar::supervisor_http::detail::send(
      supervisor, loopback::Method::get, path, nullptr,
      {.deadline = deadline, .stop = {}, .max_reply_bytes = kMaxFontBytes}, std::nullopt);
  if (!sent)
    return unavailable();
  auto reply = loopback::ensure_success_response(std::move(*sent));
  if (!reply)
    return unavailable();
  // This has to come before the length check, which would turn a reply without a body into a
  // failure.
  if (reply->status == 204)
    return std::vector<std::uint8_t>{};
  const auto length = declared_length(*reply);
  // Zero is refused so that an empty result can only come from the 204 above. The largest accepted
  // length is 8 << 20, or 8388608 bytes.
  if (!length || *length == 0 || *length > kMaxFontBytes)
    return unavailable();
  // The match is exact: a missing header or an added parameter is refused as well.
  if (reply->header("Content-Type") != "application/octet-stream")
    return unavailable();
  // A body that broke off or does not match its declared length is not the face.
  if (!reply->body_complete || reply->body.size() != *length)
    return unavailable();
  return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
}

std::expected<json::Value, std::string> get_managed_preview_font(
    const sidecar::SidecarSupervisor& supervisor, std::string family, std::uint16_t weight) {
  // The time limit starts here, with the call, and covers the whole fetch.
  CALDERMOSS_TRY(bytes, read_managed_font(supervisor, family, weight,
                                          async_runtime::Deadline::after(
                                              async_runtime::steady_clock(), kFontTimeLimit)));
  return json::Value::binary(std::move(bytes));
}

}  // namespace caldermoss::agent_requests::hitl::preview_font
