/*
 * Turns the ids a service passes into a SecretScope (project, provider or connection) and runs the
 * matching calls on the vault. Many of the functions forward a single call; the others read first,
 * then compare a revision or filter names before they answer or write. Connection credentials are
 * tied together by credential_name: staging, discarding, cleanup and status find an entry by the
 * text it builds. No state is kept here between calls. The string_view parameters only borrow, so
 * a queued job has to own its id strings until it has run.
 */
#include "vault/handle/jobs.hpp"

#include <algorithm>

#include "result/try.hpp"

namespace caldermoss::secret_vault_handle::jobs {

using secret_vault::SecretScope;

std::expected<ScopeMetadata, VaultError> project_secret_list(Vault& vault,
                                                             std::string_view project_id) {
  return vault.list(SecretScope::project(project_id));
}

std::expected<SecretMetadata, VaultError> project_secret_save(Vault& vault,
                                                              std::string_view project_id,
                                                              SecretInput input) {
  return vault.save(SecretScope::project(project_id), std::move(input));
}

std::expected<void, VaultError> project_secret_delete(Vault& vault, std::string_view project_id,
                                                      std::string_view key) {
  return vault.delete_secret(SecretScope::project(project_id), key);
}

// Three reads in order: the scope's revision, the stored entry, then the blank keys. A stored
// value therefore wins, and the blank keys are consulted only when the entry is absent.
std::expected<SecretValue, VaultError> value_for_view(Vault& vault,
                                                      std::optional<std::int64_t> expected,
                                                      std::string_view project_id,
                                                      std::string_view key) {
  const auto scope = SecretScope::project(project_id);
  // Runs even without `expected`, so a failing list ends the job before any value is read.
  CALDERMOSS_TRY(listed, vault.list(scope));
  // A negative listed revision conflicts with whatever was expected, even an equal number. With
  // `expected` 7 and a listed revision of 8 the answer is a conflict; without `expected` neither
  // test applies.
  if (expected && (listed.revision < 0 || listed.revision != *expected))
    return std::unexpected(VaultError::revision_conflict);
  CALDERMOSS_TRY(stored, vault.get(scope, key));
  if (stored)
    return std::move((stored)->value);
  CALDERMOSS_TRY(blanks, vault.import_environment_blank_keys(project_id));
  // The binary search relies on the ascending order of the blank keys; in an unsorted list a blank
  // key could be reported as missing.
  if (!std::binary_search(blanks.begin(), blanks.end(), key))
    return std::unexpected(VaultError::secret_missing);
  return SecretValue();
}

std::expected<ProjectSnapshot, VaultError> project_snapshot(Vault& vault,
                                                            std::string_view project_id,
                                                            std::optional<std::int64_t> expected) {
  return vault.materialize_project(project_id, expected);
}

std::expected<SecretValues, VaultError> project_subset(Vault& vault, std::string_view project_id,
                                                       std::int64_t revision,
                                                       const std::vector<std::string>& keys) {
  return vault.materialize_project_subset(project_id, revision, keys);
}

std::expected<std::vector<std::string>, VaultError> blank_environment_keys(
    Vault& vault, std::string_view project_id) {
  return vault.import_environment_blank_keys(project_id);
}

// SecretVault::revoke_import_environments_for_shutdown queues this job.
std::expected<void, VaultError> revoke_import_environments(Vault& vault) {
  return vault.revoke_import_environments(std::nullopt);
}

std::expected<void, VaultError> snapshot_revalidation(Vault& vault, std::string_view project_id,
                                                      std::int64_t expected) {
  CALDERMOSS_TRY(listed, vault.list(SecretScope::project(project_id)));
  if (listed.revision != expected)
    return std::unexpected(VaultError::revision_conflict);
  return {};
}

std::expected<void, VaultError> project_removal(Vault& vault, std::string_view project_id) {
  return vault.delete_project(project_id);
}

std::expected<CaptureState, VaultError> capture_state(Vault& vault, std::string_view project_id,
                                                      std::string_view request_id) {
  // The listed revision serves twice: it is returned to the caller, and it decides whether the
  // receipt still counts. A receipt at revision 4 in a project now at 5 gives {5, false}, as does
  // having no receipt.
  CALDERMOSS_TRY(listed, vault.list(SecretScope::project(project_id)));
  CALDERMOSS_TRY(receipt, vault.capture_receipt(project_id, request_id));
  return CaptureState{listed.revision, receipt && (receipt)->revision == listed.revision};
}

// Goes through current_capture_receipt, while capture_state reads the vault's capture_receipt and
// compares revisions itself.
std::expected<std::optional<CaptureReceipt>, VaultError> capture_receipt(
    Vault& vault, std::string_view project_id, std::string_view request_id) {
  return vault.current_capture_receipt(project_id, request_id);
}

std::expected<ProjectSnapshot, VaultError> capture_save(Vault& vault, std::string_view project_id,
                                                        std::string_view request_id,
                                                        std::vector<SecretInput> inputs,
                                                        const std::vector<std::string>& reused,
                                                        std::int64_t expected) {
  return vault.save_capture(project_id, request_id, std::move(inputs), reused, expected);
}

std::expected<std::optional<StoredSecret>, VaultError> provider_key_read(
    Vault& vault, std::string_view provider) {
  // The match is exact and case-sensitive, and a refused name never reaches the vault.
  if (provider != "openai" && provider != "together" && provider != "higgsfield" &&
      provider != "expo")
    return std::unexpected(VaultError::invalid_input);
  // Each provider scope is read under the one fixed name "api_key". An absent key comes back as an
  // empty optional, not as an error.
  return vault.get(SecretScope::provider(provider), "api_key");
}

// Plain decimal without padding, so 12 gives "auth:12". credential_cleanup matches the same
// "auth:" prefix literally, so the two must change together.
std::string credential_name(std::uint64_t revision) {
  return "auth:" + std::to_string(revision);
}

std::string executable_name(std::string_view reference) {
  return "executable:" + std::string(reference);
}

std::expected<void, VaultError> credential_stage(Vault& vault, std::string_view connection_id,
                                                 SecretValue envelope, std::uint64_t revision) {
  const auto scope = SecretScope::connection(connection_id);
  const std::string name = credential_name(revision);
  // Looking first keeps a staged revision from being replaced; `envelope` is moved from only after
  // this check passes.
  CALDERMOSS_TRY(existing, vault.metadata(scope, name));
  if (existing)
    return std::unexpected(VaultError::revision_conflict);
  CALDERMOSS_CHECK(vault.save(scope, SecretInput(name, std::move(envelope))));
  return {};
}

std::expected<void, VaultError> credential_discard(Vault& vault, std::string_view connection_id,
                                                   std::uint64_t revision) {
  return vault.delete_secret(SecretScope::connection(connection_id), credential_name(revision));
}

std::expected<void, VaultError> credential_cleanup(Vault& vault, std::string_view connection_id,
                                                   std::optional<std::uint64_t> keep) {
  const auto scope = SecretScope::connection(connection_id);
  // Without `keep` this stays empty, and an empty optional equals no name, so the loop below
  // deletes every "auth:" entry. The same happens when `keep` names a revision that is not stored,
  // since its presence is not checked.
  const std::optional<std::string> kept =
      keep ? std::optional<std::string>(credential_name(*keep)) : std::nullopt;
  CALDERMOSS_TRY(listed, vault.list(scope));
  for (const auto& entry : listed.secrets) {
    // With `keep` 3 and entries "auth:2", "auth:3" and "executable:x", only "auth:2" is deleted.
    if (!entry.name.starts_with("auth:") || entry.name == kept)
      continue;
    if (auto deleted = vault.delete_secret(scope, entry.name); !deleted)
      return deleted;
  }
  return {};
}

std::expected<void, VaultError> connection_repair(Vault& vault, std::string_view connection_id) {
  const auto scope = SecretScope::connection(connection_id);
  CALDERMOSS_TRY(listed, vault.list(scope));
  // Unlike credential_cleanup there is no prefix test, so executable entries go as well. An empty
  // scope succeeds without a delete.
  for (const auto& entry : listed.secrets) {
    if (auto deleted = vault.delete_secret(scope, entry.name); !deleted)
      return deleted;
  }
  return {};
}

std::expected<CredentialStatus, VaultError> credential_status(Vault& vault,
                                                              std::string_view connection_id,
                                                              std::uint64_t revision) {
  CALDERMOSS_TRY(existing,
                 vault.metadata(SecretScope::connection(connection_id), credential_name(revision)));
  // Echoes the revision asked about, not the newest one stored: asking for 5 when it is absent
  // gives {5, false}.
  return CredentialStatus{revision, existing.has_value()};
}

// Stores `name` exactly as given, without applying executable_name. A name starting with "auth:"
// would fall to credential_cleanup.
std::expected<void, VaultError> executable_registration(Vault& vault,
                                                        std::string_view connection_id,
                                                        std::string_view name, SecretValue value) {
  CALDERMOSS_CHECK(
      vault.save(SecretScope::connection(connection_id), SecretInput(name, std::move(value))));
  return {};
}

}  // namespace caldermoss::secret_vault_handle::jobs
