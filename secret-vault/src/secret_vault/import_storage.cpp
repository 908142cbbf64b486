#include "secret_vault/detail/import_storage.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::secret_vault::detail::import_storage {
namespace {

std::string record_name(std::string_view operation_id) {
  return "import-environment:" + std::string(operation_id);
}

// One field of the equality proof: its length as a little-endian 64-bit number, then its bytes.
void field(digest::Sha256& digest, std::string_view bytes) {
  std::array<std::byte, 8> length{};
  auto n = static_cast<std::uint64_t>(bytes.size());
  for (auto& b : length) {
    b = static_cast<std::byte>(n & 0xff);
    n >>= 8;
  }
  digest.update(length);
  digest.update(bytes);
}

// Whether a stored record agrees with the row it was read from.
bool consistent(const StoredImport& r, std::string_view project_id, std::string_view operation_id,
                std::int64_t prior_revision, std::string_view state) {
  if (r.scope.project_id != project_id || r.scope.operation_id != operation_id ||
      r.scope.expected_revision != prior_revision || r.state_text() != state)
    return false;
  if (r.receipt && r.receipt->scope != r.scope)
    return false;
  if (r.abort && r.abort->scope != r.scope)
    return false;
  if (r.kind() != ImportStateKind::aborted && r.equality_proof.size() != kProofSize)
    return false;
  if ((r.receipt || r.abort) &&
      ((r.receipt && r.abort) || !r.values.empty() || !r.private_proof.empty()))
    return false;
  return true;
}

}  // namespace

bool valid_ref(std::string_view text) {
  return !text.empty() && text.size() <= kMaxRefBytes && text::is_valid_utf8(text) &&
         !text::contains_control(text, text::Controls::all);
}

std::expected<void, VaultError> validate_scope(const ImportEnvironmentScope& scope) {
  if (auto valid = SecretScope::project(scope.project_id).validate(); !valid)
    return valid;
  if (scope.expected_revision < 0)
    return std::unexpected(VaultError::invalid_input);
  for (const auto* ref : {&scope.import_ref, &scope.operation_id, &scope.authority_ref,
                          &scope.snapshot_proof_ref, &scope.submission_ref}) {
    if (!valid_ref(*ref))
      return std::unexpected(VaultError::invalid_input);
  }
  return {};
}

std::expected<std::optional<StoredImport>, VaultError> read_by_key(VaultState& state,
                                                                   std::string_view project_id,
                                                                   std::string_view operation_id) {
  const auto scope = SecretScope::project(project_id);
  CALDERMOSS_CHECK(scope_revision(state, scope));
  CALDERMOSS_TRY(row, state.connection.query_row(
                          "SELECT prior_revision,state,nonce,ciphertext FROM "
                          "import_environment_operations WHERE project_id=?1 AND operation_id=?2",
                          project_id, operation_id));
  if (!row)
    return std::optional<StoredImport>{};
  auto prior = row->integer(0);
  auto state_text = row->text(1);
  auto nonce = row->blob(2);
  auto ciphertext = row->blob(3);
  if (!prior || !state_text || !nonce || !ciphertext)
    return std::unexpected(VaultError::storage_io);
  CALDERMOSS_TRY(plain,
                 state.key.decrypt(scope, record_name(operation_id), *prior, *nonce, *ciphertext));
  auto record = read_stored_import(plain.reveal());
  if (!record || !consistent(*record, project_id, operation_id, *prior, *state_text))
    return std::unexpected(VaultError::corrupt_vault);
  return std::optional<StoredImport>(std::move(*record));
}

std::expected<std::optional<StoredImport>, VaultError> load(VaultState& state,
                                                            const ImportEnvironmentScope& scope) {
  CALDERMOSS_CHECK(validate_scope(scope));
  auto record = read_by_key(state, scope.project_id, scope.operation_id);
  if (!record || !*record)
    return record;
  if ((*record)->scope != scope)
    return std::unexpected(VaultError::revision_conflict);
  return record;
}

std::expected<void, VaultError> write(VaultState& state, const StoredImport& record) {
  auto text = write_stored_import(record);
  if (!text)
    return std::unexpected(VaultError::invalid_input);
  const auto& s = record.scope;
  CALDERMOSS_TRY(sealed,
                 state.key.encrypt(SecretScope::project(s.project_id), record_name(s.operation_id),
                                   s.expected_revision, text->bytes()));
  CALDERMOSS_TRY(
      stmt, state.connection.bound(
                "INSERT INTO import_environment_operations(project_id,operation_id,"
                "import_ref,authority_ref,prior_revision,state,nonce,ciphertext) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(project_id,operation_id) "
                "DO UPDATE SET state=excluded.state,nonce=excluded.nonce,"
                "ciphertext=excluded.ciphertext",
                s.project_id, s.operation_id, s.import_ref, s.authority_ref, s.expected_revision,
                record.state_text(), sealed.nonce, sealed.ciphertext));
  CALDERMOSS_TRY(row, stmt.step());
  if (row)
    return std::unexpected(VaultError::storage_io);
  return {};
}

std::expected<std::array<std::uint8_t, kProofSize>, VaultError> equality_proof(
    const ImportEnvironmentStage& stage) {
  auto scope = write_scope(stage.scope);
  if (!scope)
    return std::unexpected(VaultError::invalid_input);
  std::vector<const ImportEnvironmentValue*> order;
  order.reserve(stage.values.size());
  for (const auto& v : stage.values)
    order.push_back(&v);
  // By key, then by source reference with an absent one first; the value is never a sort key.
  std::ranges::stable_sort(order,
                           [](const ImportEnvironmentValue* a, const ImportEnvironmentValue* b) {
                             if (a->key != b->key)
                               return a->key < b->key;
                             return a->source_ref < b->source_ref;
                           });

  digest::Sha256 digest;
  field(digest, "forvale-import-environment-v1");
  field(digest, *scope);
  field(digest, stage.binding);
  field(digest, stage.private_proof);
  for (const auto* v : order) {
    field(digest, v->key);
    field(digest, v->source_ref ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
    field(digest, v->source_ref ? std::string_view(*v->source_ref) : std::string_view());
    field(digest, v->value.reveal());
  }
  auto out = digest.finish();
  if (!out)
    return std::unexpected(VaultError::storage_io);
  std::array<std::uint8_t, kProofSize> proof{};
  std::ranges::copy(*out, proof.begin());
  return proof;
}

std::expected<std::string, VaultError> reference() {
  auto uuid = random::uuid_v4();
  if (!uuid)
    return std::unexpected(VaultError::storage_io);
  return std::move(*uuid);
}

std::expected<std::string, VaultError> timestamp() {
  return now_rfc3339();
}

}  // namespace caldermoss::secret_vault::detail::import_storage
