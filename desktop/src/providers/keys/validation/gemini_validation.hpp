#pragma once

// The Gemini checks: the key alone (the models list, one entry), and the key for one model (the
// model's record, which must offer content generation). The key travels in x-goog-api-key.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "providers/keys/validation/validation.hpp"

namespace caldermoss::provider_keys::validation {

inline constexpr std::size_t kGeminiModelBodyCap = 1 << 20;

enum class GeminiOutcome : std::uint8_t {
  valid,
  rejected,
  model_unavailable,
  unavailable,
  unexpected
};
struct GeminiKeyValidation {
  GeminiOutcome outcome = GeminiOutcome::valid;
  std::string message;  // unavailable only
};

class GeminiKeyValidator {
 public:
  virtual ~GeminiKeyValidator() = default;
  // A failure text when Google could not be asked.
  virtual std::expected<GeminiKeyValidation, std::string> validate_credential(
      const secret::SecretString& key) const = 0;
  virtual std::expected<GeminiKeyValidation, std::string> validate(
      const secret::SecretString& key, std::string_view model_id) const = 0;
};

// `endpoint` is the base of the models path; trailing "/" are ignored.
class GeminiModelsValidator final : public GeminiKeyValidator {
 public:
  explicit GeminiModelsValidator(Target target) : target_(std::move(target)) {}
  std::expected<GeminiKeyValidation, std::string> validate_credential(
      const secret::SecretString& key) const override;
  std::expected<GeminiKeyValidation, std::string> validate(
      const secret::SecretString& key, std::string_view model_id) const override;

 private:
  Target target_;
};

}  // namespace caldermoss::provider_keys::validation
