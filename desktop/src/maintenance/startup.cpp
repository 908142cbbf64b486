#include "maintenance/startup.hpp"

#include <algorithm>

#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "maintenance/files.hpp"
#include "maintenance/texts.hpp"

namespace caldermoss::maintenance {

std::expected<StartupOutcome, std::string> ordinary_start(const std::filesystem::path& data_dir) {
  auto lock = lock_shared(data_dir);
  if (!lock)
    return std::unexpected(lock.error());
  for (std::string_view marker : {kMaintenancePendingName, kEraseHistoryPendingName}) {
    auto present = files::regular(data_dir / marker);
    if (!present)
      return std::unexpected(present.error());
    if (*present)
      return std::unexpected(std::string(texts::kInterrupted));
  }
  auto setup = files::regular(data_dir / kSetupMarkerName);
  if (!setup)
    return std::unexpected(setup.error());
  return StartupOutcome{std::move(*lock), *setup};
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
  if (main == windows.end())
    return std::unexpected(std::string(texts::kCleanup));
  main->url = platform::WindowUrl{platform::WindowUrl::Kind::app, std::string(kSetupWelcomePage)};
  return outcome;
}

bool save_for_uninstall_launch(std::span<const std::string> args) {
  return args.size() >= 2 && args[1] == kSaveForUninstallFlag;
}

}  // namespace caldermoss::maintenance
