/*
 * Maps a VaultError to its fixed texts through one table, indexed by the enumerator's numeric
 * value. The lookups for the message and the wire name share that table, and both JSON overloads
 * go through the wire name, so the forms can't drift apart.
 */
#include "secret_vault/error.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace caldermoss::secret_vault {
namespace {

struct Text {
  std::string_view name;
  std::string_view message;
};

// Rows stand in the order of the enumerators, and nothing checks this at compile time:
// revision_conflict has value 11 and so reads kTexts[11]. Insert or move a row and its enumerator
// together, and raise the array size with them.
constexpr std::array<Text, 13> kTexts{{
    {"missing_master_key", "The local vault key is missing. Restore the matching vault backup."},
    {"invalid_master_key", "The local vault key is invalid or does not match this vault."},
    {"missing_database", "The local vault database is missing. Restore the matching vault backup."},
    {"unsafe_permissions",
     "The local vault requires private filesystem permissions for your account."},
    {"unsafe_path", "The local vault contains an unsafe filesystem entry."},
    {"unsupported_format", "This local vault format requires a different Caldermoss version."},
    {"corrupt_vault", "The local vault failed its integrity check. Restore a matching backup."},
    {"storage_io", "The local vault could not complete the storage operation."},
    {"in_use", "The local vault is in use. Close the other Caldermoss instance or migration tool."},
    {"invalid_input", "The secret storage request is invalid."},
    {"secret_missing",
     "A configured project secret is missing. Save the secret again, then retry."},
    {"revision_conflict",
     "Secrets changed while the operation was being prepared. Retry the operation."},
    {"project_deleted", "Secrets cannot be changed or used after project deletion."},
}};

// The index is not range-checked, so the value must be a declared enumerator. The views handed out
// point at string literals and stay valid for the whole run.
const Text& text(VaultError error) {
  return kTexts[std::to_underlying(error)];
}

}  // namespace

std::string_view message(VaultError error) {
  return text(error).message;
}

std::string_view serialized_name(VaultError error) {
  return text(error).name;
}

void to_json(nlohmann::json& out, const VaultError& error) {
  out = std::string(serialized_name(error));
}

void to_json(nlohmann::ordered_json& out, const VaultError& error) {
  out = std::string(serialized_name(error));
}

}  // namespace caldermoss::secret_vault
