#pragma once

// Rules every path into a project's secrets applies before anything reaches the vault: trimming of
// free texts, the exact key grammar, the keys a project may never supply, the checks of a secret
// capture form, and the public record of one stored secret (which never carries its value).
//
// All functions are pure and answer a normalized value or the user text of the first failure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::project_secrets::validation {

inline constexpr std::string_view kRequiredSuffix = " is required.";
inline constexpr std::string_view kKeyGrammarText =
    "Use an exact environment variable name with ASCII letters, digits or underscores, starting "
    "with a letter or underscore, up to 1024 characters. Spaces are not allowed.";
inline constexpr std::string_view kReservedSuffix =
    " is reserved for Caldermoss, provider launch configuration, or platform-managed "
    "integrations.";
inline constexpr std::string_view kSubmittedTwiceSuffix = " was submitted more than once.";
// A project identifier that cannot name one project on the agent service.
inline constexpr std::string_view kInvalidProjectIdText = "Invalid project identifier.";
inline constexpr std::string_view kAtLeastOneText = "At least one secret is required.";
inline constexpr std::string_view kNotRequestedSuffix =
    " was not requested by this secret capture.";
inline constexpr std::string_view kConflictingSpellingsText =
    "Resolve conflicting environment variable spellings.";
inline constexpr std::string_view kNoRetryKeysText =
    "No submitted secret keys are available to retry.";
inline constexpr std::string_view kCaptureChangedText =
    "Saved project keys changed while this form was open. Close and reopen the request to review "
    "them before saving.";

// One secret of a submitted form. The value is never logged or echoed.
struct ProjectSecretInput {
  std::string key;
  secret::SecretString value;
};
// Both members required and strings; other members ignored.
std::expected<ProjectSecretInput, json::ReadError> read_project_secret_input(
    const json::Value& value);

// The public description of one stored project secret.
struct ProjectSecretRecord {
  std::string project_id;
  std::string key;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ProjectSecretRecord&, const ProjectSecretRecord&) = default;
};
// {"projectId","key","description" (null when absent),"createdAt","updatedAt"}
json::Value to_json(const ProjectSecretRecord& record);
// {"secrets":[...]} in the given order.
json::Value list_result_json(const std::vector<ProjectSecretRecord>& records);

// Absent stays absent; otherwise trimmed (Unicode White_Space), and absent when nothing is left.
std::optional<std::string> normalize_optional(std::optional<std::string> text);
// Trimmed, or `label` followed by " is required.".
std::expected<std::string, std::string> normalize_required(std::string text,
                                                           std::string_view label);
// The key unchanged, or the grammar text, or the key followed by the reserved text. Nothing is
// trimmed.
std::expected<std::string, std::string> normalize_project_secret_key(std::string key);
// Compared after mapping ASCII a-z to A-Z.
bool is_reserved_project_secret_key(std::string_view key);

// The accepted secrets in submission order (values exactly as submitted), or the first failure.
std::expected<std::vector<ProjectSecretInput>, std::string> normalize_project_secrets(
    std::vector<ProjectSecretInput> inputs);
std::expected<void, std::string> validate_requested_secret_keys(
    const std::vector<ProjectSecretInput>& inputs, const std::vector<std::string>& requested);
std::expected<void, std::string> validate_reused_secret_keys(
    const std::vector<std::string>& reused, const std::vector<std::string>& requested);
// Distinct keys in first-seen order, or the first failure.
std::expected<std::vector<std::string>, std::string> normalize_submitted_secret_keys(
    std::vector<std::string> keys);
// The user text for a failed capture save.
std::string capture_error(secret_vault::VaultError error);

}  // namespace caldermoss::project_secrets::validation
