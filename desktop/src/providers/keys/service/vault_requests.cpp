/*
 * Wraps single vault operations as closures run through SecretVault::execute, each under a
 * provider scope and, apart from the listing, one shared secret name. Results and errors go back
 * to the caller as execute returns them. Each function is a request of its own, so a read followed
 * by a write is not one step; callers carry a revision from the first to the second to notice a
 * change in between.
 */
#include "providers/keys/service/vault_requests.hpp"

#include "providers/keys/records/records.hpp"

namespace caldermoss::provider_keys::vault_requests {

using secret_vault::SecretInput;
using secret_vault::SecretScope;
using secret_vault::Vault;

std::expected<std::optional<StoredSecret>, VaultError> get(const SecretVault& vault,
                                                           std::string_view scope) {
  // The scope is copied into the closure, which then owns its text and does not depend on the
  // caller's string_view.
  return vault.execute([id = std::string(scope)](Vault& v) {
    return v.get(SecretScope::provider(id), kSecretName);
  });
}

// Gives the revision and check time without fetching the key itself, which is enough for statuses
// and for the recheck after a validation.
std::expected<std::optional<SecretMetadata>, VaultError> metadata(const SecretVault& vault,
                                                                  std::string_view scope) {
  return vault.execute([id = std::string(scope)](Vault& v) {
    return v.metadata(SecretScope::provider(id), kSecretName);
  });
}

std::expected<ScopeMetadata, VaultError> list(const SecretVault& vault, std::string_view scope) {
  return vault.execute(
      [id = std::string(scope)](Vault& v) { return v.list(SecretScope::provider(id)); });
}

std::expected<SecretMetadata, VaultError> save(const SecretVault& vault, std::string_view scope,
                                               secret::SecretString key) {
  // The closure is mutable because running it moves the key out; it can deliver the key only once.
  return vault.execute([id = std::string(scope), key = std::move(key)](Vault& v) mutable {
    return v.save(SecretScope::provider(id), SecretInput(kSecretName, std::move(key)));
  });
}

// Unlike save, this carries the revision the caller expects. The Higgsfield save passes the scope
// revision it got from list before its estimate.
std::expected<SecretMetadata, VaultError> save_at_revision(const SecretVault& vault,
                                                           std::string_view scope,
                                                           secret::SecretString key,
                                                           std::int64_t expected) {
  return vault.execute([id = std::string(scope), key = std::move(key), expected](Vault& v) mutable {
    return v.save_at_revision(SecretScope::provider(id), SecretInput(kSecretName, std::move(key)),
                              expected);
  });
}

std::expected<void, VaultError> mark_validated(const SecretVault& vault, std::string_view scope,
                                               std::int64_t revision, std::string validated_at,
                                               std::optional<std::string> model) {
  return vault.execute([id = std::string(scope), revision, at = std::move(validated_at),
                        model = std::move(model)](Vault& v) {
    // The view points into the model string owned by the closure, so it stays valid for the length
    // of this call.
    return v.mark_validated(SecretScope::provider(id), kSecretName, revision, at,
                            model ? std::optional<std::string_view>(*model) : std::nullopt);
  });
}

std::expected<void, VaultError> clear_validation(const SecretVault& vault, std::string_view scope,
                                                 std::int64_t revision) {
  return vault.execute([id = std::string(scope), revision](Vault& v) {
    return v.clear_validation(SecretScope::provider(id), kSecretName, revision);
  });
}

// Takes no revision, so the request is not tied to a particular version of the key.
std::expected<void, VaultError> remove(const SecretVault& vault, std::string_view scope) {
  return vault.execute([id = std::string(scope)](Vault& v) {
    return v.delete_secret(SecretScope::provider(id), kSecretName);
  });
}

}  // namespace caldermoss::provider_keys::vault_requests
