#pragma once

// The Higgsfield credential ("<key id>:<secret>"): checked by a price estimate, saved only when
// Higgsfield accepts it, and "valid" exactly while the vault records a check of the stored
// revision. Its statuses carry no texts of their own but those of `check`.

#include <expected>
#include <optional>

#include "providers/keys/records/records.hpp"
#include "providers/keys/validation/validation.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::provider_keys::higgsfield {

using secret_vault_handle::SecretVault;

// Read afresh from the vault; never fails.
ProviderKeyStatus status(const SecretVault& vault);
// With a credential: the save. Without: the test of the stored credential.
std::expected<KeyStatusKind, VaultError> check_inner(const SecretVault& vault,
                                                     const validation::Target& target,
                                                     std::optional<secret::SecretString> entered);
// check_inner, then the status with the outcome's text.
ProviderKeyStatus check(const SecretVault& vault, const validation::Target& target,
                        std::optional<secret::SecretString> entered);

}  // namespace caldermoss::provider_keys::higgsfield
