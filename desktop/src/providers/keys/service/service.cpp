/*
 * Routes each key operation to the code that owns the provider: OpenAI is handled here, Together
 * and Expo by their member objects, Higgsfield by functions over the vault. An OpenAI key is saved
 * after a form check alone; a separate test asks the validator and marks the revision it read.
 * Status operations turn vault errors into vault_unavailable statuses, while the reads that hand
 * out a key return them as errors.
 */
#include "providers/keys/service/service.hpp"

#include "providers/keys/service/higgsfield.hpp"
#include "providers/keys/service/vault_requests.hpp"
#include "providers/keys/validation/higgsfield_estimate.hpp"
#include "redaction/redaction.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys {
namespace {

constexpr std::string_view kScope = "openai";
constexpr std::string_view kMissingRepair = "Add an OpenAI API key through Setup or Settings.";
constexpr std::string_view kAvailableRepair = "Use Test to verify the saved OpenAI key.";

// Walks the text by code point. A byte that does not decode is skipped on its own, which keeps the
// loop moving and does not count as white space; empty text gives false.
bool has_white_space(std::string_view s) {
  while (!s.empty()) {
    auto cp = text::decode_first(s);
    if (!cp) {
      s.remove_prefix(1);
      continue;
    }
    if (text::is_white_space(cp->code_point))
      return true;
    s.remove_prefix(cp->length);
  }
  return false;
}

// The 16 bytes include the three of the prefix, so "sk-" needs at least 13 more: with 12 the size
// is 15 and the key is refused.
bool openai_form(std::string_view key) {
  return key.starts_with(kOpenAiPrefix) && key.size() >= 16 && !has_white_space(key);
}

}  // namespace

// A recorded check time is copied, yet the status stays available; test_openai raises it to valid
// itself after a successful check.
ProviderKeyStatus status_from_metadata(const std::optional<SecretMetadata>& metadata) {
  ProviderKeyStatus s;
  s.provider = Provider::openai;
  if (!metadata) {
    s.repair_action = std::string(kMissingRepair);
    return s;
  }
  s.status = KeyStatusKind::available;
  s.configured = true;
  s.credential_label = "provider:openai:default";
  s.last_validated_at = metadata->last_validated_at;
  s.repair_action = std::string(kAvailableRepair);
  return s;
}

// Built on the no-key status, so it does not claim that a key is stored. delete_provider_api_key
// looks again and sets configured when an entry can still be read.
ProviderKeyStatus vault_status(VaultError kind) {
  ProviderKeyStatus s = status_from_metadata(std::nullopt);
  s.status = KeyStatusKind::vault_unavailable;
  s.last_error = vault_text(kind);
  s.repair_action = std::string(kVaultRepairText);
  s.vault_error = kind;
  return s;
}

// The initializers are positional and must keep the field order of Validators. Paths are appended
// as they stand, so a base address ending in a slash would produce a double slash. Higgsfield gets
// its bare base address and its own time limit.
ProviderKeyService::Validators ProviderKeyService::validators_for(const endpoints::Endpoints& e) {
  using namespace std::chrono_literals;
  return Validators{
      std::make_shared<validation::OpenAiModelsValidator>(
          validation::Target{e.openai + "/v1/models", 10s, e.http}),
      std::make_shared<validation::TogetherModelsValidator>(
          validation::Target{e.together + "/v1/models", 10s, e.http}),
      std::make_shared<validation::ExpoGraphqlValidator>(
          validation::Target{e.expo + "/graphql", 10s, e.http}),
      validation::Target{e.higgsfield, validation::kHiggsfieldTimeLimit, e.http},
  };
}

std::shared_ptr<ProviderKeyService> ProviderKeyService::with_vault(
    SecretVault vault, const endpoints::Endpoints& endpoints) {
  return std::make_shared<ProviderKeyService>(std::move(vault), validators_for(endpoints));
}

// together_ and expo_ read the member validators_, since the parameter has been moved from by
// then. That works because validators_ is declared before them in the class; members are
// initialized in declaration order, not in the order of this list.
ProviderKeyService::ProviderKeyService(SecretVault vault, Validators validators)
    : vault_(vault),
      validators_(std::move(validators)),
      together_(vault, validators_.together),
      expo_(vault, validators_.expo) {}

std::expected<ProviderKeyStatus, ProviderKeyError> ProviderKeyService::get_provider_key_status(
    std::string_view name) const {
  auto provider = parse_provider(name);
  if (!provider)
    return std::unexpected(provider.error());
  switch (*provider) {
    case Provider::openai:
      return current_status();
    case Provider::together:
      return together_.keys().status();
    case Provider::higgsfield:
      return higgsfield::status(vault_);
    case Provider::expo:
      return expo_.keys().status();
  }
  // Reached only by a provider value that has no case above.
  return current_status();
}

ProviderKeyStatus ProviderKeyService::current_status() const {
  auto m = vault_requests::metadata(vault_, kScope);
  if (!m)
    return vault_status(m.error());
  return status_from_metadata(*m);
}

