#pragma once

// Maintenance start-up: runs before any window exists, decides whether this launch may start the
// application, and takes the shared library lock for the life of the process.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "maintenance/files/mark.hpp"
#include "maintenance/lease/lease.hpp"

namespace caldermoss::platform {
struct Context;
}

namespace caldermoss::maintenance {

inline constexpr std::string_view kSetupMarkerName = kSetupAfterMaintenanceMarker;
inline constexpr std::string_view kMaintenancePendingName = kMaintenancePendingMarker;
inline constexpr std::string_view kEraseHistoryPendingName = kEraseHistoryPendingMarker;
inline constexpr std::string_view kSetupWelcomePage = "index.html#/setup/welcome";
inline constexpr std::string_view kSaveForUninstallFlag = "--caldermoss-save-for-uninstall";

// Injected into every page when setup follows a maintenance reset; only the welcome page acts on
// it, so the front end resets its preferences there and nowhere else.
inline constexpr std::string_view kResetPreferencesScript =
    ";if (window.location.hash === '#/setup/welcome') "
    "window.__CALDERMOSS_RESET_PREFERENCES__ = true;";

struct StartupOutcome {
  LibraryLock lock;
  bool setup_after_maintenance = false;
};

// The ordinary start in `data_dir`: shared library lock, refusal while an interrupted cleanup is
// pending, and whether the setup-after-maintenance marker exists. A failure carries the message
// for the user; the lock is released then.
std::expected<StartupOutcome, std::string> ordinary_start(const std::filesystem::path& data_dir);

// The whole start-up over the generated context, before any window exists. On success the caller
// keeps the lock until the process ends; when setup follows maintenance, window `main` is now
// configured to open on the welcome page. A failure is the message to show before ending the
// launch with status 1.
std::expected<StartupOutcome, std::string> startup(platform::Context& context);

// True when argument 1 (after the program path) is exactly the save-for-uninstall flag.
bool save_for_uninstall_launch(std::span<const std::string> args);

}  // namespace caldermoss::maintenance
