#include <limits>
#include <set>

#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/environment_name.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {
namespace detail {

std::expected<std::int64_t, VaultError> bump_scope(VaultState& state, const SecretScope& scope) {
  auto current = scope_revision(state, scope);
  if (!current)
    return current;
  if (*current == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(VaultError::corrupt_vault);
  const std::int64_t next = *current + 1;
  auto stmt = state.connection.statement(
      "INSERT INTO secret_scopes(kind,id,revision) VALUES(?1,?2,?3) "
      "ON CONFLICT(kind,id) DO UPDATE SET revision=excluded.revision");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, scope.kind_text()); !b)
    return std::unexpected(b.error());
  if (auto b = stmt->bind(2, std::string_view(scope.id())); !b)
    return std::unexpected(b.error());
  if (auto b = stmt->bind(3, next); !b)
    return std::unexpected(b.error());
  if (auto r = stmt->run(); !r)
    return std::unexpected(r.error());
  return next;
}

namespace {

std::expected<void, VaultError> delete_blank(VaultState& state, std::string_view project_id,
                                             std::string_view name) {
  auto stmt = state.connection.statement(
      "DELETE FROM import_environment_blanks WHERE project_id=?1 AND name=?2");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b)
    return b;
  if (auto b = stmt->bind(2, name); !b)
    return b;
  return stmt->run();
}

// A project may not hold two names that differ only in ASCII letter case.
std::expected<void, VaultError> check_case_clash(VaultState& state, std::string_view project_id,
                                                 std::string_view name) {
  auto stmt = state.connection.statement(
      "SELECT EXISTS(SELECT 1 FROM secrets WHERE scope_kind='project' AND scope_id=?1 AND "
      "name<>?2 AND lower(name)=lower(?2) UNION ALL SELECT 1 FROM import_environment_blanks "
      "WHERE project_id=?1 AND name<>?2 AND lower(name)=lower(?2))");
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b)
    return b;
  if (auto b = stmt->bind(2, name); !b)
    return b;
  auto row = stmt->step();
  if (!row)
    return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(VaultError::storage_io);
  auto clash = stmt->integer(0);
  if (!clash)
    return std::unexpected(clash.error());
  if (*clash != 0)
    return std::unexpected(VaultError::invalid_input);
  return {};
}

std::expected<void, VaultError> run_scoped(VaultState& state, std::string_view sql,
                                           std::string_view project_id) {
  auto stmt = state.connection.statement(sql);
  if (!stmt)
    return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b)
    return b;
  return stmt->run();
}

}  // namespace

std::expected<void, VaultError> write_secret(VaultState& state, const SecretScope& scope,
                                             const SecretInput& input, std::int64_t revision) {
  const bool project = scope.kind() == ScopeKind::project;
  if (project) {
    if (!is_environment_name(input.name))
      return std::unexpected(VaultError::invalid_input);
    if (auto clash = check_case_clash(state, scope.id(), input.name); !clash)
      return clash;
  }
  auto now = now_rfc3339();
  if (!now)
    return std::unexpected(now.error());
  auto sealed = state.key.encrypt(scope, input.name, revision, input.value.buffer().bytes());
  if (!sealed)
    return std::unexpected(sealed.error());

  auto stmt = state.connection.statement(
      "INSERT INTO secrets(scope_kind,scope_id,name,nonce,ciphertext,description,created_at,"
      "updated_at,revision) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) "
      "ON CONFLICT(scope_kind,scope_id,name) DO UPDATE SET nonce=excluded.nonce,"
      "ciphertext=excluded.ciphertext,updated_at=excluded.updated_at,revision=excluded.revision,"
      "description=coalesce(excluded.description,secrets.description),"
      "last_validated_at=NULL,validated_model=NULL");
  if (!stmt)
    return std::unexpected(stmt.error());
  std::expected<void, VaultError> bound = stmt->bind(1, scope.kind_text());
  if (bound)
    bound = stmt->bind(2, std::string_view(scope.id()));
  if (bound)
    bound = stmt->bind(3, std::string_view(input.name));
  if (bound)
    bound = stmt->bind_blob(4, sealed->nonce);
  if (bound)
    bound = stmt->bind_blob(5, sealed->ciphertext);
  if (bound)
    bound = stmt->bind(6, input.description);
  if (bound)
    bound = stmt->bind(7, std::string_view(input.created_at.value_or(*now)));
  if (bound)
    bound = stmt->bind(8, std::string_view(input.updated_at.value_or(*now)));
  if (bound)
    bound = stmt->bind(9, revision);
  if (!bound)
    return bound;
  if (auto r = stmt->run(); !r)
    return r;
  if (project)
    return delete_blank(state, scope.id(), input.name);
  return {};
}

}  // namespace detail

std::expected<SecretMetadata, VaultError> Vault::save(const SecretScope& scope, SecretInput input) {
  return save_at_revision(scope, std::move(input), std::nullopt);
}

