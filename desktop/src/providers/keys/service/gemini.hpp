#pragma once

// The Gemini key: kept in the vault like the other providers' keys, but judged against the one
// model the automatic analysis uses. It is "valid" only for the revision and model that a check
// in this run confirmed; what this run learned (validated, or refused by Google) lives in memory.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/keys/endpoints/endpoints.hpp"
#include "providers/keys/records/records.hpp"
#include "providers/keys/validation/gemini_validation.hpp"
#include "secret_vault/types.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::provider_keys::gemini {

using secret_vault::SecretMetadata;
using secret_vault::StoredSecret;
using secret_vault_handle::SecretVault;

inline constexpr std::string_view kScope = "gemini";
inline constexpr std::string_view kCredentialLabel = "provider:gemini:artifact-analysis";
inline constexpr std::string_view kConsoleRepairText =
    "Check the key in Google AI Studio and try again.";
inline constexpr std::string_view kKeyRejectedCode = "gemini_key_rejected";
inline constexpr std::string_view kModelUnavailableCode = "gemini_model_unavailable";

GeminiKeyStatus missing_status();
GeminiKeyStatus invalid_status(std::string_view message);
GeminiKeyStatus validation_error_status(std::string_view message);
GeminiKeyStatus vault_error_status(VaultError kind);
// 20 to 512 bytes of ASCII letters, digits, "_", "." and "-".
bool looks_like_gemini_key(std::string_view text);

struct BlockedCredential {
  std::string model;
  std::string last_error;
  std::string repair_action;
  std::uint64_t revision = 0;
  GeminiStatusKind status = GeminiStatusKind::invalid;
};

struct RevisionedGenerationCredential {
  std::int64_t revision = 0;
  secret::SecretString secret;
};

class GeminiKeyService {
 public:
  static std::shared_ptr<GeminiKeyService> with_vault(
      SecretVault vault, const endpoints::Endpoints& endpoints = endpoints::from_environment());
  GeminiKeyService(SecretVault vault, std::shared_ptr<validation::GeminiKeyValidator> validator)
      : vault_(std::move(vault)), validator_(std::move(validator)) {}

  std::expected<std::optional<StoredSecret>, VaultError> read() const;
  std::expected<RevisionedGenerationCredential, VaultError> read_revisioned_generation_credential()
      const;
  std::expected<std::optional<SecretMetadata>, VaultError> metadata() const;
  GeminiKeyStatus status(std::string_view model) const;
  GeminiKeyStatus status_for_metadata(const SecretMetadata& metadata, std::string_view model) const;

  std::optional<BlockedCredential> blocked(std::uint64_t revision, std::string_view model) const;
  // Only "gemini_key_rejected" and "gemini_model_unavailable" are recorded.
  void record_provider_failure(std::uint64_t revision, std::string_view model,
                               std::string_view code, std::string_view message,
                               std::string_view repair);
  bool generation_credential_rejected(std::uint64_t revision) const;

  // Records the check in the vault and, once it is there, in this run's record.
  GeminiKeyStatus mark_validated(std::uint64_t revision, std::string_view model);
  GeminiKeyStatus write_error_status(VaultError kind, std::string_view model) const;

  // The stored key checked for the model; the outcome counts only while that revision is stored.
  GeminiKeyStatus test(std::string_view model);
  // The entered key checked, then saved when Google accepts it.
  GeminiKeyStatus save(secret::SecretString entered, std::string_view model);
  // The entry deleted and this run's record emptied.
  GeminiKeyStatus remove();

 private:
  GeminiKeyStatus write_checked(secret::SecretString key, std::int64_t scope_revision,
                                std::string_view model, bool model_available);

  SecretVault vault_;
  std::shared_ptr<validation::GeminiKeyValidator> validator_;
  mutable std::mutex mutex_;
  std::optional<BlockedCredential> blocked_;
  std::optional<std::pair<std::uint64_t, std::string>> validated_;
};

}  // namespace caldermoss::provider_keys::gemini
