/*
 * Supplies what is particular to Together in the shared checked-key handling: the fixed texts, the
 * wording for each check outcome, and the callback that CheckedKeys receives for a save or a test.
 * The callback asks the validator, turns the outcome into wording and a status, and chooses how a
 * failure is to be remembered. An outcome without wording is an accepted key.
 */
#include "providers/keys/service/together.hpp"

#include "redaction/redaction.hpp"

namespace caldermoss::provider_keys {
namespace {

constexpr CheckedKeyTexts kTexts{
    .provider = Provider::together,
    .missing_repair = "Add a Together API key to use Together video generation.",
    .available_repair = "Use Test saved key to check the saved Together key.",
    .kept_prefix = "The replacement was not saved; the existing key is still stored.",
    .first_unavailable_repair = "",
    .changed_error = "The saved Together key changed during validation.",
    .changed_repair = "Test the currently saved Together key again.",
    .form_error = "Enter a Together API key using visible characters without spaces.",
    .form_repair = "Paste the API key from your Together project settings.",
    .account_label = false,
};

}  // namespace

namespace together {
// An empty result is the sign of acceptance that check() relies on, so a new failure outcome must
// return wording here or it would pass as accepted.
std::optional<OutcomeCopy> outcome_copy(const validation::TogetherKeyValidation& outcome) {
  using validation::TogetherOutcome;
  switch (outcome.outcome) {
    case TogetherOutcome::valid:
      return std::nullopt;
    case TogetherOutcome::invalid:
      return OutcomeCopy{"Together rejected the API key.", KeyStatusKind::invalid,
                         "Check the key in your Together project settings and save a "
                         "replacement if needed."};
    case TogetherOutcome::permission_denied:
      return OutcomeCopy{"Together denied access for this API key.",
                         KeyStatusKind::permission_denied,
                         "Check the key's project permissions in Together, then test the key "
                         "again."};
    case TogetherOutcome::quota_limited:
      return OutcomeCopy{"Together reported a rate or credit limit for this API key.",
                         KeyStatusKind::quota_limited,
                         "Check your Together credits and limits, then test the key again."};
    case TogetherOutcome::unavailable:
      break;
  }
  // Only this case shows the validator's own message, so it is redacted first; the other failures
  // use fixed texts.
  return OutcomeCopy{redaction::redact_secret_text(outcome.message),
                     KeyStatusKind::validation_unavailable,
                     "Check network access and test the Together key again."};
}
}  // namespace together

TogetherKeys::TogetherKeys(SecretVault vault,
                           std::shared_ptr<validation::TogetherKeyValidator> validator)
    : validator_(std::move(validator)), keys_(std::move(vault), kTexts) {}

KeyCheck TogetherKeys::check() const {
  // The validator is captured as a shared pointer, not through this, so the callback keeps it
  // alive for as long as the callback exists.
  return [validator = validator_](const secret::SecretString& key) {
    const auto outcome = validator->validate_together_key(key);
    auto copy = together::outcome_copy(outcome);
    if (!copy)
      return CheckResult{.accepted = true, .model = std::nullopt, .copy = {}, .memory = {}};
    // Valid has already returned. A quota limit gives remember, invalid and permission_denied give
    // clear_and_remember, and unavailable keeps report, since an unfinished check says nothing
    // about the key.
    FailureMemory memory = FailureMemory::report;
    if (outcome.outcome == validation::TogetherOutcome::quota_limited)
      memory = FailureMemory::remember;
    else if (outcome.outcome != validation::TogetherOutcome::unavailable)
      memory = FailureMemory::clear_and_remember;
    return CheckResult{
        .accepted = false, .model = std::nullopt, .copy = std::move(*copy), .memory = memory};
  };
}

}  // namespace caldermoss::provider_keys
