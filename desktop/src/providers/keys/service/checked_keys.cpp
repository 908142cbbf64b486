/*
 * Checks a provider's key, stores it in the vault and derives the status to show from the vault's
 * metadata plus what this run remembers. Saving and testing both note a revision first, run the
 * caller's check without holding the mutex and write afterwards, so a change made during the check
 * ends as a conflict. The mutex guards the remembered failure and the confirmed revision; it isn't
 * recursive, so helpers that lock it themselves must be called with it released.
 */
#include "providers/keys/service/checked_keys.hpp"

#include <algorithm>

#include "providers/keys/service/vault_requests.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys {

bool visible_ascii_form(std::string_view key) {
  // Accepts '!' to '~', so a space or line break inside the key fails. Bytes from 0x80 up fail
  // whether char is signed (below 0x21) or unsigned (above 0x7e).
  return !key.empty() && key.size() <= 4096 &&
         std::ranges::all_of(key, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::expected<std::optional<SecretMetadata>, VaultError> CheckedKeys::metadata() const {
  return vault_requests::metadata(vault_, scope());
}

ProviderKeyStatus CheckedKeys::status() const {
  auto m = metadata();
  if (!m)
    return vault_status(m.error());
  return status_for(*m);
}

// The order of the tests decides: with a failure remembered for revision 5 and metadata at
// revision 5, the failure is shown even if the vault still holds a check time.
ProviderKeyStatus CheckedKeys::status_for(const std::optional<SecretMetadata>& metadata) const {
  ProviderKeyStatus s;
  s.provider = texts_.provider;
  if (!metadata) {
    s.status = KeyStatusKind::missing;
    s.repair_action = std::string(texts_.missing_repair);
    return s;
  }
  s.configured = true;
  s.credential_label = "provider:" + std::string(scope()) + ":default";
  // A failure remembered for an older revision belongs to a key that has since been replaced.
  if (auto failed = failed_check(); failed && failed->revision == metadata->revision) {
    s.status = failed->copy.kind;
    s.last_error = failed->copy.message;
    s.repair_action = failed->copy.repair;
    return s;
  }
  if (!metadata->last_validated_at) {
    s.status = KeyStatusKind::available;
    s.repair_action = std::string(texts_.available_repair);
    return s;
  }
  s.status = KeyStatusKind::valid;
  s.last_validated_at = metadata->last_validated_at;
  if (texts_.account_label && metadata->validated_model && !metadata->validated_model->empty())
    s.account_label = metadata->validated_model;
  return s;
}

ProviderKeyStatus CheckedKeys::vault_status(VaultError kind) const {
  ProviderKeyStatus s;
  s.provider = texts_.provider;
  s.status = KeyStatusKind::vault_unavailable;
  s.last_error = vault_text(kind);
  s.repair_action = std::string(kVaultRepairText);
  s.vault_error = kind;
  return s;
}

// For a key refused before it was written. It starts from the stored key's status, so the label
// and configured still describe what the vault holds, and the refusal then replaces kind and
// error.
ProviderKeyStatus CheckedKeys::unsaved(const OutcomeCopy& copy) const {
  ProviderKeyStatus s = status();
  if (s.status == KeyStatusKind::vault_unavailable)
    return s;
  s.status = copy.kind;
  s.last_error = copy.message;
  if (s.configured) {
    s.repair_action = std::string(texts_.kept_prefix) + " " + copy.repair;
  } else if (copy.kind == KeyStatusKind::validation_unavailable &&
             !texts_.first_unavailable_repair.empty()) {
    s.repair_action = std::string(texts_.first_unavailable_repair);
  } else {
    s.repair_action = copy.repair;
  }
  return s;
}

ProviderKeyStatus CheckedKeys::write_error(VaultError kind) const {
  if (kind != VaultError::revision_conflict)
    return vault_status(kind);
  // Read again after the conflict, so the kind shown is that of the key stored now.
  ProviderKeyStatus s = status();
  s.last_error = std::string(texts_.changed_error);
  s.repair_action = std::string(texts_.changed_repair);
  return s;
}

ProviderKeyStatus CheckedKeys::mark_validated(std::int64_t revision,
                                              std::optional<std::string> model) {
  auto at = utc_now_rfc3339();
  if (!at)
    return vault_status(VaultError::storage_io);
  auto marked =
      vault_requests::mark_validated(vault_, scope(), revision, std::move(*at), std::move(model));
  if (!marked)
    return write_error(marked.error());
  // Memory changes once the vault has accepted the mark. forget() locks the mutex itself, so it
  // must return before the guard below is taken.
  forget();
  {
    std::lock_guard lock(mutex_);
    confirmed_ = revision;
  }
  return status();
}

ProviderKeyStatus CheckedKeys::save(secret::SecretString entered, const KeyCheck& check) {
  secret::SecretString key = secret::SecretString::copy_of(text::trim(entered.reveal()));
  entered.clear();
  if (!visible_ascii_form(key.reveal()))
    return unsaved(
        {std::string(texts_.form_error), KeyStatusKind::invalid, std::string(texts_.form_repair)});
  // Taken before the check and handed to save_at_revision after it; read any later, it would miss
  // a key stored during the check.
  auto scope_state = vault_requests::list(vault_, scope());
  if (!scope_state)
    return vault_status(scope_state.error());
  CheckResult result = check(key);
  if (!result.accepted)
    return unsaved(result.copy);
  auto saved =
      vault_requests::save_at_revision(vault_, scope(), std::move(key), scope_state->revision);
  if (!saved)
    return write_error(saved.error());
  // The key is stored by now, so an error from this step leaves it in the vault without a check
  // recorded by this save.
  return mark_validated(saved->revision, std::move(result.model));
}

ProviderKeyStatus CheckedKeys::test(const KeyCheck& check) {
  auto stored = vault_requests::get(vault_, scope());
  if (!stored)
    return vault_status(stored.error());
  if (!*stored)
    return status_for(std::nullopt);
  // Copied out because the reset below destroys the metadata that the comparison after the check
  // needs.
  const std::int64_t tried = (*stored)->metadata.revision;
  CheckResult result = check((*stored)->value);
  stored->reset();  // the key text is wiped here
  auto now = metadata();
  if (!now)
    return vault_status(now.error());
  if (!*now || (*now)->revision != tried)
    return write_error(VaultError::revision_conflict);
  if (result.accepted)
    return mark_validated(tried, std::move(result.model));
  switch (result.memory) {
    // Laid over the status for this one reply; nothing is recorded, so a later status() ignores
    // it.
    case FailureMemory::report: {
      ProviderKeyStatus s = status();
      if (s.status == KeyStatusKind::vault_unavailable)
        return s;
      s.status = result.copy.kind;
      s.last_error = result.copy.message;
      s.repair_action = result.copy.repair;
      return s;
    }
    // The vault goes first: if clearing fails, the failure isn't remembered and the write error is
    // returned.
    case FailureMemory::clear_and_remember:
      if (auto cleared = vault_requests::clear_validation(vault_, scope(), tried); !cleared)
        return write_error(cleared.error());
      [[fallthrough]];
    case FailureMemory::remember:
      remember({tried, std::move(result.copy)});
      return status();
  }
  return status();
}

ProviderKeyStatus CheckedKeys::remove() {
  auto removed = vault_requests::remove(vault_, scope());
  if (!removed)
    return vault_status(removed.error());
  forget();
  {
    std::lock_guard lock(mutex_);
    confirmed_.reset();
  }
  return status_for(std::nullopt);
}

std::expected<std::optional<CheckedKeys::Confirmed>,
              std::pair<CheckedKeys::ReadFailure, VaultError>>
CheckedKeys::read_confirmed() const {
  auto stored = vault_requests::get(vault_, scope());
  if (!stored)
    return std::unexpected(std::pair{ReadFailure::vault, stored.error()});
  if (!*stored)
    return std::nullopt;
  const auto failed = failed_check();
  const auto confirmed = [&] {
    std::lock_guard lock(mutex_);
    return confirmed_;
  }();
  const auto& meta = (*stored)->metadata;
  // An empty confirmed_ differs from every revision, so after a restart a token with a check time
  // in the vault stays unconfirmed until a check succeeds.
  if (!meta.last_validated_at || confirmed != meta.revision ||
      (failed && failed->revision == meta.revision))
    return std::unexpected(std::pair{ReadFailure::unconfirmed, VaultError::secret_missing});
  return Confirmed{std::move((*stored)->value), meta.revision, meta.validated_model};
}

std::optional<FailedCheck> CheckedKeys::failed_check() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void CheckedKeys::remember(FailedCheck failed) {
  std::lock_guard lock(mutex_);
  failed_ = std::move(failed);
}

void CheckedKeys::forget() {
  std::lock_guard lock(mutex_);
  failed_.reset();
}

}  // namespace caldermoss::provider_keys
