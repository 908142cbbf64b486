#pragma once

// The Together key: its texts and how each outcome of the models check is shown and kept.

#include <memory>
#include <optional>

#include "providers/keys/service/checked_keys.hpp"
#include "providers/keys/validation/together_validation.hpp"

namespace caldermoss::provider_keys {

class TogetherKeys {
 public:
  TogetherKeys(SecretVault vault, std::shared_ptr<validation::TogetherKeyValidator> validator);

  CheckedKeys& keys() { return keys_; }
  const CheckedKeys& keys() const { return keys_; }
  ProviderKeyStatus save(secret::SecretString entered) {
    return keys_.save(std::move(entered), check());
  }
  ProviderKeyStatus test() { return keys_.test(check()); }

 private:
  KeyCheck check() const;
  std::shared_ptr<validation::TogetherKeyValidator> validator_;
  CheckedKeys keys_;
};

namespace together {
// Nothing for an accepted key.
std::optional<OutcomeCopy> outcome_copy(const validation::TogetherKeyValidation& outcome);
}  // namespace together

}  // namespace caldermoss::provider_keys
