#include <ctime>
#include <string>

#include "fmt/format.h"
#include "result/try.hpp"
#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {
namespace detail {
namespace {

const std::string& select_secret_sql() {
  static const std::string sql = fmt::format(
      "SELECT {},nonce,ciphertext FROM secrets WHERE scope_kind=?1 AND scope_id=?2 AND name=?3",
      kMetadataColumns);
  return sql;
}

const std::string& select_metadata_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM secrets WHERE scope_kind=?1 AND scope_id=?2 AND name=?3", kMetadataColumns);
  return sql;
}

const std::string& list_metadata_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM secrets WHERE scope_kind=?1 AND scope_id=?2 ORDER BY name", kMetadataColumns);
  return sql;
}

}  // namespace

std::expected<std::int64_t, VaultError> scope_revision(VaultState& state,
                                                       const SecretScope& scope) {
  CALDERMOSS_CHECK(scope.validate());
  CALDERMOSS_TRY(row, state.connection.query_row(
                          "SELECT revision,deleted FROM secret_scopes WHERE kind=?1 AND id=?2",
                          scope.kind_text(), scope.id()));
  if (!row)
    return 0;
  CALDERMOSS_TRY(deleted, row->integer(1));
  if (deleted == 1)
    return std::unexpected(VaultError::project_deleted);
  return row->integer(0);
}

std::expected<SecretMetadata, VaultError> metadata_row(const Statement& row) {
  SecretMetadata m;
  auto name = row.text(0);
  auto description = row.optional_text(1);
  auto created = row.text(2);
  auto updated = row.text(3);
  auto revision = row.integer(4);
  auto validated_at = row.optional_text(5);
  auto model = row.optional_text(6);
  if (!name || !description || !created || !updated || !revision || !validated_at || !model)
    return std::unexpected(VaultError::storage_io);
  m.name = std::move(*name);
  m.description = std::move(*description);
  m.created_at = std::move(*created);
  m.updated_at = std::move(*updated);
  m.revision = *revision;
  m.last_validated_at = std::move(*validated_at);
  m.validated_model = std::move(*model);
  return m;
}

std::expected<std::optional<StoredSecret>, VaultError> read_secret(VaultState& state,
                                                                   const SecretScope& scope,
                                                                   std::string_view name) {
  CALDERMOSS_TRY(
      row, state.connection.query_row(select_secret_sql(), scope.kind_text(), scope.id(), name));
  if (!row)
    return std::optional<StoredSecret>{};
  CALDERMOSS_TRY(metadata, metadata_row(*row));
  CALDERMOSS_TRY(nonce, row->blob(7));
  CALDERMOSS_TRY(ciphertext, row->blob(8));
  CALDERMOSS_TRY(value, state.key.decrypt(scope, name, metadata.revision, nonce, ciphertext));
  return std::optional<StoredSecret>(StoredSecret{std::move(metadata), std::move(value)});
}

std::expected<ScopeMetadata, VaultError> list_metadata(VaultState& state,
                                                       const SecretScope& scope) {
  ScopeMetadata out;
  CALDERMOSS_TRY_ASSIGN(out.revision, scope_revision(state, scope));
  CALDERMOSS_CHECK(state.connection.each_row(
      list_metadata_sql(),
      [&](const Statement& row) -> std::expected<void, VaultError> {
        CALDERMOSS_TRY(m, metadata_row(row));
        out.secrets.push_back(std::move(m));
        return {};
      },
      scope.kind_text(), scope.id()));
  return out;
}

std::expected<bool, VaultError> has_blank(VaultState& state, std::string_view project_id,
                                          std::string_view name) {
  return state.connection.exists(
      "SELECT 1 FROM import_environment_blanks WHERE project_id=?1 AND name=?2", project_id, name);
}

std::expected<ProjectValue, VaultError> read_project_value(VaultState& state,
                                                           std::string_view project_id,
                                                           std::string_view name) {
  CALDERMOSS_TRY(blank, has_blank(state, project_id, name));
  CALDERMOSS_TRY(secret, read_secret(state, SecretScope::project(project_id), name));
  if (blank && secret)
    return std::unexpected(VaultError::corrupt_vault);
  if (blank)
    return ProjectValue{std::nullopt, SecretValue()};
  if (!secret)
    return std::unexpected(VaultError::secret_missing);
  return ProjectValue{std::move(secret->metadata), std::move(secret->value)};
}

std::expected<std::string, VaultError> now_rfc3339() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0)
    return std::unexpected(VaultError::storage_io);
  std::tm tm{};
  if (::gmtime_r(&ts.tv_sec, &tm) == nullptr)
    return std::unexpected(VaultError::storage_io);
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999)
    return std::unexpected(VaultError::storage_io);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ts.tv_nsec != 0) {
    std::string fraction = fmt::format("{:09}", ts.tv_nsec);
    while (fraction.back() == '0')
      fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

}  // namespace detail

std::expected<std::int64_t, VaultError> Vault::scope_revision(const SecretScope& scope) {
  return detail::scope_revision(*state_, scope);
}

// Reads below take one read transaction: the scope's state and its rows come from one snapshot,
// and the database is locked and unlocked once per call instead of once per statement.
std::expected<std::optional<StoredSecret>, VaultError> Vault::get(const SecretScope& scope,
                                                                  std::string_view name) {
  auto& state = *state_;
  return detail::in_transaction(
      state,
      [&]() -> std::expected<std::optional<StoredSecret>, VaultError> {
        CALDERMOSS_CHECK(detail::scope_revision(state, scope));
        return detail::read_secret(state, scope, name);
      },
      detail::Transaction::Mode::deferred);
}

std::expected<std::optional<SecretMetadata>, VaultError> Vault::metadata(const SecretScope& scope,
                                                                         std::string_view name) {
  CALDERMOSS_CHECK(detail::scope_revision(*state_, scope));
  CALDERMOSS_TRY(row, state_->connection.query_row(detail::select_metadata_sql(), scope.kind_text(),
                                                   scope.id(), name));
  if (!row)
    return std::optional<SecretMetadata>{};
  CALDERMOSS_TRY(m, detail::metadata_row(*row));
  return std::optional<SecretMetadata>(std::move(m));
}

std::expected<ScopeMetadata, VaultError> Vault::list(const SecretScope& scope) {
  auto& state = *state_;
  return detail::in_transaction(
      state, [&] { return detail::list_metadata(state, scope); },
      detail::Transaction::Mode::deferred);
}

}  // namespace caldermoss::secret_vault
