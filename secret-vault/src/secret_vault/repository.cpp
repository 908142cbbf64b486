#include <ctime>
#include <string>

#include "fmt/format.h"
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

std::expected<Statement, VaultError> scoped(VaultState& state, std::string_view sql,
                                            const SecretScope& scope) {
  auto stmt = state.connection.statement(sql);
  if (!stmt)
    return stmt;
  if (auto b = stmt->bind(1, scope.kind_text()); !b)
    return std::unexpected(b.error());
  if (auto b = stmt->bind(2, std::string_view(scope.id())); !b)
    return std::unexpected(b.error());
  return stmt;
}

}  // namespace

std::expected<std::int64_t, VaultError> scope_revision(VaultState& state,
                                                       const SecretScope& scope) {
  if (auto valid = scope.validate(); !valid)
    return std::unexpected(valid.error());
  auto stmt =
      scoped(state, "SELECT revision,deleted FROM secret_scopes WHERE kind=?1 AND id=?2", scope);
  if (!stmt)
    return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (!*row)
    return 0;
  auto deleted = stmt->integer(1);
  if (!deleted)
    return std::unexpected(deleted.error());
  if (*deleted == 1)
    return std::unexpected(VaultError::project_deleted);
  return stmt->integer(0);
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
  auto stmt = scoped(state, select_secret_sql(), scope);
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(3, name); !b)
    return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (!*row)
    return std::optional<StoredSecret>{};
  auto metadata = metadata_row(*stmt);
  if (!metadata)
    return std::unexpected(metadata.error());
  auto nonce = stmt->blob(7);
  if (!nonce)
    return std::unexpected(nonce.error());
  auto ciphertext = stmt->blob(8);
  if (!ciphertext)
    return std::unexpected(ciphertext.error());
  auto value = state.key.decrypt(scope, name, metadata->revision, *nonce, *ciphertext);
  if (!value)
    return std::unexpected(value.error());
  return std::optional<StoredSecret>(StoredSecret{std::move(*metadata), std::move(*value)});
}

std::expected<ScopeMetadata, VaultError> list_metadata(VaultState& state,
                                                       const SecretScope& scope) {
  auto revision = scope_revision(state, scope);
  if (!revision)
    return std::unexpected(revision.error());
  auto stmt = scoped(state, list_metadata_sql(), scope);
  if (!stmt)
    return std::unexpected(stmt.error());
  ScopeMetadata out;
  out.revision = *revision;
  for (;;) {
    auto row = stmt->step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      break;
    auto m = metadata_row(*stmt);
    if (!m)
      return std::unexpected(m.error());
    out.secrets.push_back(std::move(*m));
  }
  return out;
}

std::expected<bool, VaultError> has_blank(VaultState& state, std::string_view project_id,
                                          std::string_view name) {
  auto stmt = state.connection.statement(
      "SELECT 1 FROM import_environment_blanks WHERE project_id=?1 AND name=?2");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b)
    return std::unexpected(b.error());
  if (auto b = stmt->bind(2, name); !b)
    return std::unexpected(b.error());
  return stmt->step();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

std::expected<std::optional<StoredSecret>, VaultError> Vault::get(const SecretScope& scope,
                                                                  std::string_view name) {
  if (auto revision = detail::scope_revision(*state_, scope); !revision)
    return std::unexpected(revision.error());
  return detail::read_secret(*state_, scope, name);
}

std::expected<std::optional<SecretMetadata>, VaultError> Vault::metadata(const SecretScope& scope,
                                                                         std::string_view name) {
  if (auto revision = detail::scope_revision(*state_, scope); !revision)
    return std::unexpected(revision.error());
  auto stmt = detail::scoped(*state_, detail::select_metadata_sql(), scope);
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(3, name); !b)
    return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (!*row)
    return std::optional<SecretMetadata>{};
  auto m = detail::metadata_row(*stmt);
  if (!m)
    return std::unexpected(m.error());
  return std::optional<SecretMetadata>(std::move(*m));
}

std::expected<ScopeMetadata, VaultError> Vault::list(const SecretScope& scope) {
  return detail::list_metadata(*state_, scope);
}

}  // namespace caldermoss::secret_vault
