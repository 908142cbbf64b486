#pragma once

// The provider key service: the OpenAI, Together, Higgsfield and Expo keys in the vault, their
// statuses, their save, test and delete, and the reads that hand a key to voice sessions, native
// jobs and phone previews. Made once at start-up and shared; the Together and Expo records of
// this run live inside it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/keys/endpoints/endpoints.hpp"
#include "providers/keys/records/records.hpp"
#include "providers/keys/service/expo.hpp"
#include "providers/keys/service/together.hpp"
#include "providers/keys/validation/validation.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::provider_keys {

using secret_vault::StoredSecret;

inline constexpr std::string_view kOpenAiPrefix = "sk-";

// The OpenAI status built from its metadata alone: never "valid", even after a check.
ProviderKeyStatus status_from_metadata(const std::optional<SecretMetadata>& metadata);
ProviderKeyStatus vault_status(VaultError kind);

class ProviderKeyService {
 public:
  struct Validators {
    std::shared_ptr<validation::ProviderKeyValidator> openai;
    std::shared_ptr<validation::TogetherKeyValidator> together;
    std::shared_ptr<validation::ExpoAccountValidator> expo;
    validation::Target higgsfield;
  };
  // The validators of these endpoints with their time limits.
  static Validators validators_for(const endpoints::Endpoints& endpoints);
  static std::shared_ptr<ProviderKeyService> with_vault(
      SecretVault vault, const endpoints::Endpoints& endpoints = endpoints::from_environment());
  ProviderKeyService(SecretVault vault, Validators validators);

  // A ProviderKeyError only for a name that is not a provider.
  std::expected<ProviderKeyStatus, ProviderKeyError> get_provider_key_status(
      std::string_view name) const;
  std::expected<ProviderKeyStatus, ProviderKeyError> save_provider_api_key(
      std::string_view name, secret::SecretString key);
  std::expected<ProviderKeyStatus, ProviderKeyError> test_provider_api_key(std::string_view name);
  // A vault failure is a vault_unavailable status, still configured while the key is stored.
  ProviderKeyStatus delete_provider_api_key(Provider provider);
  // The OpenAI status as stored now.
  ProviderKeyStatus current_status() const;

  // secret_missing when no key is stored.
  std::expected<StoredSecret, VaultError> read_credential() const;
  // secret_missing when no usable key is stored (Higgsfield unchecked, Expo unconfirmed).
  std::expected<RevisionedProviderCredential, VaultError> read_revisioned_credential(
      Provider provider) const;
  // The plain OpenAI key for voice sessions; every other provider is refused.
  std::expected<secret::SecretString, ProviderKeyError> get_provider_api_key_for_internal_use(
      std::string_view name) const;

  const SecretVault& vault() const { return vault_; }
  TogetherKeys& together() { return together_; }
  ExpoKeys& expo() { return expo_; }

 private:
  ProviderKeyStatus save_openai(secret::SecretString entered);
  std::expected<ProviderKeyStatus, ProviderKeyError> test_openai();

  SecretVault vault_;
  Validators validators_;
  TogetherKeys together_;
  ExpoKeys expo_;
};

}  // namespace caldermoss::provider_keys
