#pragma once

// The Expo account check: a GraphQL query for the acting account, with the token as bearer.

#include <cstddef>
#include <string>
#include <string_view>

#include "providers/keys/validation/validation.hpp"

namespace caldermoss::provider_keys::validation {

inline constexpr std::size_t kExpoBodyCap = 64 * 1024;
inline constexpr std::string_view kExpoQuery =
    "query CurrentActor { meActor { __typename ... on UserActor { username } } }";
inline constexpr std::string_view kExpoUnrecognizedText =
    "Expo returned an account response Caldermoss doesn't recognize.";

enum class ExpoOutcome : std::uint8_t { valid, robot, rejected, unavailable };
struct ExpoAccountValidation {
  ExpoOutcome outcome = ExpoOutcome::valid;
  std::string username;  // valid only
  std::string message;   // unavailable only
};

class ExpoAccountValidator {
 public:
  virtual ~ExpoAccountValidator() = default;
  virtual ExpoAccountValidation validate_expo_token(const secret::SecretString& token) const = 0;
};

class ExpoGraphqlValidator final : public ExpoAccountValidator {
 public:
  explicit ExpoGraphqlValidator(Target target) : target_(std::move(target)) {}
  ExpoAccountValidation validate_expo_token(const secret::SecretString& token) const override;

 private:
  Target target_;
};

namespace expo_validation {
// The outcome a successful reply's body stands for.
ExpoAccountValidation classify(std::string_view body);
}  // namespace expo_validation

}  // namespace caldermoss::provider_keys::validation
