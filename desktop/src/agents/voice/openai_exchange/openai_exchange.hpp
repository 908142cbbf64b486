#pragma once

// The one way a voice session reaches OpenAI: a POST of JSON over HTTPS to the OpenAI API host
// (a build setting, overridable in test builds), with the user's key as bearer token, no
// redirect followed and 20 seconds for the whole exchange. The key travels only in that header.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "secret/secret_buffer.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::voice_sessions::openai_exchange {

inline constexpr std::chrono::milliseconds kTimeLimit{20'000};

// Where OpenAI is and which extra authority a test build trusts; read anew for every session.
struct Target {
  std::string base;  // scheme, host and port
  outside_http::Settings http;
};
Target from_environment();

std::expected<outside_http::Response, outside_http::Failure> post_json(
    const Target& target, std::string_view path, const secret::SecretString& key, std::string body,
    std::size_t max_body_bytes, std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace caldermoss::voice_sessions::openai_exchange
