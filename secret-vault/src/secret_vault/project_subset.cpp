#include <set>

#include "result/try.hpp"
#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/environment_name.hpp"
#include "secret_vault/vault.hpp"
#include "text/ascii.hpp"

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
    folded.insert(text::ascii_lower(key));
  if (folded.size() != keys.size() || expected < 0)
    return std::unexpected(VaultError::invalid_input);
  const auto scope = SecretScope::project(project_id);
  CALDERMOSS_CHECK(scope.validate());

  auto& state = *state_;
  return detail::in_transaction(
      state,
      [&]() -> std::expected<SecretValues, VaultError> {
        CALDERMOSS_TRY(revision, detail::scope_revision(state, scope));
        if (revision != expected)
          return std::unexpected(VaultError::revision_conflict);
        // Values collected so far are wiped if any key fails: the map owns them.
        SecretValues values;
        for (const auto& key : ordered) {
          if (!is_environment_name(key))
            return std::unexpected(VaultError::invalid_input);
          CALDERMOSS_TRY(value, detail::read_project_value(state, project_id, key));
          values.emplace(key, std::move(value.value));
        }
        return values;
      },
      detail::Transaction::Mode::deferred);
}

}  // namespace caldermoss::secret_vault
