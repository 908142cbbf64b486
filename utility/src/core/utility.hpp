#pragma once

// The utility's one entry: runs one maintenance action to its end on the calling thread and
// answers with one sentence and a success flag. It blocks for as long as the hand-off to a
// running `app` takes (minutes at worst), so it never runs on the window's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" {

// `message` is not terminated and lives as long as the program; the caller copies it.
struct UtilityOutcome {
  const char* message;
  std::uint64_t message_len;
  std::uint8_t success;
};

// `action`: 1 reset settings, 2 factory reset, 3 uninstall; 4 and 5 are the two verification
// checks, taken only in the test profile. `app_running`: whether a copy of `app` runs.
UtilityOutcome caldermoss_utility(std::int32_t action, bool app_running);

}  // extern "C"

namespace caldermoss::utility::core {

inline constexpr std::string_view kBundleIdentifier = "com.tallowbrink.caldermoss.forvale";
// Present (with any value, the empty one included): the test profile of a throw-away install
// root instead of the user's own installation.
inline constexpr const char* kTestProfileVariable = "CALDERMOSS_CHECK_INSTALLED_PROFILE";
inline constexpr std::string_view kVerifyUtilityFlag = "--verify-caldermoss-utility";
inline constexpr std::string_view kVerifyInstallationFlag = "--verify-caldermoss-installation";

inline constexpr std::int32_t kResetSettings = 1;
inline constexpr std::int32_t kFactoryReset = 2;
inline constexpr std::int32_t kUninstall = 3;
inline constexpr std::int32_t kVerifyUtility = 4;
inline constexpr std::int32_t kVerifyInstallation = 5;

inline constexpr std::string_view kQuit = "Quit the open copy of Caldermoss, then try again.";
inline constexpr std::string_view kSettingsReset =
    "Settings were reset. Your history and unfinished work are still here. Setup will open the "
    "next time you start Caldermoss.";
inline constexpr std::string_view kErased =
    "The local database and history were deleted. Setup will open the next time you start "
    "Caldermoss.";
inline constexpr std::string_view kTrashed =
    "Caldermoss was moved to the Trash and its local data was removed. Your project folders are "
    "unchanged.";
inline constexpr std::string_view kNoApp =
    "Caldermoss\u2019s local data was removed. Your project folders are unchanged. No copy of "
    "Caldermoss was found in Applications.";
inline constexpr std::string_view kChanged =
    "Local data was removed. The app changed during cleanup, so it was left in place.";
inline constexpr std::string_view kVerified = "Verified installation.";
// A start that waited on a quitting copy, still neither up nor gone.
inline constexpr std::string_view kStillStarting =
    "Caldermoss is still opening. Quit it once it has opened, then try again.";
// How long a start that waited on a quitting copy is given to come up or end.
inline constexpr std::chrono::seconds kStartSettles{30};
// Root with a home of another user: that user, twice.
inline constexpr std::string_view kAnotherUsersHome =
    "Caldermoss Utility won\u2019t run as root with a home folder of {}: it would take that "
    "user\u2019s files. Run Caldermoss Utility as {}.";
// Added to an uninstall's sentence when the data folder stays: the folder and what it still holds.
inline constexpr std::string_view kLeftInPlace =
    "{} These stayed in {}: {}. Remove them yourself if you no longer need them.";

// The action of a verification flag given as the program's first argument (an exact match only).
std::optional<std::int32_t> verification_action(std::string_view first_argument);

}  // namespace caldermoss::utility::core
