/*
 * Checks and normalises what a user submits for project secrets, and writes stored records as
 * JSON. A single key passes the grammar check and then the reserved-name check, and both list
 * normalisers send their keys through that gate before looking for repeats. The capture checks
 * then compare keys with the requested ones. Nothing is kept between calls, and each check stops
 * at its first failure.
 */
#include "vault/project_secrets/validation/validation.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "secret_vault/environment_name.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::project_secrets::validation {

namespace {

// Compared with an upper-cased key, so an entry with a lower-case letter would never match. Adding
// a name means raising the array size too.
constexpr std::array<std::string_view, 23> kReservedNames = {
    "APPDATA",  "COMSPEC",      "HOME",         "HOST",     "LANG",       "LOCALAPPDATA",
    "NODE_ENV", "NODE_OPTIONS", "NODE_PATH",    "PATH",     "PATHEXT",    "PKG_EXECPATH",
    "PORT",     "PREVIEW_HOST", "PREVIEW_PORT", "SHELL",    "SYSTEMROOT", "TEMP",
    "TERM",     "TMP",          "USER",         "USERNAME", "USERPROFILE"};

namespace record = json::record;
constexpr auto kInput = record::fields<ProjectSecretInput>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<record::Text>("key", &ProjectSecretInput::key),
    record::required<record::SecretText>("value", &ProjectSecretInput::value));

}  // namespace

std::expected<ProjectSecretInput, json::ReadError> read_project_secret_input(
    const json::Value& value) {
  return json::record::read(kInput, value);
}

json::Value to_json(const ProjectSecretRecord& record) {
  json::Value out = json::Value::object();
  out["projectId"] = record.project_id;
  out["key"] = record.key;
  out["description"] = record.description ? json::Value(*record.description) : json::Value();
  out["createdAt"] = record.created_at;
  out["updatedAt"] = record.updated_at;
  return out;
}

json::Value list_result_json(const std::vector<ProjectSecretRecord>& records) {
  json::Value secrets = json::Value::array();
  for (const auto& r : records)
    secrets.push_back(to_json(r));
  json::Value out = json::Value::object();
  out["secrets"] = std::move(secrets);
  return out;
}

std::optional<std::string> normalize_optional(std::optional<std::string> text) {
  if (!text)
    return std::nullopt;
  std::string_view trimmed = text::trim(*text);
  if (trimmed.empty())
    return std::nullopt;
  // The trimmed view points into the parameter, so the result has to be a copy of its own.
  return std::string(trimmed);
}

std::expected<std::string, std::string> normalize_required(std::string text,
                                                           std::string_view label) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty())
    return std::unexpected(std::string(label) + std::string(kRequiredSuffix));
  return std::string(trimmed);
}

std::expected<std::string, std::string> normalize_project_secret_key(std::string key) {
  // Grammar goes first, so the reserved text below only ever repeats a well-formed name.
  if (!secret_vault::is_environment_name(key))
    return std::unexpected(std::string(kKeyGrammarText));
  if (is_reserved_project_secret_key(key))
    return std::unexpected(key + std::string(kReservedSuffix));
  return key;
}

bool is_reserved_project_secret_key(std::string_view key) {
  // Spelling in another case does not get round the list: "path" becomes "PATH" and is reserved.
  const std::string k = text::ascii_upper(key);
  if (k.starts_with("CALDERMOSS_"))
    return true;
  // These prefixes are reserved apart from the exceptions listed. "GITHUB_TOKEN" matches none and
  // is reserved, "GITHUB_APP_ID" is allowed, and "GH_OAUTH_X" is reserved because the OAuth
  // exception covers only the longer prefix.
  if (k.starts_with("GITHUB_") || k.starts_with("GH_")) {
    const bool allowed = k.starts_with("GITHUB_APP_") || k.starts_with("GH_APP_") ||
                         k.starts_with("GITHUB_OAUTH_") || k == "GITHUB_CLIENT_ID" ||
                         k == "GITHUB_CLIENT_SECRET" || k == "GITHUB_WEBHOOK_SECRET";
    return !allowed;
  }
  return std::find(kReservedNames.begin(), kReservedNames.end(), k) != kReservedNames.end();
}

std::expected<std::vector<ProjectSecretInput>, std::string> normalize_project_secrets(
    std::vector<ProjectSecretInput> inputs) {
  std::vector<ProjectSecretInput> accepted;
  for (auto& input : inputs) {
    CALDERMOSS_TRY(key, normalize_project_secret_key(std::move(input.key)));
    // Trimming serves only the blank test. A value of " a " is accepted and keeps its spaces.
    if (text::trim(input.value.reveal()).empty())
      return std::unexpected(key + std::string(kRequiredSuffix));
    // Case is ignored, so "Api_Key" after "API_KEY" fails, and the text names the later spelling.
    for (const auto& earlier : accepted) {
      if (text::ascii_iequals(earlier.key, key))
        return std::unexpected(key + std::string(kSubmittedTwiceSuffix));
    }
    accepted.push_back(ProjectSecretInput{std::move(key), std::move(input.value)});
  }
  // Only an empty submission gets here, since a bad entry has already returned from the loop.
  if (accepted.empty())
    return std::unexpected(std::string(kAtLeastOneText));
  return accepted;
}

namespace {
// Shared by both capture checks. The comparison is exact, so "api_key" does not match a requested
// "API_KEY", and an empty list of keys passes.
std::expected<void, std::string> all_requested(const std::vector<std::string_view>& keys,
                                               const std::vector<std::string>& requested) {
  for (auto key : keys) {
    if (std::find(requested.begin(), requested.end(), key) == requested.end())
      return std::unexpected(std::string(key) + std::string(kNotRequestedSuffix));
  }
  return {};
}
}  // namespace

std::expected<void, std::string> validate_requested_secret_keys(
    const std::vector<ProjectSecretInput>& inputs, const std::vector<std::string>& requested) {
  // The views borrow from inputs, which outlives the check, so no key is copied.
  std::vector<std::string_view> keys;
  for (const auto& i : inputs)
    keys.push_back(i.key);
  return all_requested(keys, requested);
}

std::expected<void, std::string> validate_reused_secret_keys(
    const std::vector<std::string>& reused, const std::vector<std::string>& requested) {
  return all_requested(std::vector<std::string_view>(reused.begin(), reused.end()), requested);
}

std::expected<std::vector<std::string>, std::string> normalize_submitted_secret_keys(
    std::vector<std::string> keys) {
  std::vector<std::string> accepted;
  for (auto& raw : keys) {
    CALDERMOSS_TRY(key, normalize_project_secret_key(std::move(raw)));
    bool duplicate = false;
    for (const auto& earlier : accepted) {
      // The exact match must be tested before the case-blind one, which would match it as well.
      // "A_KEY" sent twice is kept once, while "A_KEY" followed by "a_key" is a conflict the user
      // has to resolve.
      if (earlier == key) {
        duplicate = true;
        break;
      }
      if (text::ascii_iequals(earlier, key))
        return std::unexpected(std::string(kConflictingSpellingsText));
    }
    if (!duplicate)
      accepted.push_back(std::move(key));
  }
  if (accepted.empty())
    return std::unexpected(std::string(kNoRetryKeysText));
  return accepted;
}

std::string capture_error(secret_vault::VaultError error) {
  // A conflict gets a text that tells the user to reopen the form. Other errors keep the vault's
  // own message.
  if (error == secret_vault::VaultError::revision_conflict)
    return std::string(kCaptureChangedText);
  return std::string(secret_vault::message(error));
}

}  // namespace caldermoss::project_secrets::validation
