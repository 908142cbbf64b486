#include <utility>

#include "secret_vault/detail/import_storage.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {
namespace {

namespace storage = detail::import_storage;

constexpr std::size_t kMaxBindingBytes = 1024 * 1024;
// Fences are sealed at a fixed revision: they never change once written.
constexpr std::int64_t kFenceRevision = 0;

std::string fence_name(std::string_view operation_id) {
  return "import-unissued:" + std::string(operation_id);
}

std::expected<void, VaultError> check_subject(const ImportEnvironmentUnissuedSubject& subject) {
  if (auto valid = SecretScope::project(subject.project_id).validate(); !valid)
    return valid;
  if (!storage::valid_ref(subject.import_ref) || !storage::valid_ref(subject.operation_id) ||
      subject.binding.size() > kMaxBindingBytes)
    return std::unexpected(VaultError::invalid_input);
  return {};
}

}  // namespace

std::expected<ImportEnvironmentUnissuedFence, VaultError> Vault::fence_unissued_import_environment(
    ImportEnvironmentUnissuedSubject subject) {
  if (auto valid = check_subject(subject); !valid)
    return std::unexpected(valid.error());
  auto& state = *state_;
  const auto scope = SecretScope::project(subject.project_id);
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::immediate);
  if (!tx)
    return std::unexpected(tx.error());
  if (auto revision = detail::scope_revision(state, scope); !revision)
    return std::unexpected(revision.error());
  {
    // An operation that was ever staged, in any project, can no longer be fenced.
    auto stmt = state.connection.statement(
        "SELECT 1 FROM import_environment_operations WHERE operation_id=?1 LIMIT 1");
    if (!stmt)
      return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, std::string_view(subject.operation_id)); !b)
      return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row)
      return std::unexpected(row.error());
    if (*row)
      return std::unexpected(VaultError::revision_conflict);
  }

  auto stmt = state.connection.statement(
      "SELECT project_id,nonce,ciphertext FROM import_environment_unissued WHERE operation_id=?1");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, std::string_view(subject.operation_id)); !b)
    return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (*row) {
    auto project = stmt->text(0);
    auto nonce = stmt->blob(1);
    auto ciphertext = stmt->blob(2);
    if (!project || !nonce || !ciphertext)
      return std::unexpected(VaultError::storage_io);
    if (*project != subject.project_id)
      return std::unexpected(VaultError::revision_conflict);
    auto plain = state.key.decrypt(scope, fence_name(subject.operation_id), kFenceRevision, *nonce,
                                   *ciphertext);
    if (!plain)
      return std::unexpected(plain.error());
    auto stored = detail::read_fence(plain->reveal());
    if (!stored)
      return std::unexpected(VaultError::corrupt_vault);
    if (stored->subject != subject || stored->attestation_ref.empty() || stored->checked_at.empty())
      return std::unexpected(VaultError::revision_conflict);
    return std::move(*stored);
  }

  auto ref = storage::reference();
  if (!ref)
    return std::unexpected(ref.error());
  auto at = storage::timestamp();
  if (!at)
    return std::unexpected(at.error());
  ImportEnvironmentUnissuedFence fence{std::move(subject), std::move(*ref), std::move(*at)};
  auto text = detail::write_fence(fence);
  if (!text)
    return std::unexpected(VaultError::invalid_input);
  auto sealed = state.key.encrypt(scope, fence_name(fence.subject.operation_id), kFenceRevision,
                                  std::string_view(*text));
  if (!sealed)
    return std::unexpected(sealed.error());
  auto insert = state.connection.statement(
      "INSERT INTO import_environment_unissued(operation_id,project_id,nonce,ciphertext) "
      "VALUES(?1,?2,?3,?4)");
  if (!insert)
    return std::unexpected(insert.error());
  std::expected<void, VaultError> done =
      insert->bind(1, std::string_view(fence.subject.operation_id));
  if (done)
    done = insert->bind(2, std::string_view(fence.subject.project_id));
  if (done)
    done = insert->bind_blob(3, sealed->nonce);
  if (done)
    done = insert->bind_blob(4, sealed->ciphertext);
  if (done)
    done = insert->run();
  if (!done)
    return std::unexpected(done.error());
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(committed.error());
  return fence;
}

std::expected<std::optional<ImportEnvironmentState>, VaultError>
Vault::lookup_import_environment_operation(std::string_view project_id,
                                           std::string_view operation_id) {
  auto& state = *state_;
  if (auto revision = detail::scope_revision(state, SecretScope::project(project_id)); !revision)
    return std::unexpected(revision.error());
  {
    auto stmt = state.connection.statement(
        "SELECT 1 FROM import_environment_operations WHERE operation_id=?1 AND project_id<>?2 "
        "LIMIT 1");
    if (!stmt)
      return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, operation_id); !b)
      return std::unexpected(b.error());
    if (auto b = stmt->bind(2, project_id); !b)
      return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row)
      return std::unexpected(row.error());
    if (*row)
      return std::unexpected(VaultError::revision_conflict);
  }
  auto record = storage::read_by_key(state, project_id, operation_id);
  if (!record)
    return std::unexpected(record.error());
  if (!*record)
    return std::optional<ImportEnvironmentState>{};
  return std::optional<ImportEnvironmentState>(std::move(**record).state());
}

}  // namespace caldermoss::secret_vault
