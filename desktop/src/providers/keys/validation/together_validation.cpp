/*
 * Checks a key by fetching the models list and judging first the status, then the body. Transport
 * failures and unexpected statuses become unavailable with a message; the known refusal statuses
 * get outcomes of their own. A 2xx status alone is not enough: the whole body must parse as a list
 * of models before the key counts as valid.
 */
#include "providers/keys/validation/together_validation.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"

namespace caldermoss::provider_keys::validation {
namespace together_validation {

TogetherKeyValidation unavailable(std::string_view message) {
  return TogetherKeyValidation{TogetherOutcome::unavailable, std::string(message)};
}

// One pass that stops at the first element that is not an object with a text id. An empty array
// passes, since the list only has to be readable, not to offer a model.
bool readable_models(std::string_view body) {
  json::ReadOptions options;
  options.max_bytes = kTogetherBodyCap;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(body, options);
  if (!value)
    return false;
  auto models = json::ArrayReader::over(*value, json::UnknownMembers::ignore);
  if (!models)
    return false;
  for (std::size_t i = 0; i < models->size(); ++i) {
    auto model = models->object(i);
    if (!model || !model->string("id"))
      return false;
  }
  return true;
}

}  // namespace together_validation

TogetherKeyValidation TogetherModelsValidator::validate_together_key(
    const secret::SecretString& key) const {
  constexpr std::string_view kUnexpected =
      "Together returned unexpected model metadata during key validation.";
  outside_http::Request request;
  request.url = target_.endpoint;
  request.time_limit = target_.time_limit;
  request.max_body_bytes = kTogetherBodyCap;
  request.credential_header = detail::bearer(key);
  auto reply = outside_http::send(target_.http, request);
  if (!reply) {
    switch (reply.error().kind) {
      case outside_http::FailureKind::timed_out:
        return together_validation::unavailable(
            "Together key validation timed out before the provider responded.");
      // A transport failure leaves no status to judge, so it returns here; the two body failures
      // leave the switch and go on with the status they carry.
      case outside_http::FailureKind::transport:
        return together_validation::unavailable("Could not reach Together for key validation.");
      case outside_http::FailureKind::body_too_large:
      case outside_http::FailureKind::body_broken:
        break;
    }
    // The status came in before the body failed: a refusal still counts as one.
    reply = outside_http::Response{reply.error().status, {}};
    // A success status with a broken or oversized body must stop here, because the list can no
    // longer be checked. A 403 in the same situation goes on and becomes permission_denied.
    if (reply->status >= 200 && reply->status <= 299)
      return together_validation::unavailable(kUnexpected);
  }
  switch (reply->status) {
    case 401:
      return {TogetherOutcome::invalid, {}};
    case 403:
      return {TogetherOutcome::permission_denied, {}};
    case 402:
    case 429:
      return {TogetherOutcome::quota_limited, {}};
    default:
      break;
  }
  // Whatever the switch did not name and is not a success ends here, so a 500 reads "returned HTTP
  // 500".
  if (reply->status < 200 || reply->status > 299) {
    return together_validation::unavailable(
        fmt::format("Together key validation returned HTTP {}.", reply->status));
  }
  if (!together_validation::readable_models(reply->body))
    return together_validation::unavailable(kUnexpected);
  return {TogetherOutcome::valid, {}};
}

}  // namespace caldermoss::provider_keys::validation
