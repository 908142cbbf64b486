/*
 * Turns key statuses, errors and times into the forms that leave the key flows. Statuses become
 * JSON objects, messages pass through redaction when an error is built, and provider text from a
 * request becomes an enum value.
 */
#include "providers/keys/records/records.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "redaction/redaction.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys {
// Keeps the member present when there is no value; an empty string stays an empty string.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value to_json_value(const ProviderKeyStatus& s) {
  json::Value out = json::Value::object();
  out["provider"] = word(s.provider);
  out["status"] = named_enum::to_string(s.status);
  out["configured"] = s.configured;
  out["lastValidatedAt"] = text_or_null(s.last_validated_at);
  out["lastError"] = text_or_null(s.last_error);
  out["repairAction"] = text_or_null(s.repair_action);
  // Added only when set, unlike the members above, so a reader must test for presence rather than
  // null.
  if (s.account_label)
    out["accountLabel"] = *s.account_label;
  if (s.vault_error)
    out["vaultError"] = secret_vault::serialized_name(*s.vault_error);
  return out;
}

json::Value to_json_value(const GeminiKeyStatus& s) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(s.status);
  out["configured"] = s.configured;
  out["lastValidatedAt"] = text_or_null(s.last_validated_at);
  out["validatedModel"] = text_or_null(s.validated_model);
  out["lastError"] = text_or_null(s.last_error);
  out["repairAction"] = text_or_null(s.repair_action);
  if (s.vault_error)
    out["vaultError"] = secret_vault::serialized_name(*s.vault_error);
  return out;
}

// Build errors here rather than filling the struct directly, or the message skips redaction.
ProviderKeyError key_error(KeyErrorKind kind, std::string_view message) {
  return ProviderKeyError{redaction::redact_secret_text(message), kind};
}

std::expected<Provider, ProviderKeyError> parse_provider(std::string_view text) {
  // "  Together " becomes "together" and matches Provider::together; "gemini" is no word of this
  // enum and gives the unsupported error.
  const std::string lowered = text::ascii_lower(text::trim(text));
  if (auto p = named_enum::from_string<Provider>(lowered))
    return *p;
  return std::unexpected(key_error(KeyErrorKind::unsupported, kUnsupportedProviderText));
}

std::optional<std::string> utc_now_rfc3339() {
  // Time conversion and formatting can throw; callers get an empty value instead and must handle
  // it.
  try {
    const std::tm utc =
        fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
  } catch (...) {
    return std::nullopt;
  }
}

// Copies the message into a string that the caller owns.
std::string vault_text(VaultError kind) {
  return std::string(secret_vault::message(kind));
}

}  // namespace caldermoss::provider_keys
