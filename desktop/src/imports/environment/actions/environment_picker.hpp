#pragma once

// The chooser behind "Add a file…": hidden files shown, several files and no folders. It runs on
// the main thread; a command's task asks for it and waits for its one answer.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/plugins.hpp"

namespace caldermoss::imports::environment_picker {

inline constexpr std::size_t kMaxPicked = 16;
inline constexpr std::string_view kTooManyPicked = "Choose at most 16 environment files.";
inline constexpr std::string_view kUnavailable = "The file chooser is unavailable.";
inline constexpr std::string_view kNotOpened = "The file chooser could not be opened.";
inline constexpr std::string_view kClosed = "The file chooser was closed.";
inline constexpr std::string_view kMessage = "Choose environment files";

// Nothing when the user cancelled.
using Picked = std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>;

// Shows the chooser; only the main thread may (kUnavailable elsewhere).
Picked show(const platform::App& app, platform::Dialogs& dialogs);

// From any other thread: queues the chooser on the main thread and waits for its answer.
// kNotOpened when it cannot be queued, kClosed when it went without answering or `stop` came.
Picked pick(const platform::App& app, std::shared_ptr<platform::Dialogs> dialogs,
            std::stop_token stop);

}  // namespace caldermoss::imports::environment_picker
