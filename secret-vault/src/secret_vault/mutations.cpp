#include <limits>
#include <set>

#include "result/try.hpp"
#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/environment_name.hpp"
#include "secret_vault/vault.hpp"
#include "text/ascii.hpp"

namespace caldermoss::secret_vault {
namespace detail {

std::expected<std::int64_t, VaultError> ScopeChange::check(std::optional<std::int64_t> expected) {
  if (!prior_) {
    CALDERMOSS_TRY(current, scope_revision(state_, scope_));
    prior_ = current;
    revision_ = current;
  }
  if (expected && *expected != *prior_)
    return std::unexpected(VaultError::revision_conflict);
  return *prior_;
}

std::expected<std::int64_t, VaultError> ScopeChange::bump() {
  if (bumped_)
    return revision_;
  CALDERMOSS_TRY(current, check());
  if (current == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(VaultError::corrupt_vault);
  CALDERMOSS_CHECK(
      state_.connection.run("INSERT INTO secret_scopes(kind,id,revision) VALUES(?1,?2,?3) "
                            "ON CONFLICT(kind,id) DO UPDATE SET revision=excluded.revision",
                            scope_.kind_text(), scope_.id(), current + 1));
  revision_ = current + 1;
  bumped_ = true;
  return revision_;
}

namespace {

std::expected<void, VaultError> delete_blank(VaultState& state, std::string_view project_id,
                                             std::string_view name) {
  return state.connection.run(
      "DELETE FROM import_environment_blanks WHERE project_id=?1 AND name=?2", project_id, name);
}

// A project may not hold two names that differ only in ASCII letter case.
std::expected<void, VaultError> check_case_clash(VaultState& state, std::string_view project_id,
                                                 std::string_view name) {
  CALDERMOSS_TRY(row, state.connection.query_row(
                          "SELECT EXISTS(SELECT 1 FROM secrets WHERE scope_kind='project' AND "
                          "scope_id=?1 AND name<>?2 AND lower(name)=lower(?2) UNION ALL SELECT 1 "
                          "FROM import_environment_blanks WHERE project_id=?1 AND name<>?2 AND "
                          "lower(name)=lower(?2))",
                          project_id, name));
  if (!row)
    return std::unexpected(VaultError::storage_io);
  CALDERMOSS_TRY(clash, row->integer(0));
  if (clash != 0)
    return std::unexpected(VaultError::invalid_input);
  return {};
}

}  // namespace

std::expected<void, VaultError> write_secret(VaultState& state, const SecretScope& scope,
                                             const SecretInput& input, std::int64_t revision) {
  const bool project = scope.kind() == ScopeKind::project;
  if (project) {
    if (!is_environment_name(input.name))
      return std::unexpected(VaultError::invalid_input);
    CALDERMOSS_CHECK(check_case_clash(state, scope.id(), input.name));
  }
  CALDERMOSS_TRY(now, now_rfc3339());
  CALDERMOSS_TRY(sealed,
                 state.key.encrypt(scope, input.name, revision, input.value.buffer().bytes()));
  CALDERMOSS_CHECK(state.connection.run(
      "INSERT INTO secrets(scope_kind,scope_id,name,nonce,ciphertext,description,created_at,"
      "updated_at,revision) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) "
      "ON CONFLICT(scope_kind,scope_id,name) DO UPDATE SET nonce=excluded.nonce,"
      "ciphertext=excluded.ciphertext,updated_at=excluded.updated_at,revision=excluded.revision,"
      "description=coalesce(excluded.description,secrets.description),"
      "last_validated_at=NULL,validated_model=NULL",
      scope.kind_text(), scope.id(), input.name, sealed.nonce, sealed.ciphertext, input.description,
      input.created_at.value_or(now), input.updated_at.value_or(now), revision));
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
  CALDERMOSS_CHECK(scope.validate());
  CALDERMOSS_CHECK(input.validate());
  auto& state = *state_;
  return detail::change_scope(
      state, scope, [&](detail::ScopeChange& change) -> std::expected<SecretMetadata, VaultError> {
        CALDERMOSS_CHECK(change.check(expected));
        CALDERMOSS_TRY(revision, change.bump());
        CALDERMOSS_CHECK(detail::write_secret(state, scope, input, revision));
        CALDERMOSS_TRY(back, detail::read_secret(state, scope, input.name));
        if (!back)
          return std::unexpected(VaultError::secret_missing);
        return std::move(back->metadata);
      });
}

std::expected<void, VaultError> Vault::delete_secret(const SecretScope& scope,
                                                     std::string_view name) {
  CALDERMOSS_CHECK(scope.validate());
  auto& state = *state_;
  return detail::change_scope(
      state, scope, [&](detail::ScopeChange& change) -> std::expected<void, VaultError> {
        CALDERMOSS_CHECK(change.bump());
        CALDERMOSS_CHECK(state.connection.run(
            "DELETE FROM secrets WHERE scope_kind=?1 AND scope_id=?2 AND name=?3",
            scope.kind_text(), scope.id(), name));
        if (scope.kind() == ScopeKind::project)
          return detail::delete_blank(state, scope.id(), name);
        return {};
      });
}

namespace {

std::expected<void, VaultError> update_validation(detail::VaultState& state,
                                                  const SecretScope& scope, std::string_view name,
                                                  std::int64_t revision,
                                                  std::optional<std::string_view> validated_at,
                                                  std::optional<std::string_view> model) {
  CALDERMOSS_CHECK(scope.validate());
  auto done = validated_at
                  ? state.connection.run(
                        "UPDATE secrets SET last_validated_at=?4,validated_model=?5 WHERE "
                        "scope_kind=?1 AND scope_id=?2 AND name=?3 AND revision=?6",
                        scope.kind_text(), scope.id(), name, *validated_at, model, revision)
                  : state.connection.run(
                        "UPDATE secrets SET last_validated_at=NULL,validated_model=NULL WHERE "
                        "scope_kind=?1 AND scope_id=?2 AND name=?3 AND revision=?4",
                        scope.kind_text(), scope.id(), name, revision);
  CALDERMOSS_CHECK(done);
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
  CALDERMOSS_CHECK(scope.validate());
  auto& state = *state_;
  return detail::change_scope(
      state, scope, [&](detail::ScopeChange& change) -> std::expected<void, VaultError> {
        // A project already deleted keeps its tombstone's revision: the repeat changes nothing.
        if (auto current = change.check(); current) {
          CALDERMOSS_CHECK(change.bump());
        } else if (current.error() != VaultError::project_deleted) {
          return std::unexpected(current.error());
        }
        static constexpr std::string_view kRemovals[] = {
            "DELETE FROM secrets WHERE scope_kind='project' AND scope_id=?1",
            "DELETE FROM secret_capture_receipts WHERE project_id=?1",
            "DELETE FROM import_environment_operations WHERE project_id=?1",
            "DELETE FROM import_environment_blanks WHERE project_id=?1",
            "DELETE FROM import_environment_unissued WHERE project_id=?1",
            "UPDATE secret_scopes SET deleted=1 WHERE kind='project' AND id=?1",
        };
        for (auto sql : kRemovals)
          CALDERMOSS_CHECK(state.connection.run(sql, project_id));
        return {};
      });
}

std::expected<ProjectSnapshot, VaultError> Vault::materialize_project(
    std::string_view project_id, std::optional<std::int64_t> expected) {
  const auto scope = SecretScope::project(project_id);
  auto& state = *state_;
  return detail::in_transaction(
      state,
      [&]() -> std::expected<ProjectSnapshot, VaultError> {
        ProjectSnapshot snapshot;
        CALDERMOSS_TRY_ASSIGN(snapshot.metadata, detail::list_metadata(state, scope));
        if (expected && *expected != snapshot.metadata.revision)
          return std::unexpected(VaultError::revision_conflict);
        for (const auto& m : snapshot.metadata.secrets) {
          CALDERMOSS_TRY(secret, detail::read_secret(state, scope, m.name));
          if (!secret)
            return std::unexpected(VaultError::secret_missing);
          snapshot.values.emplace(m.name, std::move(secret->value));
        }
        return snapshot;
      },
      detail::Transaction::Mode::deferred);
}

std::expected<ProjectSnapshot, VaultError> Vault::save_project_submission(
    std::string_view project_id, std::vector<SecretInput> inputs,
    const std::vector<std::string>& reused, std::optional<std::int64_t> expected,
    std::optional<std::string_view> request_id) {
  const auto scope = SecretScope::project(project_id);
  CALDERMOSS_CHECK(scope.validate());
  {
    std::set<std::string_view> seen;
    for (const auto& input : inputs) {
      CALDERMOSS_CHECK(input.validate());
      if (!seen.insert(input.name).second)
        return std::unexpected(VaultError::invalid_input);
    }
  }
  auto& state = *state_;
  return detail::change_scope(
      state, scope, [&](detail::ScopeChange& change) -> std::expected<ProjectSnapshot, VaultError> {
        CALDERMOSS_CHECK(change.check(expected));
        if (!inputs.empty())
          CALDERMOSS_CHECK(change.bump());
        const std::int64_t revision = change.revision();
        for (const auto& input : inputs)
          CALDERMOSS_CHECK(detail::write_secret(state, scope, input, revision));

        std::set<std::string> names;
        for (const auto& input : inputs)
          names.insert(input.name);
        names.insert(reused.begin(), reused.end());
        {
          std::set<std::string> folded;
          for (const auto& name : names) {
            if (!folded.insert(text::ascii_lower(name)).second)
              return std::unexpected(VaultError::invalid_input);
          }
        }

        ProjectSnapshot snapshot;
        snapshot.metadata.revision = revision;
        for (const auto& name : names) {
          if (!is_environment_name(name))
            return std::unexpected(VaultError::invalid_input);
          CALDERMOSS_TRY(value, detail::read_project_value(state, project_id, name));
          if (value.metadata)
            snapshot.metadata.secrets.push_back(std::move(*value.metadata));
          snapshot.values.emplace(name, std::move(value.value));
        }
        // Names come from an ordered set, so the metadata is already in byte order.
        if (request_id) {
          const std::vector<std::string> keys(names.begin(), names.end());
          CALDERMOSS_CHECK(detail::write_receipt(state, project_id, *request_id, revision, keys));
        }
        return snapshot;
      });
}

}  // namespace caldermoss::secret_vault
