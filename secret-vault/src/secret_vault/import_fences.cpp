/*
 * Seals a lasting encrypted fence against an operation id that was never staged, and looks up the
 * state of an operation by project. Fencing validates its subject, then works inside one
 * change_scope call: it checks the project, refuses an id found in import_environment_operations,
 * and either returns the matching fence already stored or seals and inserts a new one.
 * stage_import_environment looks in the same import_environment_unissued table, so an operation id
 * ends up either fenced or staged. The lookup only reads, and treats an id held by another project
 * as a conflict.
 */
#include <utility>

#include "result/try.hpp"
#include "secret_vault/detail/import_storage.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {
namespace {

namespace storage = detail::import_storage;

constexpr std::size_t kMaxBindingBytes = 1024 * 1024;
// Fences are sealed at a fixed revision: they never change once written.
constexpr std::int64_t kFenceRevision = 0;

// The encrypt and the decrypt call both take this name, so it must be built the same way each
// time. Operation id "op-1" gives "import-unissued:op-1".
std::string fence_name(std::string_view operation_id) {
  return "import-unissued:" + std::string(operation_id);
}

std::expected<void, VaultError> check_subject(const ImportEnvironmentUnissuedSubject& subject) {
  CALDERMOSS_CHECK(SecretScope::project(subject.project_id).validate());
  // A binding of exactly 1048576 bytes still passes. Its encoding is not looked at here;
  // write_fence refuses text that is not UTF-8, which also ends in invalid_input.
  if (!storage::valid_ref(subject.import_ref) || !storage::valid_ref(subject.operation_id) ||
      subject.binding.size() > kMaxBindingBytes)
    return std::unexpected(VaultError::invalid_input);
  return {};
}

}  // namespace

// Repeating the call with an equal subject returns the stored fence, with its first reference and
// time, and writes nothing.
std::expected<ImportEnvironmentUnissuedFence, VaultError> Vault::fence_unissued_import_environment(
    ImportEnvironmentUnissuedSubject subject) {
  CALDERMOSS_CHECK(check_subject(subject));
  auto& state = *state_;
  const auto scope = SecretScope::project(subject.project_id);
  return detail::change_scope(
      state, scope,
      [&](detail::ScopeChange& change)
          -> std::expected<ImportEnvironmentUnissuedFence, VaultError> {
        // Only the project's standing matters here (a deleted one refuses); fences carry no
        // revision of their own.
        CALDERMOSS_CHECK(change.check());
        // An operation that was ever staged, in any project, can no longer be fenced.
        CALDERMOSS_TRY(staged,
                       state.connection.exists("SELECT 1 FROM import_environment_operations WHERE "
                                               "operation_id=?1 LIMIT 1",
                                               subject.operation_id));
        if (staged)
          return std::unexpected(VaultError::revision_conflict);

        const auto name = fence_name(subject.operation_id);
        CALDERMOSS_TRY(
            row, state.connection.query_row("SELECT project_id,nonce,ciphertext FROM "
                                            "import_environment_unissued WHERE operation_id=?1",
                                            subject.operation_id));
        if (row) {
          auto project = row->text(0);
          auto nonce = row->blob(1);
          auto ciphertext = row->blob(2);
          if (!project || !nonce || !ciphertext)
            return std::unexpected(VaultError::storage_io);
          // Compared before decrypting, because decrypt is given the caller's scope: an id fenced
          // by another project is reported as a conflict.
          if (*project != subject.project_id)
            return std::unexpected(VaultError::revision_conflict);
          CALDERMOSS_TRY(plain,
                         state.key.decrypt(scope, name, kFenceRevision, *nonce, *ciphertext));
          auto stored = detail::read_fence(plain.reveal());
          if (!stored)
            return std::unexpected(VaultError::corrupt_vault);
          // The whole subject has to match, so the same operation id with another import_ref or
          // binding is a conflict.
          if (stored->subject != subject || stored->attestation_ref.empty() ||
              stored->checked_at.empty())
            return std::unexpected(VaultError::revision_conflict);
          return std::move(*stored);
        }

        CALDERMOSS_TRY(ref, storage::reference());
        CALDERMOSS_TRY(at, storage::timestamp());
        // The subject is moved away here; code below must read it through fence.subject. The name
        // was built earlier and stays usable.
        ImportEnvironmentUnissuedFence fence{std::move(subject), std::move(ref), std::move(at)};
        auto text = detail::write_fence(fence);
        if (!text)
          return std::unexpected(VaultError::invalid_input);
        CALDERMOSS_TRY(sealed,
                       state.key.encrypt(scope, name, kFenceRevision, std::string_view(*text)));
        CALDERMOSS_CHECK(state.connection.run(
            "INSERT INTO import_environment_unissued(operation_id,project_id,nonce,ciphertext) "
            "VALUES(?1,?2,?3,?4)",
            fence.subject.operation_id, fence.subject.project_id, sealed.nonce, sealed.ciphertext));
        return fence;
      });
}

std::expected<std::optional<ImportEnvironmentState>, VaultError>
Vault::lookup_import_environment_operation(std::string_view project_id,
                                           std::string_view operation_id) {
  auto& state = *state_;
  // Called only for its error: the revision it yields is dropped.
  CALDERMOSS_CHECK(detail::scope_revision(state, SecretScope::project(project_id)));
  CALDERMOSS_TRY(elsewhere,
                 state.connection.exists("SELECT 1 FROM import_environment_operations WHERE "
                                         "operation_id=?1 AND project_id<>?2 LIMIT 1",
                                         operation_id, project_id));
  if (elsewhere)
    return std::unexpected(VaultError::revision_conflict);
  CALDERMOSS_TRY(record, storage::read_by_key(state, project_id, operation_id));
  // An empty result means that no project holds the id, since use by another one was refused
  // above.
  if (!record)
    return std::optional<ImportEnvironmentState>{};
  return std::optional<ImportEnvironmentState>(std::move(*record).state());
}

}  // namespace caldermoss::secret_vault
