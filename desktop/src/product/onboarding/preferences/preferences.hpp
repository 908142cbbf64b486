#pragma once

// The setup progress the agent service keeps for the user, as read from its replies and handed to
// the page, and the change the page sends back. Nothing here is checked beyond its shape: the
// agent service decides what a value means.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/id/agent_provider_id.hpp"

namespace caldermoss::onboarding::preferences {

enum class PreferencesStatus : std::uint8_t { ready, unavailable };
inline constexpr auto kPreferencesStatusNames =
    named_enum::name_table<PreferencesStatus::unavailable>({"ready", "unavailable"});
constexpr const auto& enum_names(PreferencesStatus) {
  return kPreferencesStatusNames;
}

enum class CompletionSource : std::uint8_t { wizard, migrated };
inline constexpr auto kCompletionSourceNames =
    named_enum::name_table<CompletionSource::migrated>({"wizard", "migrated"});
constexpr const auto& enum_names(CompletionSource) {
  return kCompletionSourceNames;
}

enum class DeferralId : std::uint8_t { coding_agents, optional_capabilities };
inline constexpr auto kDeferralIdNames = named_enum::name_table<DeferralId::optional_capabilities>(
    {"coding_agents", "optional_capabilities"});
constexpr const auto& enum_names(DeferralId) {
  return kDeferralIdNames;
}

enum class MobilePlatformChoice : std::uint8_t { ios, android, both };
inline constexpr auto kMobilePlatformChoiceNames =
    named_enum::name_table<MobilePlatformChoice::both>({"ios", "android", "both"});
constexpr const auto& enum_names(MobilePlatformChoice) {
  return kMobilePlatformChoiceNames;
}

// The external coding agents the wizard can choose.
using ExternalProviderId = agent_provider_id::ExternalAgentProviderId;

struct WizardState {
  std::optional<std::uint32_t> completed_version;
  std::optional<std::string> completed_at;
  std::optional<CompletionSource> completion_source;
  std::vector<DeferralId> deferred_step_ids;
  // An empty choice and no choice are different answers.
  std::optional<std::vector<ExternalProviderId>> coding_agent_choice;
  std::optional<MobilePlatformChoice> mobile_platform_choice;

  bool operator==(const WizardState&) const = default;
};

struct OnboardingPreferences {
  PreferencesStatus status = PreferencesStatus::ready;
  std::optional<std::string> last_error;
  std::vector<std::string> skipped_item_ids;
  std::optional<std::string> degraded_mode_entered_at;
  std::optional<std::string> updated_at;
  WizardState wizard;

  bool operator==(const OnboardingPreferences&) const = default;
};

// A reply body; unknown members are skipped and not kept.
std::expected<OnboardingPreferences, json::ReadError> read_preferences(const json::Value& value);
json::Value to_json(const OnboardingPreferences& preferences);

// What the page sees while the agent service cannot answer.
inline constexpr std::string_view kUnavailableText =
    "Setup progress is unavailable right now. Restart Caldermoss, then try again.";
OnboardingPreferences unavailable_preferences();

// A change to the wizard, as the page sends it: only the four members below, null meaning absent.
struct WizardUpdate {
  std::optional<bool> complete;
  std::optional<std::vector<DeferralId>> deferred_step_ids;
  std::optional<std::vector<ExternalProviderId>> coding_agent_choice;
  std::optional<MobilePlatformChoice> mobile_platform_choice;

  bool operator==(const WizardUpdate&) const = default;
  // Refuses a member it does not know, naming it and the accepted ones.
  static std::expected<WizardUpdate, std::string> from_json_arg(const json::Value& value);
};
// Only the members that have a value.
json::Value to_json(const WizardUpdate& update);

// The body of a save: each member only when given.
struct SavePreferencesRequest {
  std::optional<std::vector<std::string>> skipped_item_ids;
  std::optional<bool> degraded_mode;
  std::optional<WizardUpdate> wizard;
};
json::Value to_json(const SavePreferencesRequest& request);

}  // namespace caldermoss::onboarding::preferences
