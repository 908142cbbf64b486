#pragma once

// Asking a provider whether a key works: one HTTPS request per check, with the key only in the
// header the provider reads it from. A validator keeps nothing between calls; its callers decide
// what an outcome means for the stored key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "providers/keys/records/records.hpp"
#include "secret/secret_buffer.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::provider_keys::validation {

// Where one validator sends its request and how long a check may take.
struct Target {
  std::string endpoint;  // the full https URL of the provider endpoint
  std::chrono::milliseconds time_limit{10'000};
  outside_http::Settings http;
};

enum class OpenAiOutcome : std::uint8_t { valid, rejected, unavailable };
struct OpenAiKeyValidation {
  OpenAiOutcome outcome = OpenAiOutcome::valid;
  std::string message;
};

class ProviderKeyValidator {
 public:
  virtual ~ProviderKeyValidator() = default;
  // A check that did not complete is a ProviderKeyError of kind unreachable.
  virtual std::expected<OpenAiKeyValidation, ProviderKeyError> validate_openai_key(
      const secret::SecretString& key) const = 0;
};

// GET of the models list with the key as bearer token; only the status is read.
class OpenAiModelsValidator final : public ProviderKeyValidator {
 public:
  explicit OpenAiModelsValidator(Target target) : target_(std::move(target)) {}
  std::expected<OpenAiKeyValidation, ProviderKeyError> validate_openai_key(
      const secret::SecretString& key) const override;

 private:
  Target target_;
};

namespace detail {
// "Bearer <key>" as a credential header.
std::pair<std::string, secret::SecretString> bearer(const secret::SecretString& key);
}  // namespace detail

}  // namespace caldermoss::provider_keys::validation
