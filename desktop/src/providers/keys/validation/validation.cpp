/*
 * Holds the bearer header builder that several validators share, and the OpenAI check, which sends
 * one request and judges it by status alone. A request that fails becomes an error of kind
 * unreachable; a reply with a status always becomes an outcome.
 */
#include "providers/keys/validation/validation.hpp"

#include <fmt/format.h>

#include "redaction/redaction.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::provider_keys::validation {

namespace detail {
std::pair<std::string, secret::SecretString> bearer(const secret::SecretString& key) {
  // Assembled in a secret buffer and moved into the header, so the key never sits in an ordinary
  // string here.
  secret::SecretBuffer value = secret::SecretBuffer::copy_of("Bearer ");
  value.append(key.reveal());
  return {"Authorization", secret::SecretString(std::move(value))};
}
}  // namespace detail

std::expected<OpenAiKeyValidation, ProviderKeyError> OpenAiModelsValidator::validate_openai_key(
    const secret::SecretString& key) const {
  outside_http::Request request;
  request.url = target_.endpoint;
  request.time_limit = target_.time_limit;
  request.credential_header = detail::bearer(key);
  auto reply = outside_http::send(target_.http, request);
  if (!reply) {
    if (reply.error().kind == outside_http::FailureKind::timed_out) {
      return std::unexpected(
          key_error(KeyErrorKind::unreachable,
                    "OpenAI key validation timed out before the provider responded."));
    }
    // Every failure other than a timeout lands here, with the client's own description added to
    // the message.
    return std::unexpected(
        key_error(KeyErrorKind::unreachable,
                  "Could not reach OpenAI for key validation: " + reply.error().description));
  }
  const std::uint16_t status = reply->status;
  if (status >= 200 && status <= 299)
    return OpenAiKeyValidation{OpenAiOutcome::valid, {}};
  // Both statuses count as a refusal of the key; others outside 2xx, such as 429 or 500, say
  // nothing about it and become unavailable.
  if (status == 401 || status == 403)
    return OpenAiKeyValidation{OpenAiOutcome::rejected, "OpenAI rejected the saved API key."};
  return OpenAiKeyValidation{OpenAiOutcome::unavailable,
                             fmt::format("OpenAI key validation returned HTTP {}.",
                                         sidecar::loopback_client::status_line(status))};
}

}  // namespace caldermoss::provider_keys::validation