std::expected<ProviderKeyStatus, ProviderKeyError> ProviderKeyService::save_provider_api_key(
    std::string_view name, secret::SecretString key) {
  auto provider = parse_provider(name);
  if (!provider)
    return std::unexpected(provider.error());
  switch (*provider) {
    case Provider::openai:
      return save_openai(std::move(key));
    case Provider::together:
      return together_.save(std::move(key));
    case Provider::higgsfield:
      // Passing a key selects check-then-save; test_provider_api_key passes nullopt to try the
      // stored key instead.
      return higgsfield::check(vault_, validators_.higgsfield, std::move(key));
    case Provider::expo:
      return expo_.save(std::move(key));
  }
  return std::unexpected(key_error(KeyErrorKind::unsupported, kUnsupportedProviderText));
}

ProviderKeyStatus ProviderKeyService::save_openai(secret::SecretString entered) {
  // Trimming comes before the form check, so spaces around a pasted key are tolerated while spaces
  // inside it are refused. The untrimmed text is cleared at once.
  secret::SecretString key = secret::SecretString::copy_of(text::trim(entered.reveal()));
  entered.clear();
  if (!openai_form(key.reveal())) {
    // Nothing is written for a malformed key. The stored state is read to learn whether an older
    // key remains, and a vault failure here takes precedence over the form error. Afterwards
    // invalid describes the entered text, while configured still describes the stored key.
    ProviderKeyStatus s = current_status();
    if (s.status == KeyStatusKind::vault_unavailable)
      return s;
    s.status = KeyStatusKind::invalid;
    s.last_error = "Enter an OpenAI API key beginning with " + std::string(kOpenAiPrefix) + ".";
    s.repair_action = s.configured ? "The replacement was not saved; the existing key is still "
                                     "stored. Enter a valid OpenAI key."
                                   : "Enter a valid OpenAI API key.";
    return s;
  }
  // OpenAI is not contacted here, so a key of the right form is stored and reported as available
  // until it is tested.
  auto saved = vault_requests::save(vault_, kScope, std::move(key));
  if (!saved)
    return vault_status(saved.error());
  return status_from_metadata(*saved);
}

std::expected<ProviderKeyStatus, ProviderKeyError> ProviderKeyService::test_provider_api_key(
    std::string_view name) {
  auto provider = parse_provider(name);
  if (!provider)
    return std::unexpected(provider.error());
  switch (*provider) {
    case Provider::openai:
      return test_openai();
    case Provider::together:
      return together_.test();
    case Provider::higgsfield:
      return higgsfield::check(vault_, validators_.higgsfield, std::nullopt);
    case Provider::expo:
      return expo_.test();
  }
  return std::unexpected(key_error(KeyErrorKind::unsupported, kUnsupportedProviderText));
}

// Reads the key with its revision, asks the validator, reads the metadata again and only then
// marks the check. The stored key can change during the request, so the later steps are tied to
// the revision that was tried.
std::expected<ProviderKeyStatus, ProviderKeyError> ProviderKeyService::test_openai() {
  auto stored = vault_requests::get(vault_, kScope);
  if (!stored)
    return vault_status(stored.error());
  if (!*stored)
    return status_from_metadata(std::nullopt);
  const std::int64_t tried = (*stored)->metadata.revision;
  auto outcome = validators_.openai->validate_openai_key((*stored)->value);
  stored->reset();  // the key text is wiped here

  auto now = vault_requests::metadata(vault_, kScope);
  if (!now)
    return vault_status(now.error());
  ProviderKeyStatus s = status_from_metadata(*now);
  // The outcome belongs to the tried revision alone. If 7 was tried and 8 is stored now, the
  // result for 7 is dropped and 8 is shown as available with the conflict text; if the entry is
  // gone, the missing status carries that text.
  if (!*now || (*now)->revision != tried) {
    s.last_error = vault_text(VaultError::revision_conflict);
    return s;
  }
  if (!outcome) {
    // A check that did not complete leaves the key as available.
    s.last_error = outcome.error().message;
    s.repair_action = "Check network access and retry key validation.";
    return s;
  }
  switch (outcome->outcome) {
    // A rejection is written only into the returned status, not into the vault, so the next status
    // read shows the key as available again.
    case validation::OpenAiOutcome::rejected:
      s.status = KeyStatusKind::invalid;
      s.last_error = redaction::redact_secret_text(outcome->message);
      s.repair_action = "Check the OpenAI API key and save a replacement if needed.";
      return s;
    // No verdict on the key: the status stays available and keeps its advice to use Test.
    case validation::OpenAiOutcome::unavailable:
      s.last_error = redaction::redact_secret_text(outcome->message);
      return s;
    case validation::OpenAiOutcome::valid:
      break;
  }
  auto at = utc_now_rfc3339();
  if (!at)
    return std::unexpected(
        key_error(KeyErrorKind::unreachable, "Could not record key validation time."));
  // Passing the tried revision covers a change between the metadata read above and this write. The
  // time is copied, not moved, because the returned status needs it below.
  auto marked = vault_requests::mark_validated(vault_, kScope, tried, *at, std::nullopt);
  if (!marked) {
    if (marked.error() != VaultError::revision_conflict)
      return vault_status(marked.error());
    // Rebuilt from the vault because s describes the revision that has just been replaced or
    // removed.
    ProviderKeyStatus current = current_status();
    current.last_error = vault_text(VaultError::revision_conflict);
    current.repair_action = "Use Test again for the currently saved key.";
    return current;
  }
  // s was built from metadata read before the mark, so the new status and time are set by hand,
  // and the advice to run a test is dropped.
  s.status = KeyStatusKind::valid;
  s.last_validated_at = std::move(*at);
  s.repair_action.reset();
  return s;
}

