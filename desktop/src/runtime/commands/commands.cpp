/*
 * Answers the page's setup commands by turning manager snapshots into JSON. Retry and repair share
 * begin_run and differ only in the mode they pass on.
 */
#include "runtime/commands/commands.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::runtime::commands {

namespace {

std::expected<json::Value, std::string> begin_run(manager::RuntimeSetupManager& manager,
                                                  manager::SetupMode mode) {
  if (!manager.begin(mode))
    return std::unexpected(std::string(kAlreadyRunningText));
  // The snapshot is taken after begin, so the reply describes the run just accepted and not the
  // state before it.
  return contracts::to_json(manager.snapshot());
}

}  // namespace

json::Value get_runtime_setup_status(const manager::RuntimeSetupManager& manager) {
  return contracts::to_json(manager.snapshot());
}

json::Value cancel_runtime_setup(manager::RuntimeSetupManager& manager) {
  const auto seen = manager.snapshot();
  // When cancelling is not on offer this call changes nothing and still replies with the status.
  if (seen.can_cancel)
    manager.request_cancel();
  return contracts::to_json(seen);
}

std::expected<json::Value, std::string> retry_runtime_setup(manager::RuntimeSetupManager& manager) {
  return begin_run(manager, manager::SetupMode::retry);
}

std::expected<json::Value, std::string> repair_runtime_setup(
    manager::RuntimeSetupManager& manager) {
  return begin_run(manager, manager::SetupMode::repair);
}

}  // namespace caldermoss::runtime::commands
