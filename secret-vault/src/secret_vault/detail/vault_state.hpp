#pragma once

// What an open Vault holds, and the readers and writers its operations share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "result/try.hpp"
#include "secret_vault/crypto.hpp"
#include "secret_vault/detail/sqlite.hpp"
#include "secret_vault/filesystem.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::secret_vault::detail {

// Members are destroyed in reverse: the connection closes first and the lock goes last, so no
// other process can get in while the database is still open here.
struct VaultState {
  std::shared_ptr<filesystem::VaultLock> lock;
  crypto::VaultKey key;
  std::filesystem::path directory;
  Connection connection;
};

inline constexpr std::string_view kMetadataColumns =
    "name,description,created_at,updated_at,revision,last_validated_at,validated_model";

std::expected<std::int64_t, VaultError> scope_revision(VaultState& state, const SecretScope& scope);
std::expected<std::optional<StoredSecret>, VaultError> read_secret(VaultState& state,
                                                                   const SecretScope& scope,
                                                                   std::string_view name);
std::expected<SecretMetadata, VaultError> metadata_row(const Statement& row);
std::expected<ScopeMetadata, VaultError> list_metadata(VaultState& state, const SecretScope& scope);
// Whether the project holds a blank (an empty value committed by an environment import).
std::expected<bool, VaultError> has_blank(VaultState& state, std::string_view project_id,
                                          std::string_view name);

// What a project key holds: a stored secret with its metadata, or a blank as an empty value.
struct ProjectValue {
  std::optional<SecretMetadata> metadata;  // none for a blank
  SecretValue value;
};
// secret_missing when the key holds neither; corrupt_vault when it holds both.
std::expected<ProjectValue, VaultError> read_project_value(VaultState& state,
                                                           std::string_view project_id,
                                                           std::string_view name);

// Runs `body` (returning std::expected<T, VaultError>) in one transaction and commits when it
// succeeds; a failure, of the body or of the commit, rolls everything back.
template <class Body>
auto in_transaction(VaultState& state, Body&& body,
                    Transaction::Mode mode = Transaction::Mode::immediate)
    -> std::invoke_result_t<Body&> {
  CALDERMOSS_TRY(tx, Transaction::begin(state.connection, mode));
  auto result = body();
  if (!result)
    return result;
  CALDERMOSS_CHECK(tx.commit());
  return result;
}

// One change of a scope's contents. Every writer takes the same steps: read the revision the
// scope stands at, compare it with the one the caller prepared against, raise it once, write at
// the raised revision, commit. Readers of an earlier revision can then tell that they are stale.
class ScopeChange {
 public:
  ScopeChange(VaultState& state, SecretScope scope) : state_(state), scope_(std::move(scope)) {}

  // The scope's revision before this change (project_deleted for a deleted project);
  // revision_conflict when `expected` is given and differs.
  std::expected<std::int64_t, VaultError> check(std::optional<std::int64_t> expected = {});
  // Raises the revision by one, at most once per change, and returns the raised revision.
  std::expected<std::int64_t, VaultError> bump();

  const SecretScope& scope() const { return scope_; }
  // What writes of this change carry: the prior revision until bump().
  std::int64_t revision() const { return revision_; }

 private:
  VaultState& state_;
  SecretScope scope_;
  std::optional<std::int64_t> prior_;
  std::int64_t revision_ = 0;
  bool bumped_ = false;
};

// Runs `body(ScopeChange&)` as one immediate transaction on `scope`.
template <class Body>
auto change_scope(VaultState& state, const SecretScope& scope, Body&& body)
    -> std::invoke_result_t<Body&, ScopeChange&> {
  return in_transaction(state, [&] {
    ScopeChange change(state, scope);
    return body(change);
  });
}

std::expected<void, VaultError> write_secret(VaultState& state, const SecretScope& scope,
                                             const SecretInput& input, std::int64_t revision);
std::expected<void, VaultError> write_receipt(VaultState& state, std::string_view project_id,
                                              std::string_view request_id, std::int64_t revision,
                                              const std::vector<std::string>& keys);

// RFC 3339 UTC with nanoseconds only when not zero (trailing zeros removed).
std::expected<std::string, VaultError> now_rfc3339();

}  // namespace caldermoss::secret_vault::detail
