#pragma once

// Which installed copy of Caldermoss the utility deals with, and whether it is the genuine,
// untouched application. An installation here is the folder "Caldermoss.app" in one of the
// Applications folders, with the programs in its `bin/` and the resources in `share/caldermoss`.
//
// The signature is the installation's own signed manifest: `share/caldermoss` holds the
// manifest of its files with their digests and the signer that signed it. The checker program
// verifies a bundle against the signer of the utility's own installation, so no key is built
// into the check.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::utility::checks {

inline constexpr std::string_view kBundleName = "Caldermoss.app";
inline constexpr std::string_view kBundleIdentifier = "com.tallowbrink.caldermoss.forvale";
// The checker beside the utility in its own installation's `bin/`.
inline constexpr std::string_view kCheckerName = "caldermoss-codesign";
// Test builds only: the checker to run in place of the installed one.
inline constexpr const char* kCheckerOverrideVariable = "CALDERMOSS_TEST_CODESIGN";
// The descriptor on which the checker gets the bundle's `bin/app` as the utility opened it.
inline constexpr int kHandedExecutable = 3;
inline constexpr std::string_view kExecutableFdFlag = "--executable-fd=3";

inline constexpr std::string_view kTwoCopies =
    "There are two copies of Caldermoss in Applications. Move the extra copy to the Trash and try "
    "again.";
inline constexpr std::string_view kNotVerified =
    "Caldermoss Utility couldn\u2019t verify the app in Applications. Move it to the Trash "
    "yourself, then run the utility again.";

// One installed bundle as a scan found it.
struct AppLocation {
  std::filesystem::path path;  // the candidate folder joined with "Caldermoss.app"
  std::int64_t device = 0;
  std::uint64_t inode = 0;
};

// A bundle that passed the checks, with its `bin/app` held open from before the signature was
// checked: launching that descriptor runs the very file that was verified.
struct VerifiedApp {
  std::filesystem::path bundle;
  unique_fd::UniqueFd executable;
};

// Scans every candidate folder in order (a later second copy or a damaged later folder is still
// reported): nothing, one bundle, or a failure text.
std::expected<std::optional<AppLocation>, std::string> find_installed_app(
    std::span<const std::filesystem::path> candidates);

// The same device, inode and path (compared component by component).
bool same_app_location(const AppLocation& a, const AppLocation& b);

// The bundle's layout, then its signature through the checker, for the signer of the utility
// running as `own_executable`.
std::expected<VerifiedApp, std::string> verify_installed_app(
    const std::filesystem::path& bundle, const std::filesystem::path& own_executable);
// The same for the running utility.
std::expected<VerifiedApp, std::string> verify_installed_app(const std::filesystem::path& bundle);

// The signing team of a display answer: the first "TeamIdentifier=" line decides and must hold
// exactly ten ASCII upper-case letters or digits.
std::optional<std::string> team_identifier(std::string_view display);

// What the checker must find for a bundle of `team`.
std::string requirement(std::string_view team);

// The checker next to `own_executable` (or the test override in test builds).
std::filesystem::path checker_path(const std::filesystem::path& own_executable);

// Runs `checker` with `arguments` and then `path`, empty standard input, and `handed` (when
// open) as its descriptor kHandedExecutable. Its standard error (as UTF-8, invalid sequences
// replaced) when it ends with status 0; the not-verified text otherwise.
std::expected<std::string, std::string> run_codesign(const std::filesystem::path& checker,
                                                     std::span<const std::string_view> arguments,
                                                     const std::filesystem::path& path,
                                                     int handed = -1);

}  // namespace caldermoss::utility::checks
