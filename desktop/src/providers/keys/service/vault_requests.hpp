#pragma once

// The vault requests of the key flows: each names the secret "api_key" in the provider's scope
// (kind provider, id the provider word) and runs as one job on the vault worker, behind the
// vault's job gate. An unopened vault answers with the kind its opening left; a closed gate, a
// stopped worker or a lost reply with storage_io. A value that cannot be delivered is wiped with
// the job's answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secret/secret_buffer.hpp"
#include "secret_vault/types.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::provider_keys::vault_requests {

using secret_vault::ScopeMetadata;
using secret_vault::SecretMetadata;
using secret_vault::StoredSecret;
using secret_vault::VaultError;
using secret_vault_handle::SecretVault;

// `scope` is "openai", "together", "higgsfield", "expo" or "gemini".
std::expected<std::optional<StoredSecret>, VaultError> get(const SecretVault& vault,
                                                           std::string_view scope);
std::expected<std::optional<SecretMetadata>, VaultError> metadata(const SecretVault& vault,
                                                                  std::string_view scope);
std::expected<ScopeMetadata, VaultError> list(const SecretVault& vault, std::string_view scope);
// Unconditional: the last save wins.
std::expected<SecretMetadata, VaultError> save(const SecretVault& vault, std::string_view scope,
                                               secret::SecretString key);
// revision_conflict when the scope has moved past `expected`.
std::expected<SecretMetadata, VaultError> save_at_revision(const SecretVault& vault,
                                                           std::string_view scope,
                                                           secret::SecretString key,
                                                           std::int64_t expected);
std::expected<void, VaultError> mark_validated(const SecretVault& vault, std::string_view scope,
                                               std::int64_t revision, std::string validated_at,
                                               std::optional<std::string> model);
std::expected<void, VaultError> clear_validation(const SecretVault& vault, std::string_view scope,
                                                 std::int64_t revision);
// Deleting a key that is not stored succeeds.
std::expected<void, VaultError> remove(const SecretVault& vault, std::string_view scope);

}  // namespace caldermoss::provider_keys::vault_requests
