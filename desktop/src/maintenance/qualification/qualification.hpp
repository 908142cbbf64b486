#pragma once

// Installed-profile qualification: a test harness runs an installed copy inside a throw-away
// install root with CALDERMOSS_CHECK_INSTALLED_PROFILE set. The copy must run from that root and
// keep its data there.
//
// The root's layout, with the installation as the directory above `bin/`:
//   <root>/Applications/<installation>/bin/app
//   <root>/qualification-home/.local/share/<bundle identifier>   (the data directory)
// The root is named `caldermoss-macos-installer-` and six ASCII letters or digits; the harness
// makes `qualification-home` the home directory of the copy it runs.
//
// Nothing here needs the application's framework: the maintenance utility checks the same
// layout.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::maintenance::qualification {

inline constexpr const char* kEnvironmentVariable = "CALDERMOSS_CHECK_INSTALLED_PROFILE";
inline constexpr std::string_view kRootPrefix = "caldermoss-macos-installer-";
inline constexpr std::size_t kRootNameLength = 33;
inline constexpr std::string_view kApplicationsFolder = "Applications";
inline constexpr std::string_view kHomeFolder = "qualification-home";
// The quit command the harness writes on standard input, read once.
inline constexpr std::string_view kQuitCommand = "quit\n";
inline constexpr std::string_view kAcknowledgementPrefix = ".qualified-quit-";
inline constexpr std::string_view kAcknowledgementContent = "settled";

// Only the variable's presence counts.
bool enabled();

// Walks up from `executable` (bin, the installation, Applications, the root) and checks the
// root's name and that `data_dir` is the root's qualification home data directory for
// `bundle_identifier`. Returns the root's Applications folder.
std::expected<std::filesystem::path, std::string> checked_mac_installation(
    const std::filesystem::path& executable, std::string_view bundle_identifier,
    const std::filesystem::path& data_dir);

// `.qualified-quit-<pid>` in `data_dir`.
std::filesystem::path acknowledgement_path(const std::filesystem::path& data_dir);

// Leaves the acknowledgement of a completed shutdown in `data_dir` (none when the data
// directory could not be told). A shutdown that did not complete, or a run outside
// qualification, is the saving text; a file not written the cleanup text.
std::expected<void, std::string> acknowledge_in(
    const std::optional<std::filesystem::path>& data_dir, bool completed);

}  // namespace caldermoss::maintenance::qualification
