#pragma once

// Native simulator previews and mobile QA. The agent service runs the previews and keeps the
// screenshots; this side checks the shape of what it reports and hands it on unchanged. The
// mobile set-up report is read here too, for the onboarding system check that carries it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::mobile_qa {

enum class NativePreviewPlatform : std::uint8_t { ios, android };
// Entries match enumerators by position: android has value 1, so its name is the second entry. The
// template argument is the last enumerator, so a platform added after android has to replace it
// here as well as gain a name.
inline constexpr auto kPlatformNames =
    named_enum::name_table<NativePreviewPlatform::android>({"ios", "android"});
// The parameter has no name because only its type matters: it picks the overload, and every
// platform gives the same table. Being in the enum's own namespace lets argument-dependent lookup
// find it.
constexpr const auto& enum_names(NativePreviewPlatform) {
  return kPlatformNames;
}

enum class NativePreviewRecipe : std::uint8_t { found, missing, unreadable };
inline constexpr auto kRecipeNames =
    named_enum::name_table<NativePreviewRecipe::unreadable>({"found", "missing", "unreadable"});
constexpr const auto& enum_names(NativePreviewRecipe) {
  return kRecipeNames;
}

enum class MobileSetupHostArchitecture : std::uint8_t { arm64, x64, other };
inline constexpr auto kArchitectureNames =
    named_enum::name_table<MobileSetupHostArchitecture::other>({"arm64", "x64", "other"});
constexpr const auto& enum_names(MobileSetupHostArchitecture) {
  return kArchitectureNames;
}

// The spelling in JSON comes from the table below, so reordering these without reordering the
// names would change what a status reads and writes as.
enum class MobileSetupComponentStatus : std::uint8_t {
  ready,
  missing,
  needs_update,
  waiting,
  unknown
};
inline constexpr auto kComponentStatusNames =
    named_enum::name_table<MobileSetupComponentStatus::unknown>(
        {"ready", "missing", "needs_update", "waiting", "unknown"});
constexpr const auto& enum_names(MobileSetupComponentStatus) {
  return kComponentStatusNames;
}

enum class MobileSetupComponentId : std::uint8_t {
  java,
  maestro,
  xcode,
  xcode_first_launch,
  ios_platform,
  ios_simulator_runtime,
  cocoapods,
  android_sdk,
  android_cmdline_tools,
  android_platform_tools,
  android_emulator,
  android_build_tools,
  android_system_image,
};
// Thirteen ids and thirteen names in the same order. A new id needs its name at the same position,
// and if it goes last it also becomes the template argument.
inline constexpr auto kComponentIdNames =
    named_enum::name_table<MobileSetupComponentId::android_system_image>(
        {"java", "maestro", "xcode", "xcode_first_launch", "ios_platform", "ios_simulator_runtime",
         "cocoapods", "android_sdk", "android_cmdline_tools", "android_platform_tools",
         "android_emulator", "android_build_tools", "android_system_image"});
constexpr const auto& enum_names(MobileSetupComponentId) {
  return kComponentIdNames;
}

struct NativePreviewDevice {
  std::string name;
  std::string os_version;
  bool operator==(const NativePreviewDevice&) const = default;
};

// A preview is identified by its project and platform together, the same pair that
// native_preview_path, start and stop take. The state stays free text, so a word this side does
// not know can still be carried, while the platform has to be one of the enum's names.
struct NativePreviewStatus {
  std::string project_id;
  NativePreviewPlatform platform = NativePreviewPlatform::ios;
  std::string state;  // the agent service's word; the page knows a few
  std::optional<NativePreviewDevice> device;
  std::optional<std::string> app_id;
  std::optional<std::string> source_commit;
  std::optional<std::string> message;
  bool cleanup_required = false;
  // Compares every member. An empty optional differs from one that holds an empty string, so a
  // missing message and a blank one are not equal.
  bool operator==(const NativePreviewStatus&) const = default;
};

struct NativePreviewOverview {
  std::string project_id;
  std::optional<std::string> head_commit;
  NativePreviewRecipe recipe = NativePreviewRecipe::missing;
  std::vector<NativePreviewPlatform> platforms;
  std::vector<NativePreviewStatus> previews;
  bool operator==(const NativePreviewOverview&) const = default;
};

struct MobileSetupComponent {
  // The starting values only fill the struct until a reader sets them; a default component is not
  // a finding about java.
  MobileSetupComponentId id = MobileSetupComponentId::java;
  MobileSetupComponentStatus status = MobileSetupComponentStatus::unknown;
  std::optional<std::string> version;
  bool operator==(const MobileSetupComponent&) const = default;
};

struct MobileSetupDetails {
  bool host_supported = false;
  MobileSetupHostArchitecture host_architecture = MobileSetupHostArchitecture::other;
  std::vector<MobileSetupComponent> components;
  // Empty means no figure was given, which is not the same as 0, a disk with no whole gigabyte
  // free.
  std::optional<std::uint32_t> free_disk_gb;
  bool operator==(const MobileSetupDetails&) const = default;
};

// ---- readers: members in any order, others skipped, null is absence for optional members ----

std::expected<NativePreviewStatus, json::ReadError> read_status(const json::Value& v,
                                                                std::string path = {});
// Takes no path because the overview is the root of what is read. read_status accepts one, so an
// error in a status that sits inside something larger can be reported from its real place.
std::expected<NativePreviewOverview, json::ReadError> read_overview(const json::Value& v);
// The `mobileSetup` member of a check item: absent and null are none.
std::expected<std::optional<MobileSetupDetails>, json::ReadError> read_mobile_setup(
    const json::Value* v, std::string path = "mobileSetup");

json::Value to_json(const NativePreviewStatus& status);
json::Value to_json(const NativePreviewOverview& overview);
json::Value to_json(const MobileSetupDetails& details);

// ---- paths ----

// "/projects/<project>/native-previews/<ios|android>".
std::string native_preview_path(std::string_view project_id, NativePreviewPlatform platform);
// "/agent-activity/runs/<run>/mobile-qa-screenshots/<artifact>".
std::string mobile_qa_screenshot_path(std::string_view run_id, std::string_view artifact_id);

// ---- commands ----

using sidecar::SidecarSupervisor;
using Result = std::expected<json::Value, std::string>;

// The `platform` argument: exactly "ios" or "android".
struct PlatformArg {
  // A starting value only; an argument that is refused comes back as an error text and not as ios.
  NativePreviewPlatform value = NativePreviewPlatform::ios;
  static std::expected<PlatformArg, std::string> from_json_arg(const json::Value& v);
};

// Asks by project alone, whereas start and stop also need the platform.
Result get_native_preview(const SidecarSupervisor& supervisor, std::string project_id);
Result start_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                            PlatformArg platform);
Result stop_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                           PlatformArg platform);
// Needs both ids, since the screenshot's path names the run and then the artifact within it.
Result get_mobile_qa_screenshot(const SidecarSupervisor& supervisor, std::string run_id,
                                std::string artifact_id);

}  // namespace caldermoss::mobile_qa
