#pragma once

// The value the framework builds the application from.

#include <memory>
#include <optional>

#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"

namespace caldermoss::platform {

struct Context {
  AppConfig config;
  PackageInfo package_info;
  std::optional<Icon> app_icon;
  std::optional<Icon> default_window_icon;
  std::shared_ptr<const AccessControl> access;
  std::shared_ptr<const AssetProvider> assets;
};

}  // namespace caldermoss::platform
