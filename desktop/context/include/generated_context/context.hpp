#pragma once

// The generated application context: the value the framework builds this application from, made
// of built-in constants only (configuration, package information, window icon, access control
// and the embedded front end).

#include <expected>
#include <memory>
#include <string_view>

#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/context.hpp"
#include "framework/error.hpp"

namespace caldermoss::generated_context {

inline constexpr std::string_view kIdentifier = "com.tallowbrink.caldermoss.forvale";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainCapability = "main";

// Assembles the whole context. Fails only if a built-in text does not parse (the development
// server address, the version, a window pattern); the caller treats that as fatal. The access
// control reads the generated tables in place and builds its manifests only when they are read.
std::expected<platform::Context, platform::Error> create_context();

// The parts, in the order the context is assembled from them.
std::expected<platform::AppConfig, platform::Error> app_config();
std::shared_ptr<const platform::EmbeddedAssets> asset_provider();
std::expected<platform::PackageInfo, platform::Error> package_info();
// The application's own manifest: an allow and a deny permission per command, no sets.
platform::PermissionManifest app_manifest();
// The application's manifest under its reserved key, then the framework's own.
platform::ManifestCollection manifest_collection();
// Every command and the five framework operations, each granted to local content of "main";
// the manifests are manifest_collection().
platform::ConstantAccess granted_access();
// 32 x 32 RGBA, opaque.
platform::Icon default_window_icon();

}  // namespace caldermoss::generated_context
