#pragma once

// Native simulator previews and mobile QA. The agent service runs the previews and keeps the
// screenshots; this side checks the shape of what it reports and hands it on unchanged. The
// mobile set-up report has its own records, which the onboarding system check carries.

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
inline constexpr auto kPlatformNames =
    named_enum::name_table<NativePreviewPlatform::android>({"ios", "android"});
constexpr const auto& enum_names(NativePreviewPlatform) {
  return kPlatformNames;
}

enum class NativePreviewRecipe : std::uint8_t { found, missing, unreadable };
inline constexpr auto kRecipeNames =
    named_enum::name_table<NativePreviewRecipe::unreadable>({"found", "missing", "unreadable"});
constexpr const auto& enum_names(NativePreviewRecipe) {
  return kRecipeNames;
}

struct NativePreviewDevice {
  std::string name;
  std::string os_version;
  bool operator==(const NativePreviewDevice&) const = default;
};

struct NativePreviewStatus {
  std::string project_id;
  NativePreviewPlatform platform = NativePreviewPlatform::ios;
  std::string state;  // the agent service's word; the page knows a few
  std::optional<NativePreviewDevice> device;
  std::optional<std::string> app_id;
  std::optional<std::string> source_commit;
  std::optional<std::string> message;
  bool cleanup_required = false;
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

// ---- readers: members in any order, others skipped, null is absence for optional members ----

std::expected<NativePreviewStatus, json::ReadError> read_status(const json::Value& v,
                                                                std::string path = {});
std::expected<NativePreviewOverview, json::ReadError> read_overview(const json::Value& v);

json::Value to_json(const NativePreviewStatus& status);
json::Value to_json(const NativePreviewOverview& overview);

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
  NativePreviewPlatform value = NativePreviewPlatform::ios;
  static std::expected<PlatformArg, std::string> from_json_arg(const json::Value& v);
};

Result get_native_preview(const SidecarSupervisor& supervisor, std::string project_id);
Result start_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                            PlatformArg platform);
Result stop_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                           PlatformArg platform);
Result get_mobile_qa_screenshot(const SidecarSupervisor& supervisor, std::string run_id,
                                std::string artifact_id);

}  // namespace caldermoss::mobile_qa
