#include <set>

#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/environment_name.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault {

std::expected<SecretValues, VaultError> Vault::materialize_project_subset(
    std::string_view project_id, std::int64_t expected, const std::vector<std::string>& keys) {
  if (keys.empty() || keys.size() > kMaxSubsetKeys)
    return std::unexpected(VaultError::invalid_input);
  const std::set<std::string> ordered(keys.begin(), keys.end());
  if (ordered.size() != keys.size())
    return std::unexpected(VaultError::invalid_input);
  std::set<std::string> folded;
  for (const auto& key : keys)
    folded.insert(detail::ascii_lower(key));
  if (folded.size() != keys.size() || expected < 0)
    return std::unexpected(VaultError::invalid_input);
  const auto scope = SecretScope::project(project_id);
  if (auto valid = scope.validate(); !valid)
    return std::unexpected(valid.error());

  auto& state = *state_;
  auto tx = detail::Transaction::begin(state.connection, detail::Transaction::Mode::deferred);
  if (!tx)
    return std::unexpected(tx.error());
  auto revision = detail::scope_revision(state, scope);
  if (!revision)
    return std::unexpected(revision.error());
  if (*revision != expected)
    return std::unexpected(VaultError::revision_conflict);
  // Values collected so far are wiped if any key fails: the map owns them.
  SecretValues values;
  for (const auto& key : ordered) {
    if (!is_environment_name(key))
      return std::unexpected(VaultError::invalid_input);
    auto blank = detail::has_blank(state, project_id, key);
    if (!blank)
      return std::unexpected(blank.error());
    auto secret = detail::read_secret(state, scope, key);
    if (!secret)
      return std::unexpected(secret.error());
    if (*blank && *secret)
      return std::unexpected(VaultError::corrupt_vault);
    if (*blank)
      values.emplace(key, SecretValue());
    else if (*secret)
      values.emplace(key, std::move((*secret)->value));
    else
      return std::unexpected(VaultError::secret_missing);
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(committed.error());
  return values;
}

}  // namespace caldermoss::secret_vault
