#pragma once

// The records every key flow shares: the providers, the key statuses the page receives, the error
// of a key command and a stored key handed to a job with its vault revision.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::provider_keys {

using secret_vault::VaultError;

inline constexpr std::string_view kUnsupportedProviderText =
    "Unsupported provider. Supported providers are OpenAI, Together, Higgsfield, and Expo.";
inline constexpr std::string_view kVaultRepairText =
    "Repair local vault access or restore its matching backup, then restart Caldermoss.";
inline constexpr std::string_view kSecretName = "api_key";

// The providers whose keys the provider key service keeps; each word is its vault scope id.
enum class Provider : std::uint8_t { openai, together, higgsfield, expo };
inline constexpr auto kProviderNames =
    named_enum::name_table<Provider::expo>({"openai", "together", "higgsfield", "expo"});
constexpr const auto& enum_names(Provider) {
  return kProviderNames;
}
inline std::string_view word(Provider p) {
  return named_enum::to_string(p);
}

enum class KeyStatusKind : std::uint8_t {
  missing,
  available,
  valid,
  invalid,
  permission_denied,
  quota_limited,
  validation_unavailable,
  vault_unavailable,
};
inline constexpr auto kKeyStatusKindNames =
    named_enum::name_table<KeyStatusKind::vault_unavailable>(
        {"missing", "available", "valid", "invalid", "permission_denied", "quota_limited",
         "validation_unavailable", "vault_unavailable"});
constexpr const auto& enum_names(KeyStatusKind) {
  return kKeyStatusKindNames;
}

// The Gemini words; the last two come in the other order than KeyStatusKind's.
enum class GeminiStatusKind : std::uint8_t {
  missing,
  available,
  valid,
  invalid,
  model_unavailable,
  vault_unavailable,
  validation_unavailable,
};
inline constexpr auto kGeminiStatusKindNames =
    named_enum::name_table<GeminiStatusKind::validation_unavailable>(
        {"missing", "available", "valid", "invalid", "model_unavailable", "vault_unavailable",
         "validation_unavailable"});
constexpr const auto& enum_names(GeminiStatusKind) {
  return kGeminiStatusKindNames;
}

struct ProviderKeyStatus {
  Provider provider = Provider::openai;
  KeyStatusKind status = KeyStatusKind::missing;
  bool configured = false;
  std::optional<std::string> last_validated_at;
  std::optional<std::string> last_error;
  std::optional<std::string> repair_action;
  std::optional<std::string> account_label;  // Expo only
  std::optional<VaultError> vault_error;
  // "provider:<word>:default" while a key is stored; never written.
  std::optional<std::string> credential_label;
};
// A text member of a record sent on, or null.
json::Value text_or_null(const std::optional<std::string>& text);

// Members in order; accountLabel and vaultError only when present.
json::Value to_json_value(const ProviderKeyStatus& status);

struct GeminiKeyStatus {
  GeminiStatusKind status = GeminiStatusKind::missing;
  bool configured = false;
  std::optional<std::string> last_validated_at;
  std::optional<std::string> validated_model;
  std::optional<std::string> last_error;
  std::optional<std::string> repair_action;
  std::optional<VaultError> vault_error;
  std::optional<std::string> credential_label;  // never written
};
json::Value to_json_value(const GeminiKeyStatus& status);

enum class KeyErrorKind : std::uint8_t { unsupported, missing, vault, unreachable };

// A failure of a request by provider name, or of an OpenAI check that did not complete. The
// message is already redacted.
struct ProviderKeyError {
  std::string message;
  KeyErrorKind kind = KeyErrorKind::unsupported;
};
ProviderKeyError key_error(KeyErrorKind kind, std::string_view message);

// Trims (any Unicode white space) and lower-cases ASCII letters, then matches a provider word.
std::expected<Provider, ProviderKeyError> parse_provider(std::string_view text);

// Revisions as the key flows hand them on are unsigned; the vault's own are positive signed
// values. A revision past the vault's range names no stored key.
inline std::uint64_t wide_revision(std::int64_t vault_revision) {
  return vault_revision > 0 ? static_cast<std::uint64_t>(vault_revision) : 0;
}
inline std::int64_t vault_revision(std::uint64_t revision) {
  return revision <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? static_cast<std::int64_t>(revision)
             : -1;
}

// A stored key as a job receives it; its text is wiped when the record goes.
struct RevisionedProviderCredential {
  secret::SecretString secret;
  std::uint64_t revision = 0;
  Provider provider = Provider::openai;
};

// The current time in UTC as RFC 3339 ("2026-01-02T03:04:05Z"); nothing when it cannot be told.
std::optional<std::string> utc_now_rfc3339();

// The vault's user text for an error kind.
std::string vault_text(VaultError kind);

}  // namespace caldermoss::provider_keys
