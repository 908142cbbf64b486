#pragma once

// The page's image settings commands. The settings and the provider catalogue live in the agent
// service; these forward to it and check the one list the user edits.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::image_generation::commands {

inline constexpr std::string_view kProviderListText = "List each image provider exactly once.";

struct ImageProviderSetting {
  std::string provider;
  bool enabled = false;
};
// The "providers" argument: entries of exactly {"provider", "enabled"}.
struct ImageProviderSettings {
  std::vector<ImageProviderSetting> entries;
  static std::expected<ImageProviderSettings, std::string> from_json_arg(const json::Value& value);
};
json::Value to_json(const ImageProviderSetting& setting);

using Reply = std::expected<json::Value, std::string>;
Reply get_image_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                    std::optional<json::Value> constraints);
Reply save_image_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                     ImageProviderSettings providers);
Reply refresh_image_generation_readiness(const sidecar::SidecarSupervisor& supervisor);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::image_generation::commands
