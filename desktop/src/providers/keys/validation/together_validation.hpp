#pragma once

// The Together key check: the models list, read whole (at most 8 MiB) and parsed as an array of
// models, all under one time limit.

#include <cstddef>
#include <string>
#include <string_view>

#include "providers/keys/validation/validation.hpp"

namespace caldermoss::provider_keys::validation {

inline constexpr std::size_t kTogetherBodyCap = std::size_t{8} << 20;

enum class TogetherOutcome : std::uint8_t {
  valid,
  invalid,
  permission_denied,
  quota_limited,
  unavailable,
};
struct TogetherKeyValidation {
  TogetherOutcome outcome = TogetherOutcome::valid;
  std::string message;  // unavailable only
};

class TogetherKeyValidator {
 public:
  virtual ~TogetherKeyValidator() = default;
  virtual TogetherKeyValidation validate_together_key(const secret::SecretString& key) const = 0;
};

class TogetherModelsValidator final : public TogetherKeyValidator {
 public:
  explicit TogetherModelsValidator(Target target) : target_(std::move(target)) {}
  TogetherKeyValidation validate_together_key(const secret::SecretString& key) const override;

 private:
  Target target_;
};

namespace together_validation {
TogetherKeyValidation unavailable(std::string_view message);
// Whether a body is a JSON array of objects that each carry a text `id`.
bool readable_models(std::string_view body);
}  // namespace together_validation

}  // namespace caldermoss::provider_keys::validation
