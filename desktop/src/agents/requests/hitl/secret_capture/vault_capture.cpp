/*
 * Reads and stores what the vault holds for one capture request of a project. Every entry point
 * gets an operation token from begin_operation, runs its vault work inside execute and turns a
 * VaultError into a capture text. The two readers take no mutation lock. save_capture checks its
 * keys first, then takes the lock, then asks whether the project is writable, and only then begins
 * the vault operation.
 */
#include "agents/requests/hitl/secret_capture/vault_capture.hpp"

#include <mutex>

#include "result/try.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {
namespace {

namespace validation = project_secrets::validation;
using secret_vault::SecretScope;
using secret_vault::Vault;
using secret_vault::VaultError;

// The vault's own failure first, then a closed gate: both as the capture texts.
std::expected<secret_vault_handle::OperationToken, std::string> begin_operation(
    const secret_vault_handle::SecretVault& vault) {
  // An unavailable vault that gives no kind is reported as storage_io, the same error as a refused
  // token.
  if (!vault.available())
    return std::unexpected(
        validation::capture_error(vault.unavailable_kind().value_or(VaultError::storage_io)));
  auto token = vault.begin_native_operation();
  if (!token)
    return std::unexpected(validation::capture_error(VaultError::storage_io));
  return std::move(*token);
}

}  // namespace

std::expected<CaptureState, std::string> capture_state(const ProjectSecretService& service,
                                                       const std::string& project_id,
                                                       const std::string& request_id) {
  // The token is not read again; it is held so that it lasts until the function returns, past the
  // execute call.
  CALDERMOSS_TRY(operation, begin_operation(service.vault()));
  auto state =
      service.vault().execute([&](Vault& vault) -> std::expected<CaptureState, VaultError> {
        CALDERMOSS_TRY(revision, vault.scope_revision(SecretScope::project(project_id)));
        CALDERMOSS_TRY(receipt, vault.capture_receipt(project_id, request_id));
        // A receipt counts only at the project's current revision: one from revision 4 with the
        // project now at 5 gives {5, false}. Having no receipt also gives false, not an error.
        return CaptureState{revision, receipt && receipt->revision == revision};
      });
  if (!state)
    return std::unexpected(validation::capture_error(state.error()));
  return *state;
}

std::expected<std::optional<CaptureReceipt>, std::string> capture_receipt(
    const ProjectSecretService& service, const std::string& project_id,
    const std::string& request_id) {
  CALDERMOSS_TRY(operation, begin_operation(service.vault()));
  // Unlike capture_state, which reports an outdated receipt as not saved, this lookup fails for
  // one.
  auto receipt = service.vault().execute(
      [&](Vault& vault) { return vault.current_capture_receipt(project_id, request_id); });
  if (!receipt)
    return std::unexpected(validation::capture_error(receipt.error()));
  return std::move(*receipt);
}

std::expected<CaptureReceipt, std::string> save_capture(
    ProjectSecretService& service, const std::string& project_id, const std::string& request_id,
    std::vector<ProjectSecretInput> secrets, std::vector<std::string> reuse_keys,
    const std::vector<std::string>& requested_keys, std::int64_t expected_revision) {
  CALDERMOSS_TRY(project, validation::normalize_required(project_id, "projectId"));
  // Either list may be empty, but not both: a capture can consist of reused keys alone.
  if (secrets.empty() && reuse_keys.empty())
    return std::unexpected(std::string(validation::kAtLeastOneText));
  if (!secrets.empty())
    CALDERMOSS_TRY_ASSIGN(secrets, validation::normalize_project_secrets(std::move(secrets)));
  // Runs after normalising, so the keys compared with requested_keys are the ones that will be
  // stored.
  CALDERMOSS_CHECK(validation::validate_requested_secret_keys(secrets, requested_keys));
  if (!reuse_keys.empty())
    CALDERMOSS_TRY_ASSIGN(reuse_keys,
                          validation::normalize_submitted_secret_keys(std::move(reuse_keys)));
  CALDERMOSS_CHECK(validation::validate_reused_secret_keys(reuse_keys, requested_keys));

  // Taken before the writable check, so no other save_capture on this service can run between that
  // check and the write.
  std::lock_guard lock(service.mutation_lock());
  CALDERMOSS_CHECK(service.assert_writable(project));
  const auto& vault = service.vault();
  CALDERMOSS_TRY(operation, begin_operation(vault));
  std::vector<secret_vault::SecretInput> inputs;
  inputs.reserve(secrets.size());
  // The values are moved out here, so `secrets` must not be read for them below.
  for (auto& secret : secrets)
    inputs.emplace_back(secret.key, std::move(secret.value));
  // The lambda moves `inputs` away and so can do its work only once. The receipt is read back in
  // the same execute call, and finding none after a successful save is treated as a storage
  // failure.
  auto saved = vault.execute([&](Vault& v) -> std::expected<CaptureReceipt, VaultError> {
    CALDERMOSS_CHECK(
        v.save_capture(project, request_id, std::move(inputs), reuse_keys, expected_revision));
    CALDERMOSS_TRY(receipt, v.capture_receipt(project, request_id));
    if (!receipt)
      return std::unexpected(VaultError::storage_io);
    return std::move(*receipt);
  });
  if (!saved)
    return std::unexpected(validation::capture_error(saved.error()));
  return std::move(*saved);
}

}  // namespace caldermoss::agent_requests::hitl::secret_capture
