#pragma once

// What a reset or an uninstall may delete of the runtime store. A reset must neither pull a
// runtime directory from under a process still running from it, nor leave the user without tools
// when the application's own copy of its runtime is damaged. Both questions only read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error/error.hpp"

namespace caldermoss::runtime::maintenance {

using error::RuntimeSetupError;

inline constexpr std::string_view kNoVerifiedCopyText =
    "Caldermoss couldn\u2019t verify a copy of its included tools. Install the full app again "
    "before resetting.";

// The installed version a reset must keep, or none when the application's embedded bundle is
// intact. The text above when neither copy can be verified.
std::expected<std::optional<std::string>, std::string> keep_installed(
    const std::filesystem::path& app_data_directory, const std::filesystem::path& embedded_bundle);

// The paths under "managed-runtime" that may be deleted. With nobody running from any version
// that is the whole store (or all of it but `keep` and its receipt); otherwise only settled
// versions, each followed by its use receipt.
std::expected<std::vector<std::filesystem::path>, RuntimeSetupError> removal_paths(
    const std::filesystem::path& app_data_directory, const std::optional<std::string>& keep);

}  // namespace caldermoss::runtime::maintenance
