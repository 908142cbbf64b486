#pragma once

// What the Together key and the Expo token have in common: a key that is checked against its
// provider before it is saved, whose successful check is recorded in the vault for the revision
// that was tried, and whose last failed check this run remembers in memory. Every check is bound
// to a revision, so a save or delete that lands meanwhile always wins over an older check.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "providers/keys/records/records.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_vault/types.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::provider_keys {

using secret_vault::SecretMetadata;
using secret_vault_handle::SecretVault;

// The user texts that tell one provider's key from another's.
struct CheckedKeyTexts {
  Provider provider = Provider::together;
  std::string_view missing_repair;
  std::string_view available_repair;
  std::string_view kept_prefix;  // before the repair of a refused replacement, when a key is stored
  std::string_view first_unavailable_repair;  // empty: the outcome's own repair
  std::string_view changed_error;
  std::string_view changed_repair;
  std::string_view form_error;
  std::string_view form_repair;
  bool account_label = false;  // the validated model is shown as the account
};

// What a failed check shows, and how it is kept.
struct OutcomeCopy {
  std::string message;
  KeyStatusKind kind = KeyStatusKind::validation_unavailable;
  std::string repair;
};
enum class FailureMemory : std::uint8_t {
  report,             // shown once, nothing recorded
  remember,           // remembered for this run; the vault's check time stays
  clear_and_remember  // the vault's check time is cleared, then remembered
};
struct CheckResult {
  bool accepted = false;
  std::optional<std::string> model;  // recorded with a successful check
  OutcomeCopy copy;                  // when not accepted
  FailureMemory memory = FailureMemory::report;
};
using KeyCheck = std::function<CheckResult(const secret::SecretString&)>;

struct FailedCheck {
  std::int64_t revision = 0;
  OutcomeCopy copy;
};

class CheckedKeys {
 public:
  CheckedKeys(SecretVault vault, CheckedKeyTexts texts) : vault_(std::move(vault)), texts_(texts) {}

  std::string_view scope() const { return word(texts_.provider); }
  std::expected<std::optional<SecretMetadata>, VaultError> metadata() const;
  ProviderKeyStatus status() const;
  ProviderKeyStatus status_for(const std::optional<SecretMetadata>& metadata) const;
  ProviderKeyStatus vault_status(VaultError kind) const;
  ProviderKeyStatus unsaved(const OutcomeCopy& copy) const;
  ProviderKeyStatus write_error(VaultError kind) const;
  ProviderKeyStatus mark_validated(std::int64_t revision, std::optional<std::string> model);

  // The save arm: form, scope revision, check, conditional write, recorded check.
  ProviderKeyStatus save(secret::SecretString entered, const KeyCheck& check);
  // The test arm: the stored key checked and the outcome recorded for its revision.
  ProviderKeyStatus test(const KeyCheck& check);
  // The delete arm: the entry removed and this run's record emptied.
  ProviderKeyStatus remove();

  // The stored key when this run's last successful check was of this very revision and it has
  // not failed since; `unconfirmed` otherwise. A check recorded by an earlier run does not count:
  // the account may have changed while the application was closed.
  enum class ReadFailure : std::uint8_t { vault, unconfirmed };
  struct Confirmed {
    secret::SecretString token;
    std::int64_t revision = 0;
    std::optional<std::string> account_label;
  };
  std::expected<std::optional<Confirmed>, std::pair<ReadFailure, VaultError>> read_confirmed()
      const;

  std::optional<FailedCheck> failed_check() const;
  void remember(FailedCheck failed);
  void forget();

 private:
  SecretVault vault_;
  CheckedKeyTexts texts_;
  mutable std::mutex mutex_;
  std::optional<FailedCheck> failed_;
  std::optional<std::int64_t> confirmed_;  // the revision of this run's last successful check
};

// 1 to 4096 bytes, each a visible ASCII character.
bool visible_ascii_form(std::string_view key);

}  // namespace caldermoss::provider_keys
