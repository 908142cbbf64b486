#pragma once

// Where the outside services that check keys live. The hosts are build settings; dev and ci
// builds also read CALDERMOSS_TEST_PROVIDER_ENDPOINTS, a JSON file that may replace any host and
// add a trusted certificate authority:
//
//   {"openai": "https://127.0.0.1:4431", "gemini": "...", "caFile": "/tmp/test-authority.pem"}

#include <expected>
#include <string>
#include <string_view>

#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::provider_keys::endpoints {

inline constexpr std::string_view kOverrideVariable = "CALDERMOSS_TEST_PROVIDER_ENDPOINTS";

struct Endpoints {
  std::string openai;  // hosts: scheme, host and port, no path
  std::string together;
  std::string expo;
  std::string gemini;
  std::string higgsfield;
  outside_http::Settings http;
};

Endpoints built_in();
// The built-in hosts with an override file's members laid over them. Every host must be https.
std::expected<Endpoints, std::string> with_override(Endpoints base, std::string_view json_text);
// built_in(), or in a test build the override the variable names (an unreadable override is
// reported on stderr and ignored).
Endpoints from_environment();

}  // namespace caldermoss::provider_keys::endpoints
