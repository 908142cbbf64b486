#include <nlohmann/json.hpp>
#include <variant>

#include "agents/activity/client/reading.hpp"
#include "agents/activity/wire/wire.hpp"
#include "framework/invoke.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_activity::client {

namespace loopback = sidecar::loopback_client;

std::string unreadable_reply() {
  return loopback::invalid_response_error();
}

std::optional<std::string> detail::get_read(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path,
    const std::function<std::expected<void, json::ReadError>(const json::Value&)>& read,
    std::size_t max_reply_bytes) {
  namespace http = sidecar::supervisor_http;
  http::Limit limit;
  limit.max_reply_bytes = max_reply_bytes;
  auto sent = http::exchange(supervisor, http::Method::get, path, nullptr, limit);
  if (!sent) {
    // Without a deadline an exchange cannot elapse.
    const auto* text = std::get_if<std::string>(&sent.error());
    return text ? std::string(text::trim(*text)) : std::string(loopback::kReconnectingText);
  }
  auto reply = loopback::ensure_success_response(std::move(*sent));
  if (!reply) {
    // The agent service's own words are shown without the white space around them.
    return std::string(text::trim(reply.error()));
  }
  if (!reply->body_complete)
    return unreadable_reply();
  // Free-form members may repeat a name, which the shared reply reader refuses.
  if (!wire::read_text(reply->body, loopback::reply_read_options().max_bytes, read))
    return unreadable_reply();
  return std::nullopt;
}

}  // namespace caldermoss::agent_activity::client
