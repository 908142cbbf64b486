/*
 * Asks Google's models endpoint about a key, either alone or together with one model, and maps the
 * answer to an outcome. Both checks build their request through the same helper, so the key
 * travels in the credential header and not in the URL. The check of the key alone goes by status
 * only; the model check also parses the returned record to see what the model can do. The error
 * side of the result holds a finished message for checks that got no usable answer, while refusals
 * and other HTTP statuses come back as ordinary outcomes.
 */
#include "providers/keys/validation/gemini_validation.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::provider_keys::validation {
namespace {

constexpr std::string_view kTimedOut = "Gemini key validation timed out.";
constexpr std::string_view kUnreachable = "Gemini key validation could not reach Google.";
constexpr std::string_view kInvalidMetadata = "Google returned invalid model metadata.";

std::string base_of(std::string_view endpoint) {
  while (endpoint.ends_with('/'))
    endpoint.remove_suffix(1);
  return std::string(endpoint);
}

outside_http::Request request_for(const Target& target, std::string url,
                                  const secret::SecretString& key, std::size_t cap) {
  outside_http::Request request;
  request.url = std::move(url);
  request.time_limit = target.time_limit;
  request.max_body_bytes = cap;
  // The header takes its own clone because the caller keeps the key and passes it by const
  // reference.
  request.credential_header.emplace("x-goog-api-key", key.clone());
  return request;
}

std::string status_message(std::uint16_t status) {
  return fmt::format("Gemini key validation returned HTTP {}.",
                     sidecar::loopback_client::status_line(status));
}

struct Model {
  // Empty when the record lacks the member, which generates_content treats as a readable model
  // that offers nothing.
  std::optional<std::vector<std::string>> methods;
};
constexpr auto kModel = json::record::fields<Model>(
    json::record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    json::record::optional<json::record::Texts>("supportedGenerationMethods", &Model::methods));

// Whether the model record offers "generateContent"; nothing when it cannot be read.
std::optional<bool> generates_content(std::string_view body) {
  json::ReadOptions options;
  options.max_bytes = kGeminiModelBodyCap;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(body, options);
  if (!value)
    return std::nullopt;
  auto model = json::record::read(kModel, *value);
  if (!model)
    return std::nullopt;
  // A missing list is an answer, not a read failure: false leads to model_unavailable, while
  // nullopt leads to the invalid metadata text.
  if (!model->methods)
    return false;
  const auto& names = model->methods;
  return std::ranges::find(*names, "generateContent") != names->end();
}

}  // namespace

std::expected<GeminiKeyValidation, std::string> GeminiModelsValidator::validate_credential(
    const secret::SecretString& key) const {
  auto reply = outside_http::send(
      target_.http, request_for(target_, base_of(target_.endpoint) + "?pageSize=1", key, 0));
  if (!reply) {
    return std::unexpected(std::string(
        reply.error().kind == outside_http::FailureKind::timed_out ? kTimedOut : kUnreachable));
  }
  const std::uint16_t status = reply->status;
  if (status >= 200 && status <= 299)
    return GeminiKeyValidation{GeminiOutcome::valid, {}};
  // Here 403 means the key was refused, unlike in validate, where the same status is put down to
  // the model.
  if (status == 400 || status == 401 || status == 403)
    return GeminiKeyValidation{GeminiOutcome::rejected, {}};
  return GeminiKeyValidation{GeminiOutcome::unavailable, status_message(status)};
}

std::expected<GeminiKeyValidation, std::string> GeminiModelsValidator::validate(
    const secret::SecretString& key, std::string_view model_id) const {
  // The model id comes from the agent service: it goes into the URL as one encoded segment, so
  // it cannot name another path on Google's host.
  auto segment = sidecar::loopback_client::encode_path_segment(model_id);
  // An id that cannot be encoded ends the check before a request is sent, so the key does not
  // leave the app for it.
  if (!segment)
    return GeminiKeyValidation{GeminiOutcome::model_unavailable, {}};
  auto reply = outside_http::send(
      target_.http,
      request_for(target_, base_of(target_.endpoint) + "/" + *segment, key, kGeminiModelBodyCap));
  if (!reply) {
    switch (reply.error().kind) {
      case outside_http::FailureKind::timed_out:
        return std::unexpected(std::string(kTimedOut));
      case outside_http::FailureKind::transport:
        return std::unexpected(std::string(kUnreachable));
      case outside_http::FailureKind::body_too_large:
      case outside_http::FailureKind::body_broken:
        break;
    }
    // With a 2xx status the model record was needed and is lost, so the check fails. Any other
    // status decides the outcome without a body and continues below: an oversized 404 is still
    // model_unavailable.
    if (reply.error().status >= 200 && reply.error().status <= 299)
      return std::unexpected(std::string(kInvalidMetadata));
    reply = outside_http::Response{reply.error().status, {}};
  }
  const std::uint16_t status = reply->status;
  if (status == 400 || status == 401)
    return GeminiKeyValidation{GeminiOutcome::rejected, {}};
  // The key is not blamed for a 403 here, since the request named a specific model.
  if (status == 403 || status == 404)
    return GeminiKeyValidation{GeminiOutcome::model_unavailable, {}};
  if (status < 200 || status > 299)
    return GeminiKeyValidation{GeminiOutcome::unavailable, status_message(status)};
  auto offers = generates_content(reply->body);
  if (!offers)
    return std::unexpected(std::string(kInvalidMetadata));
  return GeminiKeyValidation{*offers ? GeminiOutcome::valid : GeminiOutcome::model_unavailable, {}};
}

}  // namespace caldermoss::provider_keys::validation
