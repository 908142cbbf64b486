/*
 * Saves, tests and removes the Gemini key and reports its status for a given model. The vault
 * holds the key and its last check, while two records in memory, a validated pair and a blocked
 * credential, hold this run's findings by revision and model; the mutex guards both. Saving checks
 * the key before writing it, and testing compares revisions after the check before recording
 * anything. Status puts a matching block first, then a matching validation, and otherwise calls
 * the key available.
 */
#include "providers/keys/service/gemini.hpp"

#include <algorithm>

#include "providers/keys/service/vault_requests.hpp"
#include "redaction/redaction.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys::gemini {
namespace {

// For a key that was never written; test() words its refusal for the saved key instead.
constexpr std::string_view kRejectedOnSave = "Google rejected the Gemini API key.";
constexpr std::string_view kUnexpectedCheck = "Google returned an unexpected key check.";

}  // namespace

GeminiKeyStatus missing_status() {
  GeminiKeyStatus s;
  s.repair_action = "Add a Gemini API key before automatic PDF and media processing.";
  return s;
}

// Leaves configured and the label untouched, because save() uses it for an entered key that was
// turned down, whatever the vault holds.
GeminiKeyStatus invalid_status(std::string_view message) {
  GeminiKeyStatus s;
  s.status = GeminiStatusKind::invalid;
  s.last_error = redaction::redact_secret_text(message);
  s.repair_action = std::string(kConsoleRepairText);
  return s;
}

GeminiKeyStatus validation_error_status(std::string_view message) {
  GeminiKeyStatus s;
  s.status = GeminiStatusKind::validation_unavailable;
  s.last_error = redaction::redact_secret_text(message);
  s.repair_action = "Check network access and retry Gemini key validation.";
  return s;
}

GeminiKeyStatus vault_error_status(VaultError kind) {
  GeminiKeyStatus s;
  s.status = GeminiStatusKind::vault_unavailable;
  s.last_error = vault_text(kind);
  s.repair_action = std::string(kVaultRepairText);
  s.vault_error = kind;
  return s;
}

// A check of form only, made before any request: 19 characters are refused, 20 to 512 pass if each
// is an ASCII letter, a digit, '_', '.' or '-'.
bool looks_like_gemini_key(std::string_view text) {
  return text.size() >= 20 && text.size() <= 512 && std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
         });
}

std::shared_ptr<GeminiKeyService> GeminiKeyService::with_vault(
    SecretVault vault, const endpoints::Endpoints& endpoints) {
  using namespace std::chrono_literals;
  auto validator = std::make_shared<validation::GeminiModelsValidator>(
      validation::Target{endpoints.gemini + "/v1beta/models", 15s, endpoints.http});
  return std::make_shared<GeminiKeyService>(std::move(vault), std::move(validator));
}

std::expected<std::optional<StoredSecret>, VaultError> GeminiKeyService::read() const {
  return vault_requests::get(vault_, kScope);
}

// Unlike read(), a missing key is an error here, so a success always carries a key. No check state
// is consulted; generation_credential_rejected() answers that for the revision handed out.
std::expected<RevisionedGenerationCredential, VaultError>
GeminiKeyService::read_revisioned_generation_credential() const {
  auto stored = read();
  if (!stored)
    return std::unexpected(stored.error());
  if (!*stored)
    return std::unexpected(VaultError::secret_missing);
  return RevisionedGenerationCredential{(*stored)->metadata.revision, std::move((*stored)->value)};
}

std::expected<std::optional<SecretMetadata>, VaultError> GeminiKeyService::metadata() const {
  return vault_requests::metadata(vault_, kScope);
}

GeminiKeyStatus GeminiKeyService::status(std::string_view model) const {
  auto m = metadata();
  if (!m)
    return vault_error_status(m.error());
  if (!*m)
    return missing_status();
  return status_for_metadata(**m, model);
}

GeminiKeyStatus GeminiKeyService::status_for_metadata(const SecretMetadata& m,
                                                      std::string_view model) const {
  GeminiKeyStatus s;
  s.configured = true;
  s.credential_label = std::string(kCredentialLabel);
  // blocked() takes and releases the mutex itself, so this call must stay outside the guarded
  // block below. A blocked key returns early, without the vault's last check time or model.
  if (auto b = blocked(wide_revision(m.revision), model)) {
    s.status = b->status;
    s.last_error = std::move(b->last_error);
    s.repair_action = std::move(b->repair_action);
    return s;
  }
  {
    std::lock_guard lock(mutex_);
    // Revision and model must both match. A key at revision 6 validated for one model is merely
    // available when asked about another, and after a restart it is available for each model until
    // tested, though the vault's check time is still shown below.
    const bool confirmed =
        validated_ && validated_->first == wide_revision(m.revision) && validated_->second == model;
    s.status = confirmed ? GeminiStatusKind::valid : GeminiStatusKind::available;
  }
  s.last_validated_at = m.last_validated_at;
  s.validated_model = m.validated_model;
  return s;
}

