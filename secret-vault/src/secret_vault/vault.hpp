#pragma once

// One open vault: the master key, the encrypted store and the lock that keeps other processes
// out. A Vault is used by one thread at a time and does no background work.
//
//   auto vault = Vault::open(app_data_dir);   // creates "secret-vault" on first use
//   vault->save(SecretScope::provider("openai"), SecretInput("api_key", std::move(value)));
//   auto secret = vault->get(SecretScope::provider("openai"), "api_key");

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_vault/error.hpp"
#include "secret_vault/filesystem.hpp"
#include "secret_vault/import_types.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::secret_vault {

namespace detail {
struct VaultState;
}

inline constexpr std::string_view kVaultDirectoryName = "secret-vault";
inline constexpr std::string_view kMasterKeyFileName = "master.key";
inline constexpr std::string_view kDatabaseFileName = "secrets.sqlite3";
inline constexpr std::string_view kStagingPrefix = ".secret-vault-init-";
inline constexpr std::size_t kMaxSubsetKeys = 500;

class Vault {
 public:
  // Creates `root` when missing, takes its lock (in_use when held elsewhere) and opens
  // root/"secret-vault", creating a new vault there when it does not exist.
  static std::expected<Vault, VaultError> open(const std::filesystem::path& root);
  // As open, with a lock the caller already holds on `root` (unsafe_path for another directory).
  static std::expected<Vault, VaultError> open_with_lock(
      const std::filesystem::path& root, std::shared_ptr<filesystem::VaultLock> lock);

  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) noexcept;
  ~Vault();

  // root/"secret-vault".
  const std::filesystem::path& directory() const;

  // ---- reads ----

  // 0 for a scope never written; project_deleted for a deleted project.
  std::expected<std::int64_t, VaultError> scope_revision(const SecretScope& scope);
  std::expected<std::optional<StoredSecret>, VaultError> get(const SecretScope& scope,
                                                             std::string_view name);
  std::expected<std::optional<SecretMetadata>, VaultError> metadata(const SecretScope& scope,
                                                                    std::string_view name);
  // Never decrypts.
  std::expected<ScopeMetadata, VaultError> list(const SecretScope& scope);

  // ---- mutations (each raises the scope revision once) ----

  std::expected<SecretMetadata, VaultError> save(const SecretScope& scope, SecretInput input);
  // revision_conflict when `expected` is given and the scope has moved on.
  std::expected<SecretMetadata, VaultError> save_at_revision(const SecretScope& scope,
                                                             SecretInput input,
                                                             std::optional<std::int64_t> expected);
  // A missing name is not an error; the scope is raised all the same.
  std::expected<void, VaultError> delete_secret(const SecretScope& scope, std::string_view name);
  // Only for the secret as written at `revision`; revision_conflict otherwise.
  std::expected<void, VaultError> mark_validated(const SecretScope& scope, std::string_view name,
                                                 std::int64_t revision,
                                                 std::string_view validated_at,
                                                 std::optional<std::string_view> validated_model);
  std::expected<void, VaultError> clear_validation(const SecretScope& scope, std::string_view name,
                                                   std::int64_t revision);
  // Removes everything of the project and leaves a tombstone; repeating it succeeds.
  std::expected<void, VaultError> delete_project(std::string_view project_id);

  // ---- project snapshots and subsets ----

  std::expected<ProjectSnapshot, VaultError> materialize_project(
      std::string_view project_id, std::optional<std::int64_t> expected);
  // Saves `inputs` at one new revision and returns the values of every input and reused name;
  // with a request identifier also files the capture receipt, in the same transaction.
  std::expected<ProjectSnapshot, VaultError> save_project_submission(
      std::string_view project_id, std::vector<SecretInput> inputs,
      const std::vector<std::string>& reused, std::optional<std::int64_t> expected,
      std::optional<std::string_view> request_id);
  // The values of exactly `keys` (1 to 500 environment names), blanks as empty values.
  std::expected<SecretValues, VaultError> materialize_project_subset(
      std::string_view project_id, std::int64_t expected, const std::vector<std::string>& keys);

  // ---- capture receipts ----

  std::expected<ProjectSnapshot, VaultError> save_capture(std::string_view project_id,
                                                          std::string_view request_id,
                                                          std::vector<SecretInput> inputs,
                                                          const std::vector<std::string>& reused,
                                                          std::int64_t expected);
  std::expected<std::optional<CaptureReceipt>, VaultError> capture_receipt(
      std::string_view project_id, std::string_view request_id);
  // revision_conflict when the project changed after the submission.
  std::expected<std::optional<CaptureReceipt>, VaultError> current_capture_receipt(
      std::string_view project_id, std::string_view request_id);

  // ---- environment imports ----
  //
  // A project import parks the values of an operation here (stage), then commits them as project
  // secrets or aborts them. Each change runs in one immediate transaction. An optional state is
  // nothing when the project has no record of the operation id.

  // Nothing, or the state of the operation; revision_conflict when it was stored with another
  // scope.
  std::expected<std::optional<ImportEnvironmentState>, VaultError> read_import_environment(
      const ImportEnvironmentScope& scope);
  // Parks the values. Repeating the same content (also after a commit) writes nothing; other
  // content, a fenced operation id or a project that moved past the expected revision is
  // revision_conflict.
  std::expected<void, VaultError> stage_import_environment(ImportEnvironmentStage stage);
  // Aborts a staged operation with the caller's intent; a committed one with the receipt's own
  // intent is returned unchanged.
  std::expected<std::optional<ImportEnvironmentState>, VaultError> abort_import_environment(
      const ImportEnvironmentScope& scope, std::string_view intent);
  // Aborts a staged operation without intent, for an operation whose values were never handed out.
  std::expected<std::optional<ImportEnvironmentState>, VaultError>
  abort_unissued_import_environment(const ImportEnvironmentScope& scope);
  // Aborts every staged operation (of one import when `import_ref` is given), all or none.
  std::expected<void, VaultError> revoke_import_environments(
      std::optional<std::string_view> import_ref);
  // The keys the project holds blank, in ascending byte order.
  std::expected<std::vector<std::string>, VaultError> import_environment_blank_keys(
      std::string_view project_id);
  // The stored receipt while the project's secrets are exactly as its commit left them;
  // revision_conflict once they changed, secret_missing when the operation is not committed.
  std::expected<ImportEnvironmentReceipt, VaultError> validate_import_environment_receipt(
      const ImportEnvironmentScope& scope, std::string_view receipt_ref);
  // Writes the selected staged values as project secrets at one new revision. A repeat with the
  // same intent returns the first receipt and writes nothing.
  std::expected<ImportEnvironmentReceipt, VaultError> commit_import_environment(
      ImportEnvironmentCommit request);
  // Closes an operation id that was never staged, so a late stage of it fails. Repeating the same
  // subject returns the first fence.
  std::expected<ImportEnvironmentUnissuedFence, VaultError> fence_unissued_import_environment(
      ImportEnvironmentUnissuedSubject subject);
  // What the vault knows of an operation id of a project; a fence alone counts as nothing.
  std::expected<std::optional<ImportEnvironmentState>, VaultError>
  lookup_import_environment_operation(std::string_view project_id, std::string_view operation_id);

 private:
  explicit Vault(std::unique_ptr<detail::VaultState> state);
  std::unique_ptr<detail::VaultState> state_;
};

}  // namespace caldermoss::secret_vault
