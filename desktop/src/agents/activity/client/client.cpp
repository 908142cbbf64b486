#include <nlohmann/json.hpp>
#include <variant>

#include "agents/activity/client/reading.hpp"
#include "framework/invoke.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_activity::client {

namespace loopback = sidecar::loopback_client;

std::string unreadable_reply() {
  return loopback::invalid_response_error();
}

std::string detail::failure_text(sidecar::supervisor_http::Limited<std::string> failure) {
  // Without a deadline an exchange cannot elapse; the agent service's own words are shown
  // without the white space around them.
  const auto* text = std::get_if<std::string>(&failure);
  return text ? std::string(text::trim(*text)) : std::string(loopback::kReconnectingText);
}

}  // namespace caldermoss::agent_activity::client
