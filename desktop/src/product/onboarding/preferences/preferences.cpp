/*
 * Reads and writes setup progress through field descriptions. Replies go through kPreferences and
 * kWizard, which skip unlisted members, so the agent service can add some without breaking the
 * read. Changes from the page go through kUpdate, which refuses them, and are then written into a
 * save body that holds only what was given.
 */
#include "product/onboarding/preferences/preferences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"

namespace caldermoss::onboarding::preferences {
namespace {

namespace record = json::record;
using record::Enum;
using record::List;
using record::optional;
using record::or_null;
using record::required;
using record::Text;

constexpr record::Options kReply{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

constexpr auto kWizard = record::fields<WizardState>(
    kReply,
    or_null<record::Int<std::uint32_t>>("completedVersion", &WizardState::completed_version),
    or_null<Text>("completedAt", &WizardState::completed_at),
    or_null<Enum<CompletionSource>>("completionSource", &WizardState::completion_source),
    required<List<Enum<DeferralId>>>("deferredStepIds", &WizardState::deferred_step_ids),
    or_null<List<Enum<ExternalProviderId>>>("codingAgentChoice", &WizardState::coding_agent_choice),
    // Left out rather than null: the page tells "not chosen yet" by its absence.
    optional<Enum<MobilePlatformChoice>>("mobilePlatformChoice",
                                         &WizardState::mobile_platform_choice));

using Preferences = OnboardingPreferences;
// A reply without `status`, `skippedItemIds` or `wizard` is refused; get_onboarding_preferences
// then shows the unavailable record.
constexpr auto kPreferences = record::fields<Preferences>(
    kReply, required<Enum<PreferencesStatus>>("status", &Preferences::status),
    or_null<Text>("lastError", &Preferences::last_error),
    required<record::Texts>("skippedItemIds", &Preferences::skipped_item_ids),
    or_null<Text>("degradedModeEnteredAt", &Preferences::degraded_mode_entered_at),
    or_null<Text>("updatedAt", &Preferences::updated_at),
    required<record::Of<kWizard>>("wizard", &Preferences::wizard));

// Its names also feed the check and the message in from_json_arg, so a field added here is
// accepted and listed there without further change.
constexpr auto kUpdate = record::fields<WizardUpdate>(
    record::Options{.array_form = false, .located = true},
    optional<record::Bool>("complete", &WizardUpdate::complete),
    optional<List<Enum<DeferralId>>>("deferredStepIds", &WizardUpdate::deferred_step_ids),
    optional<List<Enum<ExternalProviderId>>>("codingAgentChoice",
                                             &WizardUpdate::coding_agent_choice),
    optional<Enum<MobilePlatformChoice>>("mobilePlatformChoice",
                                         &WizardUpdate::mobile_platform_choice));

using Save = SavePreferencesRequest;
// A present but empty wizard update is written as an empty object; an absent one leaves `wizard`
// out.
constexpr auto kSave =
    record::fields<Save>(optional<record::Texts>("skippedItemIds", &Save::skipped_item_ids),
                         optional<record::Bool>("degradedMode", &Save::degraded_mode),
                         optional<record::Of<kUpdate>>("wizard", &Save::wizard));

}  // namespace

std::expected<OnboardingPreferences, json::ReadError> read_preferences(const json::Value& value) {
  return record::read(kPreferences, value);
}

json::Value to_json(const OnboardingPreferences& preferences) {
  return record::write(kPreferences, preferences);
}

OnboardingPreferences unavailable_preferences() {
  OnboardingPreferences out;
  // Must be set, since a new record starts as ready. The other members keep their defaults, so the
  // page gets a record of the usual shape with an empty wizard.
  out.status = PreferencesStatus::unavailable;
  out.last_error = std::string(kUnavailableText);
  return out;
}

std::expected<WizardUpdate, std::string> WizardUpdate::from_json_arg(const json::Value& value) {
  // Null counts as a change that sets nothing, not as a wrong type.
  if (value.is_null())
    return WizardUpdate{};
  // Has to precede the loop: items() also walks arrays, with indexes as keys, and would report an
  // unknown field `0`.
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: expected struct OnboardingWizardUpdate"));
  // Runs before the typed read, so an unknown member is reported ahead of a wrong value in a known
  // one. For {"complete": true, "step": 1} the message names `step` and then lists the accepted
  // names, with the join text closing and opening the quotes between them.
  for (const auto& [key, member] : value.items()) {
    if (std::ranges::find(kUpdate.names, key) == kUpdate.names.end()) {
      return std::unexpected(fmt::format("unknown field `{}`, expected one of `{}`", key,
                                         fmt::join(kUpdate.names, "`, `")));
    }
  }
  auto read = record::read(kUpdate, value);
  // Keeps the path in front of the message, so the page can tell which member was wrong.
  if (!read)
    return std::unexpected(fmt::format("{}: {}", read.error().path, read.error().message));
  return std::move(*read);
}

json::Value to_json(const WizardUpdate& update) {
  return record::write(kUpdate, update);
}

json::Value to_json(const SavePreferencesRequest& request) {
  return record::write(kSave, request);
}

}  // namespace caldermoss::onboarding::preferences