std::expected<SecretMetadata, VaultError> Vault::save_at_revision(
    const SecretScope& scope, SecretInput input, std::optional<std::int64_t> expected) {
  if (auto valid = scope.validate(); !valid)
    return std::unexpected(valid.error());
  if (auto valid = input.validate(); !valid)
    return std::unexpected(valid.error());
  auto& state = *state_;
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::immediate);
  if (!tx)
    return std::unexpected(tx.error());
  auto current = detail::scope_revision(state, scope);
  if (!current)
    return std::unexpected(current.error());
  if (expected && *expected != *current)
    return std::unexpected(VaultError::revision_conflict);
  auto revision = detail::bump_scope(state, scope);
  if (!revision)
    return std::unexpected(revision.error());
  if (auto written = detail::write_secret(state, scope, input, *revision); !written)
    return std::unexpected(written.error());
  auto back = detail::read_secret(state, scope, input.name);
  if (!back)
    return std::unexpected(back.error());
  if (!*back)
    return std::unexpected(VaultError::secret_missing);
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(committed.error());
  return std::move((*back)->metadata);
}

std::expected<void, VaultError> Vault::delete_secret(const SecretScope& scope,
                                                     std::string_view name) {
  if (auto valid = scope.validate(); !valid)
    return valid;
  auto& state = *state_;
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::immediate);
  if (!tx)
    return std::unexpected(tx.error());
  if (auto revision = detail::bump_scope(state, scope); !revision)
    return std::unexpected(revision.error());
  {
    auto stmt = state.connection.statement(
        "DELETE FROM secrets WHERE scope_kind=?1 AND scope_id=?2 AND name=?3");
    if (!stmt)
      return std::unexpected(stmt.error());
    std::expected<void, VaultError> done = stmt->bind(1, scope.kind_text());
    if (done)
      done = stmt->bind(2, std::string_view(scope.id()));
    if (done)
      done = stmt->bind(3, name);
    if (done)
      done = stmt->run();
    if (!done)
      return done;
  }
  if (scope.kind() == ScopeKind::project) {
    if (auto done = detail::delete_blank(state, scope.id(), name); !done)
      return done;
  }
  return tx->commit();
}

namespace {

std::expected<void, VaultError> update_validation(detail::VaultState& state,
                                                  const SecretScope& scope, std::string_view name,
                                                  std::int64_t revision,
                                                  std::optional<std::string_view> validated_at,
                                                  std::optional<std::string_view> model) {
  if (auto valid = scope.validate(); !valid)
    return valid;
  const bool mark = validated_at.has_value();
  auto stmt = state.connection.statement(
      mark ? "UPDATE secrets SET last_validated_at=?4,validated_model=?5 WHERE scope_kind=?1 AND "
             "scope_id=?2 AND name=?3 AND revision=?6"
           : "UPDATE secrets SET last_validated_at=NULL,validated_model=NULL WHERE scope_kind=?1 "
             "AND scope_id=?2 AND name=?3 AND revision=?4");
  if (!stmt)
    return std::unexpected(stmt.error());
  std::expected<void, VaultError> done = stmt->bind(1, scope.kind_text());
  if (done)
    done = stmt->bind(2, std::string_view(scope.id()));
  if (done)
    done = stmt->bind(3, name);
  if (mark) {
    if (done)
      done = stmt->bind(4, *validated_at);
    if (done)
      done = model ? stmt->bind(5, *model) : stmt->bind_null(5);
    if (done)
      done = stmt->bind(6, revision);
  } else if (done) {
    done = stmt->bind(4, revision);
  }
  if (done)
    done = stmt->run();
  if (!done)
    return done;
  if (state.connection.changes() != 1)
    return std::unexpected(VaultError::revision_conflict);
  return {};
}

}  // namespace

std::expected<void, VaultError> Vault::mark_validated(
    const SecretScope& scope, std::string_view name, std::int64_t revision,
    std::string_view validated_at, std::optional<std::string_view> validated_model) {
  return update_validation(*state_, scope, name, revision, validated_at, validated_model);
}

std::expected<void, VaultError> Vault::clear_validation(const SecretScope& scope,
                                                        std::string_view name,
                                                        std::int64_t revision) {
  return update_validation(*state_, scope, name, revision, std::nullopt, std::nullopt);
}

