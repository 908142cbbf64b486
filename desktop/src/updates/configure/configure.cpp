/*
 * Turns the outcome of the update configuration into the preferences' starting state, then passes
 * on what was stored earlier: the selection's version goes to the preferences and the last check
 * time goes to the manager. The preferences are registered last, because that moves them out of
 * the local variable.
 */
#include "updates/configure/configure.hpp"

#include "updates/manager/update_manager.hpp"
#include "updates/preferences/update_preferences.hpp"
#include "updates/worker/update_worker.hpp"

namespace caldermoss::updates {

void configure(platform::App& app, const StoredSelection& stored_selection) {
  const auto configuration = update_worker::configuration(app);
  auto directory = app.path().app_data_dir();
  std::optional<std::filesystem::path> data_directory;
  if (directory)
    data_directory = std::move(*directory);

  // A build without an update channel shows no failure; any other reason is shown.
  std::optional<error::UpdateError> failure;
  if (!configuration && configuration.error() != error::UpdateError::unavailable)
    failure = configuration.error();
  auto preferences = update_preferences::UpdatePreferences::open(
      data_directory, configuration.has_value(), failure);

  // An empty stored_selection tests false here; calling it would throw std::bad_function_call.
  if (configuration && stored_selection) {
    if (auto selection =
            stored_selection(configuration->directory, configuration->trust.production))
      (void)preferences->set_available_version(selection->version);
  }

  // Without a readable view or a registered manager, seeding is skipped and set-up goes on.
  if (auto view = preferences->view()) {
    if (auto manager = app.state<update_manager::AppUpdateManager>())
      (*manager)->initialize_policy_time(view->last_checked_at);
  }
  app.manage(std::move(preferences));
}

}  // namespace caldermoss::updates