// Returns a copy, so the caller can move the texts out of it without touching the shared record.
std::optional<BlockedCredential> GeminiKeyService::blocked(std::uint64_t revision,
                                                           std::string_view model) const {
  std::lock_guard lock(mutex_);
  if (blocked_ && blocked_->revision == revision && blocked_->model == model)
    return blocked_;
  return std::nullopt;
}

// Remembers a failure that belongs to the key itself. Codes other than these two return without
// changing anything, so a passing fault such as a network error doesn't block the key.
void GeminiKeyService::record_provider_failure(std::uint64_t revision, std::string_view model,
                                               std::string_view code, std::string_view message,
                                               std::string_view repair) {
  GeminiStatusKind kind;
  if (code == kKeyRejectedCode)
    kind = GeminiStatusKind::invalid;
  else if (code == kModelUnavailableCode)
    kind = GeminiStatusKind::model_unavailable;
  else
    return;
  BlockedCredential b{std::string(model), redaction::redact_secret_text(message),
                      redaction::redact_secret_text(repair), revision, kind};
  std::lock_guard lock(mutex_);
  // There is room for one block: a failure for another model or revision replaces the earlier one.
  blocked_ = std::move(b);
}

// The model is left out on purpose of the comparison: a rejected key is rejected for every model,
// while an unavailable model doesn't count as a rejection.
bool GeminiKeyService::generation_credential_rejected(std::uint64_t revision) const {
  std::lock_guard lock(mutex_);
  return blocked_ && blocked_->revision == revision &&
         blocked_->status == GeminiStatusKind::invalid;
}

GeminiKeyStatus GeminiKeyService::mark_validated(std::uint64_t revision, std::string_view model) {
  auto at = utc_now_rfc3339();
  if (!at)
    return vault_error_status(VaultError::storage_io);
  // The vault is written before memory, so a conflict or storage error leaves both records as they
  // were. Revisions are unsigned in this class and signed in the vault, hence the conversion.
  auto marked = vault_requests::mark_validated(vault_, kScope, vault_revision(revision),
                                               std::move(*at), std::string(model));
  if (!marked)
    return write_error_status(marked.error(), model);
  {
    std::lock_guard lock(mutex_);
    validated_.emplace(revision, std::string(model));
    // Drops the block whichever model it was for, since the key has just been accepted.
    blocked_.reset();
  }
  return status(model);
}

GeminiKeyStatus GeminiKeyService::write_error_status(VaultError kind,
                                                     std::string_view model) const {
  if (kind != VaultError::revision_conflict)
    return vault_error_status(kind);
  // The status is that of the key stored now; only the two texts tell of the conflict. If the key
  // was deleted meanwhile, the missing status carries them.
  GeminiKeyStatus s = status(model);
  s.last_error = vault_text(VaultError::revision_conflict);
  s.repair_action = "Retry the key action for the currently saved credential.";
  return s;
}

GeminiKeyStatus GeminiKeyService::test(std::string_view model) {
  auto stored = read();
  if (!stored)
    return vault_error_status(stored.error());
  if (!*stored)
    return missing_status();
  // Must be read before the reset below, which destroys the metadata along with the key.
  const std::uint64_t tried = wide_revision((*stored)->metadata.revision);
  auto outcome = validator_->validate((*stored)->value, model);
  stored->reset();  // the key text is wiped here

  auto now = metadata();
  if (!now)
    return vault_error_status(now.error());
  // A key replaced or deleted meanwhile: the outcome belongs to a key that is gone.
  if (!*now || wide_revision((*now)->revision) != tried)
    return status(model);
  // Two layers of failure: an error here means the check gave no outcome, while the switch below
  // sorts the outcomes it did give.
  if (!outcome)
    return validation_error_status(outcome.error());
  using validation::GeminiOutcome;
  switch (outcome->outcome) {
    case GeminiOutcome::valid:
      return mark_validated(tried, model);
    // The refusal is recorded first so that status() finds the block for this revision and model
    // and shows it.
    case GeminiOutcome::rejected:
      record_provider_failure(tried, model, kKeyRejectedCode,
                              "Google rejected the saved Gemini API key.", kConsoleRepairText);
      return status(model);
    case GeminiOutcome::model_unavailable:
      record_provider_failure(
          tried, model, kModelUnavailableCode,
          "Gemini 3.8 Flash (" + std::string(model) + ") is unavailable for this API key.",
          "Enable Gemini 3.8 Flash for the key, then validate it again.");
      return status(model);
    // This outcome and the unavailable one are reported once and not recorded, so a later status()
    // shows the earlier state.
    case GeminiOutcome::unexpected:
      return validation_error_status(kUnexpectedCheck);
    case GeminiOutcome::unavailable:
      break;
  }
  return validation_error_status(outcome->message);
}

