/*
 * Guards an ordinary start. The library lock comes first, then the two pending markers, then the
 * setup marker, so each later step runs with the lock held. startup wraps this with the lookup of
 * the data folder and, when setup follows, changes the URL of window `main` in the context it was
 * given.
 */
#include "maintenance/startup.hpp"

#include <algorithm>

#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "maintenance/files.hpp"
#include "maintenance/texts.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance {

std::expected<StartupOutcome, std::string> ordinary_start(const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(lock, lease::application(data_dir));
  for (std::string_view marker : {kMaintenancePendingName, kEraseHistoryPendingName}) {
    CALDERMOSS_TRY(present, files::regular(data_dir / marker));
    if (present)
      return std::unexpected(std::string(texts::kInterrupted));
  }
  CALDERMOSS_TRY(setup, files::regular(data_dir / kSetupMarkerName));
  // A missing setup marker gives false; a failed check has already ended the start, so it is not
  // taken for "no setup".
  return StartupOutcome{std::move(lock), setup.has_value()};
}

std::expected<StartupOutcome, std::string> startup(platform::Context& context) {
  auto data_dir = platform::PathResolver(context.config.identifier).app_data_dir();
  if (!data_dir)
    return std::unexpected(std::string(texts::kCleanup));
  auto outcome = ordinary_start(*data_dir);
  if (!outcome || !outcome->setup_after_maintenance)
    return outcome;
  auto& windows = context.config.windows;
  auto main = std::find_if(windows.begin(), windows.end(),
                           [](const platform::WindowConfig& w) { return w.label == "main"; });
  // The outcome, and the lock in it, is dropped here: without a window `main` the setup page has
  // nowhere to open.
  if (main == windows.end())
    return std::unexpected(std::string(texts::kCleanup));
  main->url = platform::WindowUrl{platform::WindowUrl::Kind::app, std::string(kSetupWelcomePage)};
  return outcome;
}

bool save_for_uninstall_launch(std::span<const std::string> args) {
  // The size is tested first, as a launch with the program path alone has no args[1].
  return args.size() >= 2 && args[1] == kSaveForUninstallFlag;
}

}  // namespace caldermoss::maintenance
