#pragma once

// The page's view of runtime setup and its three actions. Every reply is the status record;
// retry and repair are refused with one text whatever the reason.

#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::runtime::commands {

inline constexpr std::string_view kAlreadyRunningText =
    "Runtime setup is already running or complete.";

json::Value get_runtime_setup_status(const manager::RuntimeSetupManager& manager);

// Sets the cancel flag only when the status offers cancelling; replies with the status seen
// before the flag was set.
json::Value cancel_runtime_setup(manager::RuntimeSetupManager& manager);

std::expected<json::Value, std::string> retry_runtime_setup(manager::RuntimeSetupManager& manager);
std::expected<json::Value, std::string> repair_runtime_setup(manager::RuntimeSetupManager& manager);

}  // namespace caldermoss::runtime::commands
