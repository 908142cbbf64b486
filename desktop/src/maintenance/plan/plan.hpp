#pragma once

// The cleanup engine: which places on disk belong to this installation, and the one ordered run
// that resets, erases or uninstalls them. A run proves every tree its own before it removes
// anything, and the pending markers it writes before the first removal make an interrupted run
// visible at the next launch; repeating the action finishes it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::maintenance {

enum class Action : std::uint8_t {
  reset,            // settings, connections, saved keys and project secrets; history stays
  reset_and_erase,  // the same, and the local database and all history
  uninstall,        // all local data and the application itself
};

inline constexpr auto kActionNames =
    named_enum::name_table<Action::uninstall>({"reset", "reset_and_erase", "uninstall"});
constexpr const auto& enum_names(Action) {
  return kActionNames;
}

// The actions that erase history (and the library database with it).
constexpr bool erases(Action action) {
  return action != Action::reset;
}

// "reset" or {"reset": null}; any other name is refused with the three accepted ones listed.
std::expected<Action, json::ReadError> read_action(const json::Value& value);
// Always the plain string.
json::Value write_action(Action action);

}  // namespace caldermoss::maintenance

namespace caldermoss::maintenance::plan {

inline constexpr std::string_view kInterruptedDeletion =
    "A previous deletion was interrupted. Choose Reset with Delete history selected or Uninstall "
    "to finish.";
inline constexpr std::string_view kUnfinishedUpdate =
    "An update has not finished installing. Open the complete installer to finish or repair it "
    "before clearing data.";
inline constexpr std::string_view kUnsettledTask =
    "Caldermoss kept the recovery information for an unfinished task or Preview. Open Caldermoss "
    "to confirm cleanup before trying again.";
inline constexpr std::string_view kUnsettledPreview =
    "Caldermoss kept the previous Preview and its recovery information. Open Docker, then choose "
    "Confirm clean-up in Preview and try again.";

// The number of per-user places outside the data directory that belong to the application.
inline constexpr std::size_t kLibraryPlaceCount = 8;
// The position in `Profile::library` of the web view's data, which a plain reset keeps.
inline constexpr std::size_t kWebViewPlace = 1;

// What a profile is worked out from: the process's environment variables and its executable.
struct Environment {
  std::function<std::optional<std::string>(std::string_view)> variable;
  std::filesystem::path executable;

  // The running process: its environment and /proc/self/exe (empty when that cannot be read).
  static Environment process();
};

// The installation a run checks (uninstall) besides the per-user data.
struct Installation {
  enum class Kind : std::uint8_t {
    derive,  // found from the profile's embedded runtime (what the application passes)
    none,    // there is no installation to check
    given,   // `path`, found by the caller
  };
  Kind kind = Kind::derive;
  std::filesystem::path path;

  static Installation derive() { return {}; }
  static Installation none() { return {Kind::none, {}}; }
  static Installation at(std::filesystem::path bundle) { return {Kind::given, std::move(bundle)}; }
};

// What an uninstall left in the data directory, by the names of its entries (sorted): only what
// it could not remove or does not know, never the managed Git LFS that every action keeps. Empty
// for the other actions.
struct Cleaned {
  std::vector<std::string> left;
};

struct Profile {
  // $XDG_DATA_HOME/<identifier>: everything the application keeps.
  std::filesystem::path data;
  // Where `project-imports-native` lives; the same directory on this platform.
  std::filesystem::path local_data;
  // The per-user places outside `data`, in a fixed order (see the README for the mapping).
  std::array<std::filesystem::path, kLibraryPlaceCount> library;
  // The installation's share/caldermoss/runtime-bundles/embedded.
  std::filesystem::path embedded_runtime;

  // The places of the installation named `bundle_identifier`. A malformed identifier is the
  // unexpected-entry text; a home, data directory or executable that cannot be told is the
  // cleanup text. A link in the XDG base directories (a linked ~/.cache, say) is resolved here,
  // once; the places below them are checked by the run like everything else.
  static std::expected<Profile, std::string> current(std::string_view bundle_identifier);
  static std::expected<Profile, std::string> current(std::string_view bundle_identifier,
                                                     const Environment& environment);

  // Carries out `action` as one run under the exclusive maintenance lease: what it left, or the
  // first fixed text that stopped it. Moving an uninstalled installation to the Trash is the
  // caller's.
  std::expected<Cleaned, std::string> clean_from(Action action,
                                                 const Installation& installation) const;

  // Whether browser and mobile tests, Docker previews and guarded import processes have all been
  // settled; the unsettled-preview or unsettled-task text otherwise.
  std::expected<void, std::string> verify_preview_shutdown() const;
};

// Whether `a` and `b` name the same path, component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

#ifdef CALDERMOSS_CLEANUP_STEPS
// Called after each durable step of a run's removals with the step's name; test builds use it to
// end the process at a chosen point.
void set_step_hook(void (*hook)(std::string_view step));
#endif

}  // namespace caldermoss::maintenance::plan

namespace caldermoss::maintenance::installation {

// The installation that runs the embedded runtime `embedded_runtime`: none when that is not an
// installation's share/caldermoss/runtime-bundles/embedded (a program outside any installation),
// the installation directory when it is a complete one, the unexpected-entry text otherwise.
std::expected<std::optional<std::filesystem::path>, std::string> plan(
    const std::filesystem::path& embedded_runtime);

}  // namespace caldermoss::maintenance::installation

namespace caldermoss::maintenance::managed_tools {

// The managed Git LFS survives every action: when `deletion` holds data/managed-tools and a
// `git-lfs` directory is in it, the directory is replaced in the list by its other entries.
std::expected<void, std::string> preserve_git_lfs(const std::filesystem::path& data,
                                                  std::vector<std::filesystem::path>& deletion);

}  // namespace caldermoss::maintenance::managed_tools
