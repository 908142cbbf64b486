#pragma once

// The fixed store sequences that services run on the vault worker. Each takes the open vault and
// its inputs, runs its store operations in order, stops at the first failure with that error, and
// answers with a value or a VaultError (never a text). Services pass them to SecretVault::execute:
//
//   vault.execute([id = std::string(id)](Vault& v) { return jobs::project_secret_list(v, id); });
//
// Because jobs never interleave, a check-then-write sequence here cannot race other vault work.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_vault/error.hpp"
#include "secret_vault/types.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault_handle::jobs {

using secret_vault::CaptureReceipt;
using secret_vault::ProjectSnapshot;
using secret_vault::ScopeMetadata;
using secret_vault::SecretInput;
using secret_vault::SecretMetadata;
using secret_vault::SecretValue;
using secret_vault::SecretValues;
using secret_vault::StoredSecret;
using secret_vault::Vault;
using secret_vault::VaultError;

// ---- project secrets ----

std::expected<ScopeMetadata, VaultError> project_secret_list(Vault& vault,
                                                             std::string_view project_id);
std::expected<SecretMetadata, VaultError> project_secret_save(Vault& vault,
                                                              std::string_view project_id,
                                                              SecretInput input);
// A key that does not exist is not an error.
std::expected<void, VaultError> project_secret_delete(Vault& vault, std::string_view project_id,
                                                      std::string_view key);
// The stored value; an empty value for a key an environment import stored blank; secret_missing
// otherwise. revision_conflict when `expected` is given and the scope is elsewhere.
std::expected<SecretValue, VaultError> value_for_view(Vault& vault,
                                                      std::optional<std::int64_t> expected,
                                                      std::string_view project_id,
                                                      std::string_view key);
std::expected<ProjectSnapshot, VaultError> project_snapshot(Vault& vault,
                                                            std::string_view project_id,
                                                            std::optional<std::int64_t> expected);
std::expected<SecretValues, VaultError> project_subset(Vault& vault, std::string_view project_id,
                                                       std::int64_t revision,
                                                       const std::vector<std::string>& keys);
// The keys an environment import stored as intentionally blank values, in ascending order.
std::expected<std::vector<std::string>, VaultError> blank_environment_keys(
    Vault& vault, std::string_view project_id);
// Aborts every staged environment import (the shutdown path).
std::expected<void, VaultError> revoke_import_environments(Vault& vault);
// Success when the scope is still at `expected`, else revision_conflict.
std::expected<void, VaultError> snapshot_revalidation(Vault& vault, std::string_view project_id,
                                                      std::int64_t expected);
std::expected<void, VaultError> project_removal(Vault& vault, std::string_view project_id);

// ---- secret capture ----

struct CaptureState {
  std::int64_t revision = 0;
  // A receipt exists and the project has not changed since it was filed.
  bool saved = false;
};
std::expected<CaptureState, VaultError> capture_state(Vault& vault, std::string_view project_id,
                                                      std::string_view request_id);
std::expected<std::optional<CaptureReceipt>, VaultError> capture_receipt(
    Vault& vault, std::string_view project_id, std::string_view request_id);
std::expected<ProjectSnapshot, VaultError> capture_save(Vault& vault, std::string_view project_id,
                                                        std::string_view request_id,
                                                        std::vector<SecretInput> inputs,
                                                        const std::vector<std::string>& reused,
                                                        std::int64_t expected);

// ---- provider keys ----

// "openai", "together", "higgsfield" or "expo"; others are invalid_input.
std::expected<std::optional<StoredSecret>, VaultError> provider_key_read(Vault& vault,
                                                                         std::string_view provider);

// ---- connection credentials ----

// "auth:<revision>" and "executable:<reference>".
std::string credential_name(std::uint64_t revision);
std::string executable_name(std::string_view reference);

struct CredentialStatus {
  std::uint64_t credential_revision = 0;
  bool credentials_configured = false;
};

// revision_conflict, and nothing written, when that revision is already stored.
std::expected<void, VaultError> credential_stage(Vault& vault, std::string_view connection_id,
                                                 SecretValue envelope, std::uint64_t revision);
std::expected<void, VaultError> credential_discard(Vault& vault, std::string_view connection_id,
                                                   std::uint64_t revision);
// Deletes every "auth:" entry but the one of `keep`; other entries stay. The first failed delete
// ends the job.
std::expected<void, VaultError> credential_cleanup(Vault& vault, std::string_view connection_id,
                                                   std::optional<std::uint64_t> keep);
// Deletes every entry of the connection.
std::expected<void, VaultError> connection_repair(Vault& vault, std::string_view connection_id);
std::expected<CredentialStatus, VaultError> credential_status(Vault& vault,
                                                              std::string_view connection_id,
                                                              std::uint64_t revision);
std::expected<void, VaultError> executable_registration(Vault& vault,
                                                        std::string_view connection_id,
                                                        std::string_view name, SecretValue value);

}  // namespace caldermoss::secret_vault_handle::jobs
