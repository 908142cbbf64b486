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
#include <string_view>

#include "async_runtime/clock.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/transaction/state/transaction_state.hpp"

namespace caldermoss::updates::transaction_outcome {

using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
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
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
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

// Records how one installation attempt of transaction `id` ended: a recovery-required failure
// keeps the transaction installing, any other failure ends it. A record not installing is left
// as it is; another or no transaction is UPDATE_TRANSACTION_INVALID.
std::expected<void, UpdateError> failed_install(const std::filesystem::path& app_data_directory,
                                                std::string_view id, UpdateError failure,
                                                const EnvironmentOrigins& origins);
std::expected<void, UpdateError> failed_install(const std::filesystem::path& app_data_directory,
                                                std::string_view id, UpdateError failure);

// The stored transaction is stuck installing: only the signed installer can recover it.
std::expected<bool, UpdateError> manual_recovery_required(
    const std::filesystem::path& app_data_directory, const EnvironmentOrigins& origins);
std::expected<bool, UpdateError> manual_recovery_required(
    const std::filesystem::path& app_data_directory);

// An installation was interrupted and this application is not what it installs, so no update
// work may run. `installed`: this application's runtime requirement, as obtaining it went.
std::expected<bool, UpdateError> cold_install_recovery_required(
    const std::filesystem::path& app_data_directory, const EnvironmentOrigins& origins,
    const std::expected<std::optional<AppRuntimeRequirement>, UpdateError>& installed);
std::expected<bool, UpdateError> cold_install_recovery_required(
    const std::filesystem::path& app_data_directory);

inline constexpr std::string_view kStoreBusyLine =
    "Caldermoss could not start: another Caldermoss process kept its update records "
    "(app-updates/store.lock) locked.";

}  // namespace caldermoss::updates::transaction_outcome