// Both arms use the revision returned by the write, not scope_revision, which serves only as the
// condition for writing. A validation or block left from the old key can't match the new revision.
GeminiKeyStatus GeminiKeyService::write_checked(secret::SecretString key,
                                                std::int64_t scope_revision, std::string_view model,
                                                bool model_available) {
  auto saved = vault_requests::save_at_revision(vault_, kScope, std::move(key), scope_revision);
  if (!saved)
    return write_error_status(saved.error(), model);
  if (model_available)
    return mark_validated(wide_revision(saved->revision), model);
  // The save succeeded, yet the key is blocked for this model, so the reply shows it as configured
  // with the model unavailable.
  record_provider_failure(wide_revision(saved->revision), model, kModelUnavailableCode,
                          "The Gemini API key was saved, but Gemini 3.8 Flash (" +
                              std::string(model) + ") analysis is unavailable for this key.",
                          "Enable Gemini 3.8 Flash for the key to use automatic analysis, then "
                          "validate it again.");
  return status(model);
}

GeminiKeyStatus GeminiKeyService::save(secret::SecretString entered, std::string_view model) {
  secret::SecretString key = secret::SecretString::copy_of(text::trim(entered.reveal()));
  entered.clear();
  if (!looks_like_gemini_key(key.reveal()))
    return invalid_status("Enter a valid Gemini API key before saving.");
  // Read before the checks, so that a key stored by someone else while they run makes the write
  // below fail instead of being overwritten.
  auto scope_state = vault_requests::list(vault_, kScope);
  if (!scope_state)
    return vault_error_status(scope_state.error());

  using validation::GeminiOutcome;
  auto for_model = validator_->validate(key, model);
  if (!for_model)
    return validation_error_status(for_model.error());
  switch (for_model->outcome) {
    case GeminiOutcome::valid:
      return write_checked(std::move(key), scope_state->revision, model, true);
    case GeminiOutcome::rejected:
      return invalid_status(kRejectedOnSave);
    case GeminiOutcome::unexpected:
      return validation_error_status(kUnexpectedCheck);
    case GeminiOutcome::unavailable:
      return validation_error_status(for_model->message);
    // The one outcome that leads to a second check, because it leaves open whether the key itself
    // is good.
    case GeminiOutcome::model_unavailable:
      break;
  }
  // The model is out of reach; a key Google accepts is still kept for later.
  auto credential = validator_->validate_credential(key);
  if (!credential)
    return validation_error_status(credential.error());
  switch (credential->outcome) {
    case GeminiOutcome::valid:
      // The false flag makes write_checked record a block for the model instead of a validation.
      return write_checked(std::move(key), scope_state->revision, model, false);
    case GeminiOutcome::rejected:
      return invalid_status(kRejectedOnSave);
    case GeminiOutcome::unexpected:
      return validation_error_status(kUnexpectedCheck);
    case GeminiOutcome::unavailable:
    // The second check names no model, so this outcome isn't treated as an acceptance and the key
    // is not saved.
    case GeminiOutcome::model_unavailable:
      break;
  }
  return validation_error_status(credential->message);
}

// Memory is emptied only after the vault has removed the key; if removal fails, the key is still
// described by its records.
GeminiKeyStatus GeminiKeyService::remove() {
  auto removed = vault_requests::remove(vault_, kScope);
  if (!removed)
    return vault_error_status(removed.error());
  {
    std::lock_guard lock(mutex_);
    blocked_.reset();
    validated_.reset();
  }
  return missing_status();
}

}  // namespace caldermoss::provider_keys::gemini
