#pragma once

// The chooser behind "Add a file…": hidden files shown, several files and no folders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugins.hpp"

namespace caldermoss::project_imports::environment_picker {

inline constexpr std::size_t kMaxPicked = 16;
inline constexpr std::string_view kTooManyPicked = "Choose at most 16 environment files.";

// Nothing when the user cancelled.
std::expected<std::optional<std::vector<std::filesystem::path>>, std::string> pick(
    platform::Dialogs& dialogs);

}  // namespace caldermoss::project_imports::environment_picker
