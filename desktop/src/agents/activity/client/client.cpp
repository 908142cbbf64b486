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

std::string failure_text(const sidecar::supervisor_http::Limited<std::string>& failure) {
  if (const auto* text = std::get_if<std::string>(&failure))
    return std::string(text::trim(*text));
  return std::string(loopback::kReconnectingText);
}

std::optional<std::string> detail::get_read(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path,
    const std::function<std::expected<void, json::ReadError>(const json::Value&)>& read) {
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply) {
    // The agent service's own words are shown without the white space around them.
    return std::string(text::trim(reply.error().message));
  }
  if (!reply->body_complete)
    return unreadable_reply();
  // Free-form members may repeat a name, which the shared reply reader refuses.
  if (!wire::read_text(reply->body, loopback::reply_read_options().max_bytes, read))
    return unreadable_reply();
  return std::nullopt;
}

}  // namespace caldermoss::agent_activity::client
