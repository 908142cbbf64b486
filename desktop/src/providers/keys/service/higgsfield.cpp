/*
 * Tries a Higgsfield credential with an estimate request and keeps the vault's validation mark in
 * step with the result. An entered credential is tried first and written only on a valid outcome;
 * without one, the stored entry is read, tried and marked or cleared at the revision that was
 * read. The outer check then reads the status afresh and lays the outcome over it. No result is
 * held in memory between calls.
 */
#include "providers/keys/service/higgsfield.hpp"

#include "providers/keys/service/vault_requests.hpp"
#include "providers/keys/validation/higgsfield_estimate.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys::higgsfield {
namespace {

constexpr std::string_view kScope = "higgsfield";

// Returns the outcome unchanged once the vault has taken it; a failed write replaces it with the
// vault's error, so valid is not reported without a recorded mark.
std::expected<KeyStatusKind, VaultError> record(const SecretVault& vault, KeyStatusKind outcome,
                                                std::int64_t revision) {
  switch (outcome) {
    case KeyStatusKind::valid: {
      auto at = utc_now_rfc3339();
      if (!at)
        return std::unexpected(VaultError::storage_io);
      if (auto marked =
              vault_requests::mark_validated(vault, kScope, revision, std::move(*at), std::nullopt);
          !marked)
        return std::unexpected(marked.error());
      break;
    }
    // With the mark cleared, ProviderKeyService::read_revisioned_credential stops handing this key
    // out until a later check succeeds.
    case KeyStatusKind::invalid:
    case KeyStatusKind::permission_denied:
    case KeyStatusKind::quota_limited:
      if (auto cleared = vault_requests::clear_validation(vault, kScope, revision); !cleared)
        return std::unexpected(cleared.error());
      break;
    // Other outcomes write nothing, so an earlier mark stands.
    default:
      break;
  }
  return outcome;
}

}  // namespace

ProviderKeyStatus status(const SecretVault& vault) {
  ProviderKeyStatus s;
  s.provider = Provider::higgsfield;
  auto m = vault_requests::metadata(vault, kScope);
  if (!m) {
    s.status = KeyStatusKind::vault_unavailable;
    s.vault_error = m.error();
    return s;
  }
  if (!*m)
    return s;
  s.configured = true;
  s.last_validated_at = (*m)->last_validated_at;
  s.status = s.last_validated_at ? KeyStatusKind::valid : KeyStatusKind::available;
  return s;
}

std::expected<KeyStatusKind, VaultError> check_inner(const SecretVault& vault,
                                                     const validation::Target& target,
                                                     std::optional<secret::SecretString> entered) {
  // Taken before the request and passed to save_at_revision as the expected scope revision, which
  // ties the save to the state seen before the estimate.
  auto scope_state = vault_requests::list(vault, kScope);
  if (!scope_state)
    return std::unexpected(scope_state.error());
  if (entered) {
    secret::SecretString credential = secret::SecretString::copy_of(text::trim(entered->reveal()));
    entered.reset();
    const KeyStatusKind outcome = validation::higgsfield_estimate(target, credential);
    if (outcome != KeyStatusKind::valid)
      return outcome;
    auto saved = vault_requests::save_at_revision(vault, kScope, std::move(credential),
                                                  scope_state->revision);
    if (!saved)
      return std::unexpected(saved.error());
    // The mark goes to the revision the save returned, not to the earlier scope revision.
    return record(vault, KeyStatusKind::valid, saved->revision);
  }
  auto stored = vault_requests::get(vault, kScope);
  if (!stored)
    return std::unexpected(stored.error());
  if (!*stored)
    return KeyStatusKind::missing;
  // Copied out because the reset below destroys the metadata along with the key.
  const std::int64_t revision = (*stored)->metadata.revision;
  const KeyStatusKind outcome = validation::higgsfield_estimate(target, (*stored)->value);
  stored->reset();
  return record(vault, outcome, revision);
}

ProviderKeyStatus check(const SecretVault& vault, const validation::Target& target,
                        std::optional<secret::SecretString> entered) {
  auto outcome = check_inner(vault, target, std::move(entered));
  ProviderKeyStatus s = status(vault);
  if (s.vault_error)
    return s;
  if (!outcome) {
    s.status = KeyStatusKind::vault_unavailable;
    s.vault_error = outcome.error();
    return s;
  }
  // The outcome overrides the stored state: a refused replacement gives invalid while configured
  // and last_validated_at still describe the older entry.
  s.status = *outcome;
  switch (*outcome) {
    case KeyStatusKind::valid:
      break;
    case KeyStatusKind::invalid:
      s.last_error = "Check the key ID and secret, separated by a colon.";
      break;
    case KeyStatusKind::permission_denied:
      s.last_error = "The key cannot access Higgsfield video estimates.";
      break;
    case KeyStatusKind::quota_limited:
      s.last_error = "Check the Higgsfield API balance and usage limits.";
      break;
    default:
      s.last_error = "Higgsfield could not verify this key. Check your network and try again.";
      break;
  }
  return s;
}

}  // namespace caldermoss::provider_keys::higgsfield