std::expected<void, VaultError> Vault::delete_project(std::string_view project_id) {
  const auto scope = SecretScope::project(project_id);
  if (auto valid = scope.validate(); !valid)
    return valid;
  auto& state = *state_;
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::immediate);
  if (!tx)
    return std::unexpected(tx.error());
  bool already_deleted = false;
  {
    auto stmt = state.connection.statement(
        "SELECT deleted FROM secret_scopes WHERE kind='project' AND id=?1");
    if (!stmt)
      return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, project_id); !b)
      return b;
    auto row = stmt->step();
    if (!row)
      return std::unexpected(row.error());
    if (*row) {
      auto deleted = stmt->integer(0);
      if (!deleted)
        return std::unexpected(deleted.error());
      already_deleted = *deleted == 1;
    }
  }
  if (!already_deleted) {
    if (auto revision = detail::bump_scope(state, scope); !revision)
      return std::unexpected(revision.error());
  }
  static constexpr std::string_view kRemovals[] = {
      "DELETE FROM secrets WHERE scope_kind='project' AND scope_id=?1",
      "DELETE FROM secret_capture_receipts WHERE project_id=?1",
      "DELETE FROM import_environment_operations WHERE project_id=?1",
      "DELETE FROM import_environment_blanks WHERE project_id=?1",
      "DELETE FROM import_environment_unissued WHERE project_id=?1",
      "UPDATE secret_scopes SET deleted=1 WHERE kind='project' AND id=?1",
  };
  for (auto sql : kRemovals) {
    if (auto done = detail::run_scoped(state, sql, project_id); !done)
      return done;
  }
  return tx->commit();
}

std::expected<ProjectSnapshot, VaultError> Vault::materialize_project(
    std::string_view project_id, std::optional<std::int64_t> expected) {
  const auto scope = SecretScope::project(project_id);
  auto& state = *state_;
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::deferred);
  if (!tx)
    return std::unexpected(tx.error());
  ProjectSnapshot snapshot;
  auto listed = detail::list_metadata(state, scope);
  if (!listed)
    return std::unexpected(listed.error());
  snapshot.metadata = std::move(*listed);
  if (expected && *expected != snapshot.metadata.revision)
    return std::unexpected(VaultError::revision_conflict);
  for (const auto& m : snapshot.metadata.secrets) {
    auto secret = detail::read_secret(state, scope, m.name);
    if (!secret)
      return std::unexpected(secret.error());
    if (!*secret)
      return std::unexpected(VaultError::secret_missing);
    snapshot.values.emplace(m.name, std::move((*secret)->value));
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(committed.error());
  return snapshot;
}

std::expected<ProjectSnapshot, VaultError> Vault::save_project_submission(
    std::string_view project_id, std::vector<SecretInput> inputs,
    const std::vector<std::string>& reused, std::optional<std::int64_t> expected,
    std::optional<std::string_view> request_id) {
  const auto scope = SecretScope::project(project_id);
  if (auto valid = scope.validate(); !valid)
    return std::unexpected(valid.error());
  {
    std::set<std::string_view> seen;
    for (const auto& input : inputs) {
      if (auto valid = input.validate(); !valid)
        return std::unexpected(valid.error());
      if (!seen.insert(input.name).second)
        return std::unexpected(VaultError::invalid_input);
    }
  }
  auto& state = *state_;
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::immediate);
  if (!tx)
    return std::unexpected(tx.error());
  auto current = detail::scope_revision(state, scope);
  if (!current)
    return std::unexpected(current.error());
  if (expected && *expected != *current)
    return std::unexpected(VaultError::revision_conflict);
  std::int64_t revision = *current;
  if (!inputs.empty()) {
    auto bumped = detail::bump_scope(state, scope);
    if (!bumped)
      return std::unexpected(bumped.error());
    revision = *bumped;
  }
  for (const auto& input : inputs) {
    if (auto written = detail::write_secret(state, scope, input, revision); !written)
      return std::unexpected(written.error());
  }

  std::set<std::string> names;
  for (const auto& input : inputs)
    names.insert(input.name);
  names.insert(reused.begin(), reused.end());
  {
    std::set<std::string> folded;
    for (const auto& name : names) {
      if (!folded.insert(detail::ascii_lower(name)).second)
        return std::unexpected(VaultError::invalid_input);
    }
  }

  ProjectSnapshot snapshot;
  snapshot.metadata.revision = revision;
  for (const auto& name : names) {
    if (!is_environment_name(name))
      return std::unexpected(VaultError::invalid_input);
    auto blank = detail::has_blank(state, project_id, name);
    if (!blank)
      return std::unexpected(blank.error());
    auto secret = detail::read_secret(state, scope, name);
    if (!secret)
      return std::unexpected(secret.error());
    if (*blank && *secret)
      return std::unexpected(VaultError::corrupt_vault);
    if (*blank) {
      snapshot.values.emplace(name, SecretValue());
    } else if (!*secret) {
      return std::unexpected(VaultError::secret_missing);
    } else {
      snapshot.metadata.secrets.push_back(std::move((*secret)->metadata));
      snapshot.values.emplace(name, std::move((*secret)->value));
    }
  }
  // Names come from an ordered set, so the metadata is already in byte order.
  if (request_id) {
    const std::vector<std::string> keys(names.begin(), names.end());
    if (auto written = detail::write_receipt(state, project_id, *request_id, revision, keys);
        !written)
      return std::unexpected(written.error());
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(committed.error());
  return snapshot;
}

}  // namespace caldermoss::secret_vault
