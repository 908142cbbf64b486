/*
 * Builds one JSON POST from a target, a path and a key, and returns what the transport gives back.
 * The HTTP status is not looked at here, so callers must judge it themselves.
 */
#include "agents/voice/openai_exchange/openai_exchange.hpp"

#include "providers/keys/endpoints/endpoints.hpp"
#include "providers/keys/validation/validation.hpp"

namespace caldermoss::voice_sessions::openai_exchange {

Target from_environment() {
  auto endpoints = provider_keys::endpoints::from_environment();
  return Target{std::move(endpoints.openai), std::move(endpoints.http)};
}

std::expected<outside_http::Response, outside_http::Failure> post_json(
    const Target& target, std::string_view path, const secret::SecretString& key, std::string body,
    std::size_t max_body_bytes, std::vector<std::pair<std::string, std::string>> headers) {
  outside_http::Request request;
  request.method = outside_http::Method::post;
  // Plain joining: the base ends after the port, so the path has to begin with a slash.
  request.url = target.base + std::string(path);
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json");
  // Kept in its own field, apart from the ordinary header list above.
  request.credential_header = provider_keys::validation::detail::bearer(key);
  request.body = std::move(body);
  request.time_limit = kTimeLimit;
  request.max_body_bytes = max_body_bytes;
  return outside_http::send(target.http, request);
}

}  // namespace caldermoss::voice_sessions::openai_exchange
