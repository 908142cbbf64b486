#pragma once

// The machine's readiness for mobile app tests, as the agent service reports it. It travels on
// the onboarding system check, so it stands apart from the preview commands: the check needs
// these records and nothing else of mobile QA.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::mobile_qa::setup_records {

enum class MobileSetupHostArchitecture : std::uint8_t { arm64, x64, other };
inline constexpr auto kArchitectureNames =
    named_enum::name_table<MobileSetupHostArchitecture::other>({"arm64", "x64", "other"});
constexpr const auto& enum_names(MobileSetupHostArchitecture) {
  return kArchitectureNames;
}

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
inline constexpr auto kComponentIdNames =
    named_enum::name_table<MobileSetupComponentId::android_system_image>(
        {"java", "maestro", "xcode", "xcode_first_launch", "ios_platform", "ios_simulator_runtime",
         "cocoapods", "android_sdk", "android_cmdline_tools", "android_platform_tools",
         "android_emulator", "android_build_tools", "android_system_image"});
constexpr const auto& enum_names(MobileSetupComponentId) {
  return kComponentIdNames;
}

struct MobileSetupComponent {
  MobileSetupComponentId id = MobileSetupComponentId::java;
  MobileSetupComponentStatus status = MobileSetupComponentStatus::unknown;
  std::optional<std::string> version;
  bool operator==(const MobileSetupComponent&) const = default;
};

struct MobileSetupDetails {
  bool host_supported = false;
  MobileSetupHostArchitecture host_architecture = MobileSetupHostArchitecture::other;
  std::vector<MobileSetupComponent> components;
  std::optional<std::uint32_t> free_disk_gb;
  bool operator==(const MobileSetupDetails&) const = default;
};

// The `mobileSetup` member of a check item: absent and null are none. Members in any order,
// others skipped, null is absence for the optional ones.
std::expected<std::optional<MobileSetupDetails>, json::ReadError> read_mobile_setup(
    const json::Value* v, std::string path = "mobileSetup");

// Every member present, in declared order, null for what is absent.
json::Value to_json(const MobileSetupDetails& details);

}  // namespace caldermoss::mobile_qa::setup_records
