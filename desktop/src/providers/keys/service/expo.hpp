#pragma once

// The Expo personal access token: its texts, the account check's outcomes, and the one read that
// hands a confirmed token to phone previews and test-app builds.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/keys/service/checked_keys.hpp"
#include "providers/keys/validation/expo_validation.hpp"

namespace caldermoss::provider_keys {

inline constexpr std::string_view kExpoNeedsAttentionText =
    "The Expo account saved in Settings needs attention: Expo refused it, it's a robot token, or "
    "it hasn't been confirmed. Open Settings → API keys → Expo, test or replace the token, then "
    "try again.";
inline constexpr std::string_view kExpoVaultReadText =
    "Caldermoss couldn't read the shared Expo account from the local vault. Check Settings → API "
    "keys → Expo, then try again.";

class ExpoKeys {
 public:
  ExpoKeys(SecretVault vault, std::shared_ptr<validation::ExpoAccountValidator> validator);

  CheckedKeys& keys() { return keys_; }
  const CheckedKeys& keys() const { return keys_; }
  ProviderKeyStatus save(secret::SecretString entered) {
    return keys_.save(std::move(entered), check());
  }
  ProviderKeyStatus test() { return keys_.test(check()); }

  using ReadFailure = CheckedKeys::ReadFailure;
  // Nothing when no token is stored.
  std::expected<std::optional<RevisionedProviderCredential>, std::pair<ReadFailure, VaultError>>
  read_for_phone_preview() const;
  // As for previews, with the account name; a token with no recorded account is unconfirmed.
  struct TestAppAccount {
    RevisionedProviderCredential credential;
    std::string account;
  };
  std::expected<std::optional<TestAppAccount>, std::pair<ReadFailure, VaultError>>
  read_for_test_app() const;

 private:
  KeyCheck check() const;
  std::shared_ptr<validation::ExpoAccountValidator> validator_;
  CheckedKeys keys_;
};

namespace expo {
// For every outcome but a personal account.
OutcomeCopy outcome_copy(const validation::ExpoAccountValidation& outcome);

// What a phone preview starts with: {"EXPO_TOKEN": token} for a confirmed token, nothing when
// none is stored, or the refusal text of the launch.
using Environment = std::vector<std::pair<std::string, secret::SecretString>>;
std::expected<Environment, std::string> preview_environment(const ExpoKeys& keys);
}  // namespace expo

}  // namespace caldermoss::provider_keys
