#pragma once

// Opening a provider's settings page for one key a secret capture request asks for. The address
// comes from the agent service's request, never from the page, and what opens is the parsed
// URL's serialisation, so what was judged is what the browser gets.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "url/url.hpp"

namespace caldermoss::agent_requests::hitl_provider_link {

inline constexpr std::string_view kInvalidRequestIdText = "Invalid secret request identifier.";
inline constexpr std::string_view kLinkUnavailableText =
    "Provider settings link is unavailable or invalid.";
inline constexpr std::string_view kNotOpenedText =
    "Could not open provider settings in your browser.";

struct ProviderLinkField {
  std::string key;
  std::optional<std::string> provider_url;
};

struct ProviderLinkRequest {
  std::string request_id;
  std::vector<ProviderLinkField> fields;
};

std::expected<ProviderLinkRequest, json::ReadError> read_provider_link_request(
    std::string_view body);

// The page of the first field with that key, or kLinkUnavailableText.
std::expected<url::Url, std::string> provider_url(const ProviderLinkRequest& request,
                                                  std::string_view request_id,
                                                  std::string_view field_key);

std::expected<std::nullptr_t, std::string> open_secret_provider_settings(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string request_id,
    std::string field_key);

}  // namespace caldermoss::agent_requests::hitl_provider_link
