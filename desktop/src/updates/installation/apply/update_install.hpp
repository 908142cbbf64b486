#pragma once

// Installing a prepared update and restarting: the installation authority (a "prepared"
// preparation for the operation and the agent service's confirmed shutdown for its ticket), the
// hand-off recorded in the update transaction, the install task, and the plain restart after a
// committed preparation. The page reaches them through install_app_update and
// restart_current_app_after_update_preparation.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "json/strict_json.hpp"
#include "runtime/update/error/error.hpp"
#include "shared/command_binding/binding.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/state/update_state.hpp"
#include "updates/transaction/state/transaction_state.hpp"

namespace caldermoss::updates::update_install {

using error::UpdateError;

inline constexpr std::string_view kWaitForOperationText =
    "Wait for the update operation to finish before restarting.";
inline constexpr std::string_view kUseSignedInstallerText =
    "Use the matching signed installer to recover Caldermoss before restarting.";
inline constexpr std::string_view kUpdateSafetyUnavailable = "Update safety is unavailable.";

// {"operationId", "preparationToken"}, or the two in that order in an array.
struct InstallInput {
  std::string operation_id;
  std::string preparation_token;
  static std::expected<InstallInput, std::string> from_json_arg(const json::Value& value);
};
// {"token"}, or ["<token>"].
struct RestartInput {
  std::string token;
  static std::expected<RestartInput, std::string> from_json_arg(const json::Value& value);
};

// {"install":"not_started"}: every refusal of install_app_update, whatever its reason.
json::Value install_not_started();

// How the application starts again once it is replaced (or, for a plain restart, as it is).
// Registered by the shell; without it the application only exits.
struct AppRestart {
  std::function<void(const platform::App&)> restart;
};

// A "prepared" preparation of `token` for `operation_id`, and the agent service's confirmed
// shutdown for its ticket.
std::expected<void, UpdateError> checked_install_authority(const platform::App& app,
                                                           std::string_view operation_id,
                                                           std::string_view token);

// Writes stage "installing" with this process's settlement into the update transaction, and
// tells runtime setup that this process's runtime use ends when it exits.
std::expected<transaction_state::TransactionRecord, UpdateError> record_prepared_handoff(
    const platform::App& app, std::string_view operation_id, std::string_view token,
    const catalog::ReleaseBinding& binding, const catalog::VerifiedRelease& release);

// Claims the installation of the ready update and starts the install task; the snapshot in
// phase "installing".
std::expected<update_state::UpdateSnapshot, UpdateError> install(const platform::App& app,
                                                                 const InstallInput& input);

// Reserves the update manager for a plain restart of a committed preparation; the preparation
// snapshot in "restart_required", or the text of the refusal.
std::expected<json::Value, std::string> reserve_current_restart(const platform::App& app,
                                                                std::string_view token);

std::expected<json::Value, json::Value> install_app_update(InstallInput input, platform::App app,
                                                           platform::Window window);
std::expected<json::Value, std::string> restart_current_app_after_update_preparation(
    RestartInput input, platform::App app, platform::Window window);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::updates::update_install
