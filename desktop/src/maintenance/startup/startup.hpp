#pragma once

// The launch-time dispatcher: runs once in every launch, before any window or the agent service
// exists. It either carries out a maintenance action here and ends the launch, or guards an
// ordinary start and hands back the shared library lock, which the application keeps until the
// process ends.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/files/mark.hpp"
#include "maintenance/handoff/handoff.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/plan/plan.hpp"

namespace caldermoss::platform {
struct Context;
class Dialogs;
}  // namespace caldermoss::platform

namespace caldermoss::maintenance {

inline constexpr std::string_view kSetupMarkerName = kSetupAfterMaintenanceMarker;
inline constexpr std::string_view kMaintenancePendingName = kMaintenancePendingMarker;
inline constexpr std::string_view kEraseHistoryPendingName = kEraseHistoryPendingMarker;
inline constexpr std::string_view kSetupWelcomePage = "index.html#/setup/welcome";
inline constexpr std::string_view kSaveForUninstallFlag = "--caldermoss-save-for-uninstall";
inline constexpr std::string_view kResetFlag = "--reset-caldermoss";
inline constexpr std::string_view kResetAndEraseFlag = "--reset-caldermoss-and-erase";
inline constexpr std::string_view kUninstallFlag = "--uninstall-caldermoss";
inline constexpr std::string_view kVerifyCleanupFlag = "--verify-caldermoss-cleanup";
inline constexpr const char* kQualificationVariable = "CALDERMOSS_CHECK_INSTALLED_PROFILE";
inline constexpr std::string_view kQualificationFailurePrefix = "Installer cleanup check failed. ";
inline constexpr std::string_view kFailureTitle = "Caldermoss";

// Injected into every page when setup follows a maintenance reset; only the welcome page acts on
// it, so the front end resets its preferences there and nowhere else.
inline constexpr std::string_view kResetPreferencesScript =
    ";if (window.location.hash === '#/setup/welcome') "
    "window.__CALDERMOSS_RESET_PREFERENCES__ = true;";

struct StartupOutcome {
  LibraryLock lock;
  bool setup_after_maintenance = false;
};

// The launch ended inside the dispatcher, with this status (its message already shown).
struct Ended {
  int status = 1;
};

// What a launch brings to the dispatcher besides the generated context.
struct Launch {
  std::vector<std::string> args;  // argument 0 first
  bool qualification = false;     // CALDERMOSS_CHECK_INSTALLED_PROFILE is present
  // Whether the recovery key is held at launch. This platform has no such key: always false.
  bool recovery_key_held = false;
  platform::Dialogs* dialogs = nullptr;  // the launch dialogs when null

  static Launch process();
};

// The whole dispatch over the generated context. On success the caller keeps the lock until the
// process ends; when setup follows maintenance, window `main` is now configured to open on the
// welcome page. Otherwise the launch is over with the status given: a maintenance action was
// carried out or declined, or a failure was shown (a dialog titled "Caldermoss", or a line on
// standard error in qualification mode).
std::expected<StartupOutcome, Ended> startup(platform::Context& context, const Launch& launch);
std::expected<StartupOutcome, Ended> startup(platform::Context& context);

// The launches that end inside the dispatcher (a reset, an uninstall, the installer's check, the
// child that cleans after a quit): kept apart from a running copy by the library lease, never
// handed over to it, which would leave them undone. The one list, for the start and the
// dispatcher alike.
inline bool ends_in_startup(std::span<const std::string> args, bool qualification) {
  if (args.size() < 2)
    return false;
  const std::string_view first = args[1];
  return first == kResetFlag || first == kResetAndEraseFlag || first == kUninstallFlag ||
         first == kMaintenanceChildFlag || (first == kVerifyCleanupFlag && qualification);
}

// A start as root whose home is another user's (lease::home_of_another_user): the line that start
// ends with, or nothing.
std::optional<std::string> another_users_home(const std::filesystem::path& data_dir);

// True when argument 1 (after the program path) is exactly the save-for-uninstall flag.
inline bool save_for_uninstall_launch(std::span<const std::string> args) {
  return args.size() >= 2 && args[1] == kSaveForUninstallFlag;
}

}  // namespace caldermoss::maintenance