// On failure each branch ends in a vault_unavailable status and meets the shared check below; a
// successful Higgsfield delete returns early with a fresh status.
ProviderKeyStatus ProviderKeyService::delete_provider_api_key(Provider provider) {
  ProviderKeyStatus s;
  switch (provider) {
    case Provider::openai: {
      auto removed = vault_requests::remove(vault_, kScope);
      s = removed ? status_from_metadata(std::nullopt) : vault_status(removed.error());
      break;
    }
    case Provider::together:
      s = together_.keys().remove();
      break;
    case Provider::expo:
      s = expo_.keys().remove();
      break;
    case Provider::higgsfield: {
      auto removed = vault_requests::remove(vault_, word(Provider::higgsfield));
      if (removed)
        return higgsfield::status(vault_);
      s.provider = Provider::higgsfield;
      s.status = KeyStatusKind::vault_unavailable;
      s.vault_error = removed.error();
      break;
    }
  }
  // A delete that failed must not make a stored key look gone.
  if (s.status == KeyStatusKind::vault_unavailable) {
    // Needs both a successful read and an entry. If this read fails too, configured stays as the
    // failed status left it.
    if (auto left = vault_requests::metadata(vault_, word(provider)); left && *left)
      s.configured = true;
  }
  return s;
}

// The validation mark is not consulted, so a saved but untested OpenAI key is returned as well.
std::expected<StoredSecret, VaultError> ProviderKeyService::read_credential() const {
  auto stored = vault_requests::get(vault_, kScope);
  if (!stored)
    return std::unexpected(stored.error());
  if (!*stored)
    return std::unexpected(VaultError::secret_missing);
  return std::move(**stored);
}

std::expected<RevisionedProviderCredential, VaultError>
ProviderKeyService::read_revisioned_credential(Provider provider) const {
  // Expo goes through its own read, whose error is a pair: a vault failure passes on the
  // VaultError in its second part, and any other reason becomes secret_missing.
  if (provider == Provider::expo) {
    auto token = expo_.read_for_phone_preview();
    if (!token) {
      if (token.error().first == ExpoKeys::ReadFailure::vault)
        return std::unexpected(token.error().second);
      return std::unexpected(VaultError::secret_missing);
    }
    if (!*token)
      return std::unexpected(VaultError::secret_missing);
    return std::move(**token);
  }
  // The provider's word is also its vault scope. OpenAI and Together keys are handed out from here
  // whether or not they were checked.
  auto stored = vault_requests::get(vault_, word(provider));
  if (!stored)
    return std::unexpected(stored.error());
  if (!*stored)
    return std::unexpected(VaultError::secret_missing);
  // An unchecked Higgsfield credential is not handed out; its value is wiped with the entry.
  if (provider == Provider::higgsfield && !(*stored)->metadata.last_validated_at)
    return std::unexpected(VaultError::secret_missing);
  // Key and revision come from the same vault read, so the revision identifies exactly the key
  // being returned.
  return RevisionedProviderCredential{std::move((*stored)->value),
                                      wide_revision((*stored)->metadata.revision), provider};
}

std::expected<secret::SecretString, ProviderKeyError>
ProviderKeyService::get_provider_api_key_for_internal_use(std::string_view name) const {
  auto provider = parse_provider(name);
  if (!provider)
    return std::unexpected(provider.error());
  // The refusals come before any vault access, so those keys are not even read.
  switch (*provider) {
    case Provider::together:
    case Provider::higgsfield:
      return std::unexpected(
          key_error(KeyErrorKind::unsupported,
                    "Video keys are available only through revisioned native generation access."));
    case Provider::expo:
      return std::unexpected(key_error(KeyErrorKind::unsupported,
                                       "The Expo account is available only to phone previews."));
    case Provider::openai:
      break;
  }
  auto stored = read_credential();
  if (!stored) {
    // A missing key gets its own error kind and advice, apart from a vault that could not be read.
    if (stored.error() == VaultError::secret_missing) {
      return std::unexpected(
          key_error(KeyErrorKind::missing,
                    "Add an OpenAI API key through Setup or Settings before starting voice."));
    }
    return std::unexpected(key_error(KeyErrorKind::vault, vault_text(stored.error())));
  }
  // The caller gets its own copy; the entry read here is destroyed on return.
  return stored->value.clone();
}

}  // namespace caldermoss::provider_keys
