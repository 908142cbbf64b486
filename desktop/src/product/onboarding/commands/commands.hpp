#pragma once

// The page's commands on setup progress and the system check. The app keeps nothing between
// calls: each reads or changes what the agent service keeps.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "product/onboarding/preferences/preferences.hpp"
#include "product/onboarding/system_check/system_check.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::onboarding::commands {

inline constexpr std::string_view kDocsNotOpenedText =
    "Could not open documentation in your default browser.";

// Never fails: an agent service that cannot answer gives the unavailable record.
preferences::OnboardingPreferences get_onboarding_preferences(
    const sidecar::SidecarSupervisor& supervisor);

std::expected<preferences::OnboardingPreferences, std::string> save_onboarding_preferences(
    const sidecar::SidecarSupervisor& supervisor,
    std::optional<std::vector<std::string>> skipped_item_ids, std::optional<bool> degraded_mode,
    std::optional<preferences::WizardUpdate> wizard);

// Never fails: a check that could not be made is blocked, with the reason as its last error.
system_check::OnboardingSystemCheck get_onboarding_system_check(
    const sidecar::SidecarSupervisor& supervisor);

std::expected<json::Value, std::string> open_system_dependency_docs(platform::Opener& opener,
                                                                    std::string id,
                                                                    std::string docs_url);

}  // namespace caldermoss::onboarding::commands
