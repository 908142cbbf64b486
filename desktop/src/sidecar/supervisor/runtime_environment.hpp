#pragma once

// The part of the agent service's environment that comes from runtime setup: the setup state and,
// once a runtime is handed out, where its tools are.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/contracts/launch_material.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::sidecar {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kRuntimeNotReadyText =
    "The managed artifact runtime is not ready.";
inline constexpr std::string_view kLaunchPathsInvalidText =
    "Managed runtime launch paths are invalid.";
inline constexpr std::string_view kLibraryPathsInvalidText =
    "Managed runtime library paths are invalid.";
inline constexpr std::string_view kCachePathsInvalidText =
    "Managed runtime cache paths are invalid.";

// The search path preview processes get: the Git and GitHub client directories, the runtime's
// own entries, then `inherited` (the application's PATH, when it has one) and the system
// directories. None when an entry holds ':' or the result is not UTF-8.
std::optional<std::string> preview_search_path(const runtime::contracts::RuntimeLaunchMaterial& m,
                                               std::optional<std::string_view> inherited);

// CALDERMOSS_RUNTIME_SETUP_STATE, then the runtime's variables when material was handed out.
// Fails with one of the texts above.
std::expected<EnvironmentEntries, std::string> runtime_environment(
    const runtime::manager::SidecarRuntimeLaunch& launch,
    std::optional<std::string_view> inherited_path);

}  // namespace caldermoss::sidecar
