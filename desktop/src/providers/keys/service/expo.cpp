/*
 * Adapts the shared checked-key logic to Expo tokens: it supplies the texts, turns the account
 * validator's outcomes into check results and hands confirmed tokens to previews and test-app
 * builds. The username from a successful check travels as the result's model, is recorded in the
 * vault and comes back as the account label. Both reads go through read_confirmed, so a stored
 * token that this run hasn't confirmed is refused.
 */
#include "providers/keys/service/expo.hpp"

#include "redaction/redaction.hpp"

namespace caldermoss::provider_keys {
namespace {

// The views point at string literals, which last as long as the program, so CheckedKeys can copy
// this struct freely.
constexpr CheckedKeyTexts kTexts{
    .provider = Provider::expo,
    .missing_repair =
        "Add an Expo personal access token to build test apps and test on your phone.",
    .available_repair = "Use Test saved key to check the Expo account.",
    .kept_prefix = "The replacement was not saved; the existing Expo token is still stored.",
    .first_unavailable_repair =
        "Check network access, then paste the token and select Save & test again.",
    .changed_error = "The saved Expo token changed during the account check.",
    .changed_repair = "Test the currently saved Expo token again.",
    .form_error = "Enter an Expo access token using visible characters without spaces.",
    .form_repair = "Create a personal access token in your Expo account settings.",
    .account_label = true,
};

}  // namespace

namespace expo {
OutcomeCopy outcome_copy(const validation::ExpoAccountValidation& outcome) {
  using validation::ExpoOutcome;
  switch (outcome.outcome) {
    case ExpoOutcome::robot:
      return {"This is a robot token. Robot accounts can't sign in to Expo Go or open tunnels.",
              KeyStatusKind::permission_denied,
              "Create a personal access token for the account you use in Expo Go."};
    case ExpoOutcome::rejected:
      return {"Expo rejected this access token.", KeyStatusKind::invalid,
              "Create a new personal access token in your Expo account settings and save it."};
    // A valid outcome has no text of its own; listed here, it would get the same copy as an
    // unavailable one.
    case ExpoOutcome::valid:
    case ExpoOutcome::unavailable:
      break;
  }
  // Unlike the fixed texts above, this message comes from the validator, so it is redacted before
  // it can reach a status.
  return {redaction::redact_secret_text(outcome.message), KeyStatusKind::validation_unavailable,
          "Check network access and test the Expo token again."};
}
// A missing token isn't an error: the result is then an empty environment, and the preview starts
// without EXPO_TOKEN. Only a vault failure or an unconfirmed token gives a refusal text.
std::expected<Environment, std::string> preview_environment(const ExpoKeys& keys) {
  auto token = keys.read_for_phone_preview();
  if (!token) {
    return std::unexpected(std::string(token.error().first == ExpoKeys::ReadFailure::vault
                                           ? kExpoVaultReadText
                                           : kExpoNeedsAttentionText));
  }
  Environment environment;
  if (*token)
    environment.emplace_back("EXPO_TOKEN", std::move((*token)->secret));
  return environment;
}
}  // namespace expo

ExpoKeys::ExpoKeys(SecretVault vault, std::shared_ptr<validation::ExpoAccountValidator> validator)
    : validator_(std::move(validator)), keys_(std::move(vault), kTexts) {}

// The lambda holds its own shared_ptr, so the validator stays alive as long as the check does,
// whatever happens to this object.
KeyCheck ExpoKeys::check() const {
  return [validator = validator_](const secret::SecretString& token) {
    auto outcome = validator->validate_expo_token(token);
    if (outcome.outcome == validation::ExpoOutcome::valid) {
      return CheckResult{
          .accepted = true, .model = std::move(outcome.username), .copy = {}, .memory = {}};
    }
    // An unreachable service says nothing about the token, so the recorded check time survives. A
    // robot or rejected token has it cleared, and the failure then blocks both reads for that
    // revision.
    const FailureMemory memory = outcome.outcome == validation::ExpoOutcome::unavailable
                                     ? FailureMemory::report
                                     : FailureMemory::clear_and_remember;
    return CheckResult{.accepted = false,
                       .model = std::nullopt,
                       .copy = expo::outcome_copy(outcome),
                       .memory = memory};
  };
}

std::expected<std::optional<RevisionedProviderCredential>,
              std::pair<ExpoKeys::ReadFailure, VaultError>>
ExpoKeys::read_for_phone_preview() const {
  auto confirmed = keys_.read_confirmed();
  if (!confirmed)
    return std::unexpected(confirmed.error());
  if (!*confirmed)
    return std::nullopt;
  return RevisionedProviderCredential{std::move((*confirmed)->token),
                                      wide_revision((*confirmed)->revision), Provider::expo};
}

}  // namespace caldermoss::provider_keys

namespace caldermoss::provider_keys {

std::expected<std::optional<ExpoKeys::TestAppAccount>, std::pair<ExpoKeys::ReadFailure, VaultError>>
ExpoKeys::read_for_test_app() const {
  auto confirmed = keys_.read_confirmed();
  if (!confirmed)
    return std::unexpected(confirmed.error());
  if (!*confirmed)
    return std::nullopt;
  // Stricter than the preview read: a token confirmed at revision 3 without a username passes
  // there but is unconfirmed here, since the build needs the account name.
  if (!(*confirmed)->account_label || (*confirmed)->account_label->empty())
    return std::unexpected(std::pair{ReadFailure::unconfirmed, VaultError::secret_missing});
  std::string account = std::move(*(*confirmed)->account_label);
  return TestAppAccount{
      RevisionedProviderCredential{std::move((*confirmed)->token),
                                   wide_revision((*confirmed)->revision), Provider::expo},
      std::move(account)};
}

}  // namespace caldermoss::provider_keys
