/*
 * Carries out the page's setup commands, mostly by calling the agent service and turning its JSON
 * replies into typed records. Reading and saving preferences share one path and one reply reader.
 * The two get commands turn a failure into an ordinary record, while saving and opening
 * documentation return an error text.
 */
#include "product/onboarding/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::onboarding::commands {
namespace {

namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;

constexpr std::string_view kPreferencesPath = "/onboarding/preferences";

// A failed call keeps its own error text. A reply that arrives but cannot be read gets the
// loopback client's general text, and the detail of the read error is dropped.
std::expected<preferences::OnboardingPreferences, std::string> preferences_from(
    std::expected<json::Value, std::string> reply) {
  CALDERMOSS_TRY(value, std::move(reply));
  auto read = preferences::read_preferences(value);
  if (!read)
    return std::unexpected(loopback::invalid_response_error());
  return std::move(*read);
}

}  // namespace

preferences::OnboardingPreferences get_onboarding_preferences(
    const sidecar::SidecarSupervisor& supervisor) {
  auto read = preferences_from(http::get_sidecar_json(supervisor, kPreferencesPath));
  // The page shows its own words for this; why it failed is not the user's concern.
  return read ? std::move(*read) : preferences::unavailable_preferences();
}

// Returns the preferences as read from the service's reply, not the values that were sent.
std::expected<preferences::OnboardingPreferences, std::string> save_onboarding_preferences(
    const sidecar::SidecarSupervisor& supervisor,
    std::optional<std::vector<std::string>> skipped_item_ids, std::optional<bool> degraded_mode,
    std::optional<preferences::WizardUpdate> wizard) {
  preferences::SavePreferencesRequest request;
  if (skipped_item_ids)
    request.skipped_item_ids = std::move(*skipped_item_ids);
  // Tests for presence, so an explicit false is sent while an absent value stays out of the body.
  if (degraded_mode)
    request.degraded_mode = *degraded_mode;
  request.wizard = std::move(wizard);
  return preferences_from(
      http::put_sidecar_json(supervisor, kPreferencesPath, preferences::to_json(request)));
}

system_check::OnboardingSystemCheck get_onboarding_system_check(
    const sidecar::SidecarSupervisor& supervisor) {
  auto reply =
      http::post_sidecar_json(supervisor, "/onboarding/system-check", json::Value::object());
  if (!reply)
    return system_check::blocked_system_check(std::move(reply.error()));
  // Unlike a failed call, whose own text is kept above, an unreadable reply is blocked with the
  // general text.
  auto read = system_check::read_system_check(*reply);
  if (!read)
    return system_check::blocked_system_check(loopback::invalid_response_error());
  return std::move(*read);
}

std::expected<json::Value, std::string> open_system_dependency_docs(platform::Opener& opener,
                                                                    std::string id,
                                                                    std::string docs_url) {
  // Must come before the opener, so that a refused address is never opened.
  CALDERMOSS_CHECK(system_check::validate_system_dependency_docs_url(id, docs_url));
  if (!opener.open_url(docs_url))
    return std::unexpected(std::string(kDocsNotOpenedText));
  // JSON null stands for success with nothing to report.
  return json::Value(nullptr);
}

}  // namespace caldermoss::onboarding::commands
