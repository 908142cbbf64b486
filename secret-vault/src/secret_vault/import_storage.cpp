#include "secret_vault/detail/import_storage.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "random/random.hpp"
#include "text/text.hpp"

namespace caldermoss::secret_vault::detail::import_storage {
namespace {

std::string record_name(std::string_view operation_id) {
  return "import-environment:" + std::string(operation_id);
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  // One field: its length as a little-endian 64-bit number, then its bytes.
  void field(std::string_view bytes) {
    std::array<unsigned char, 8> length{};
    auto n = static_cast<std::uint64_t>(bytes.size());
    for (auto& b : length) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    update(length.data(), length.size());
    update(bytes.data(), bytes.size());
  }
  std::optional<std::array<std::uint8_t, kProofSize>> finish() {
    std::array<std::uint8_t, kProofSize> out{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != kProofSize)
      return std::nullopt;
    return out;
  }

 private:
  void update(const void* p, std::size_t n) {
    if (ok_ && n != 0)
      ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
  bool ok_ = false;
};

std::expected<void, VaultError> bind_all(Statement& stmt, const StoredImport& record,
                                         const crypto::SealedValue& sealed) {
  const auto& s = record.scope;
  std::expected<void, VaultError> done = stmt.bind(1, std::string_view(s.project_id));
  if (done)
    done = stmt.bind(2, std::string_view(s.operation_id));
  if (done)
    done = stmt.bind(3, std::string_view(s.import_ref));
  if (done)
    done = stmt.bind(4, std::string_view(s.authority_ref));
  if (done)
    done = stmt.bind(5, s.expected_revision);
  if (done)
    done = stmt.bind(6, record.state_text());
  if (done)
    done = stmt.bind_blob(7, sealed.nonce);
  if (done)
    done = stmt.bind_blob(8, sealed.ciphertext);
  return done;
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
  if (auto revision = scope_revision(state, scope); !revision)
    return std::unexpected(revision.error());
  auto stmt = state.connection.statement(
      "SELECT prior_revision,state,nonce,ciphertext FROM import_environment_operations "
      "WHERE project_id=?1 AND operation_id=?2");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b)
    return std::unexpected(b.error());
  if (auto b = stmt->bind(2, operation_id); !b)
    return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (!*row)
    return std::optional<StoredImport>{};
  auto prior = stmt->integer(0);
  auto state_text = stmt->text(1);
  auto nonce = stmt->blob(2);
  auto ciphertext = stmt->blob(3);
  if (!prior || !state_text || !nonce || !ciphertext)
    return std::unexpected(VaultError::storage_io);
  auto plain = state.key.decrypt(scope, record_name(operation_id), *prior, *nonce, *ciphertext);
  if (!plain)
    return std::unexpected(plain.error());
  auto record = read_stored_import(plain->reveal());
  if (!record)
    return std::unexpected(VaultError::corrupt_vault);
  if (!consistent(*record, project_id, operation_id, *prior, *state_text))
    return std::unexpected(VaultError::corrupt_vault);
  return std::optional<StoredImport>(std::move(*record));
}

std::expected<std::optional<StoredImport>, VaultError> load(VaultState& state,
                                                            const ImportEnvironmentScope& scope) {
  if (auto valid = validate_scope(scope); !valid)
    return std::unexpected(valid.error());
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
  auto sealed = state.key.encrypt(SecretScope::project(record.scope.project_id),
                                  record_name(record.scope.operation_id),
                                  record.scope.expected_revision, text->bytes());
  if (!sealed)
    return std::unexpected(sealed.error());
  auto stmt = state.connection.statement(
      "INSERT INTO import_environment_operations(project_id,operation_id,import_ref,"
      "authority_ref,prior_revision,state,nonce,ciphertext) VALUES(?1,?2,?3,?4,?5,?6,?7,?8) "
      "ON CONFLICT(project_id,operation_id) DO UPDATE SET state=excluded.state,"
      "nonce=excluded.nonce,ciphertext=excluded.ciphertext");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto bound = bind_all(*stmt, record, *sealed); !bound)
    return bound;
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (*row)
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

  Digest digest;
  digest.field("forvale-import-environment-v1");
  digest.field(*scope);
  digest.field(stage.binding);
  digest.field(stage.private_proof);
  for (const auto* v : order) {
    digest.field(v->key);
    digest.field(v->source_ref ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
    digest.field(v->source_ref ? std::string_view(*v->source_ref) : std::string_view());
    digest.field(v->value.reveal());
  }
  auto out = digest.finish();
  if (!out)
    return std::unexpected(VaultError::storage_io);
  return *out;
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
