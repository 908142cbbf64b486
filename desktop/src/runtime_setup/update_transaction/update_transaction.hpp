#pragma once

// What runtime setup needs of the application update transaction: the runtime an update staged
// or installed, the runtime files it kept, and the record of which runtime became active. The
// transaction store itself belongs to application updates.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "named_enum/named_enum.hpp"
#include "runtime_setup/manager/manager.hpp"
#include "runtime_setup/requirements/requirements.hpp"
#include "runtime_setup/update_runtime/update_runtime.hpp"

namespace caldermoss::runtime_setup::update_transaction {

enum class UpdateError : std::uint8_t {
  unavailable,  // another holder has the transaction store open
  trust_invalid,
  catalog_invalid,
  signature_invalid,
  expired,
  replay_rejected,
  version_rejected,
  target_mismatch,
  requirement_mismatch,
  artifact_invalid,
  transfer_failed,
  cancelled,
  deadline_exceeded,
  stage_invalid,
  storage_failed,
  disk_insufficient,
  runtime_invalid,
  transaction_invalid,
  preparation_invalid,
  settlement_failed,
  health_failed,
  installer_recovery_required,
};

inline constexpr auto kUpdateErrorNames =
    named_enum::name_table<UpdateError::installer_recovery_required>({
        "UPDATE_UNAVAILABLE",
        "UPDATE_TRUST_INVALID",
        "UPDATE_CATALOG_INVALID",
        "UPDATE_SIGNATURE_INVALID",
        "UPDATE_EXPIRED",
        "UPDATE_REPLAY_REJECTED",
        "UPDATE_VERSION_REJECTED",
        "UPDATE_TARGET_MISMATCH",
        "UPDATE_REQUIREMENT_MISMATCH",
        "UPDATE_ARTIFACT_INVALID",
        "UPDATE_TRANSFER_FAILED",
        "UPDATE_CANCELLED",
        "UPDATE_DEADLINE_EXCEEDED",
        "UPDATE_STAGE_INVALID",
        "UPDATE_STORAGE_FAILED",
        "UPDATE_DISK_INSUFFICIENT",
        "UPDATE_RUNTIME_INVALID",
        "UPDATE_TRANSACTION_INVALID",
        "UPDATE_PREPARATION_INVALID",
        "UPDATE_SETTLEMENT_FAILED",
        "UPDATE_HEALTH_FAILED",
        "UPDATE_INSTALLER_RECOVERY_REQUIRED",
    });
constexpr const auto& enum_names(UpdateError) {
  return kUpdateErrorNames;
}

// The runtime an update holds for start-up.
struct StartupCandidate {
  update_runtime::RuntimeCandidate candidate;
  // The update has not been activated yet (its stage is "ready" or "installing").
  bool pending_activation = false;
};

// Runtime files an update kept in its stage directory, relative to the application data
// directory.
struct RetainedArtifacts {
  std::filesystem::path manifest;
  std::filesystem::path archive;
};

class UpdateTransaction {
 public:
  virtual ~UpdateTransaction() = default;

  // Nothing without a transaction for `requirement` or without a runtime in its stage.
  virtual std::expected<std::optional<StartupCandidate>, UpdateError> startup_runtime_candidate(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement, manager::SetupMode mode) = 0;
  virtual std::expected<std::optional<RetainedArtifacts>, UpdateError> retained_runtime_artifacts(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement,
      const std::atomic<bool>& cancelled) = 0;
  virtual std::expected<void, UpdateError> record_runtime_activation(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation) = 0;
};

// Used while the application keeps no update transaction: nothing to offer, nothing to record.
class NoTransaction final : public UpdateTransaction {
 public:
  std::expected<std::optional<StartupCandidate>, UpdateError> startup_runtime_candidate(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement, manager::SetupMode mode) override;
  std::expected<std::optional<RetainedArtifacts>, UpdateError> retained_runtime_artifacts(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement,
      const std::atomic<bool>& cancelled) override;
  std::expected<void, UpdateError> record_runtime_activation(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation) override;
};

}  // namespace caldermoss::runtime_setup::update_transaction
