#pragma once

// What a start of the application makes of the update transaction it finds: an installation
// that was handed over but did not end in this application is marked for recovery with the
// signed installer, and the hand-over's owner is cleared from a record whose owner has ended.

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "app_updates/error/error.hpp"
#include "app_updates/transaction_state/transaction_state.hpp"
#include "runtime_setup/requirements/requirements.hpp"

namespace caldermoss::app_updates::transaction_outcome {

using error::UpdateError;
using runtime_setup::requirements::AppRuntimeRequirement;
using transaction_state::EnvironmentOrigins;

// `installed`: the runtime requirement this application carries, or none. Without a transaction
// file there is nothing to do.
std::expected<void, UpdateError> observe_startup(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed);
std::expected<void, UpdateError> observe_startup(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed, const EnvironmentOrigins& origins);

// How long a start waits for another process to let go of the update store.
struct StartupWait {
  std::chrono::milliseconds window{3000};
  std::chrono::milliseconds poll{50};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // a real sleep when empty
};

// observe_startup, asked again while another process holds the store (a second start, a
// maintenance check) until `wait` runs out. Giving up writes one line to `err` and answers
// UPDATE_UNAVAILABLE.
std::expected<void, UpdateError> observe_startup_waiting(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed, const EnvironmentOrigins& origins,
    const StartupWait& wait, std::FILE* err = stderr);

// The same with this build's update origins.
std::expected<void, UpdateError> observe_startup_waiting(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed, const StartupWait& wait,
    std::FILE* err = stderr);

inline constexpr std::string_view kStoreBusyLine =
    "Caldermoss could not start: another Caldermoss process kept its update records "
    "(app-updates/store.lock) locked.";

}  // namespace caldermoss::app_updates::transaction_outcome
