#pragma once

// What runtime setup needs of the application update transaction: the runtime an update staged
// or installed, the runtime files it kept, which versions it still needs, and the records of which
// runtime became active and proved healthy. The transaction store itself belongs to application
// updates.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/error/error.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "runtime/update/version/update_runtime.hpp"

namespace caldermoss::runtime::update_transaction {

using updates::error::UpdateError;

// The runtime code a failed read of the transaction stands for in runtime setup.
error::RuntimeSetupError runtime_code(UpdateError error);

// Which runtime versions an update still needs, as retirement asks it.
struct RuntimeRetirement {
  enum class Kind : std::uint8_t {
    wait,     // retire nothing now: the update may still need any version
    free,     // retire freely
    settled,  // retire freely: the process that settled the last installation is gone
    protect,  // keep the two named versions, retire the others
  };
  Kind kind = Kind::free;
  std::string active_key;                   // protect only
  std::optional<std::string> previous_key;  // protect only

  static RuntimeRetirement wait() { return {Kind::wait, {}, {}}; }
  static RuntimeRetirement free() { return {Kind::free, {}, {}}; }

  // Whether the version of `key` must stay; keys compare without regard to letter case.
  bool protects(std::string_view key) const;
  friend bool operator==(const RuntimeRetirement&, const RuntimeRetirement&) = default;
};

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
      const requirements::AppRuntimeRequirement& requirement, update_runtime::SetupMode mode) = 0;
  virtual std::expected<std::optional<RetainedArtifacts>, UpdateError> retained_runtime_artifacts(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement, std::stop_token cancelled) = 0;
  virtual std::expected<void, UpdateError> record_runtime_activation(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation) = 0;
  // A busy store answers wait rather than an error.
  virtual std::expected<RuntimeRetirement, UpdateError> runtime_retirement(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation) = 0;
  // `retired`: the versions the activation replaced are gone.
  virtual std::expected<void, UpdateError> record_runtime_healthy(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation, bool retired) = 0;
  // Once `activation` proved healthy, the files the update kept of the release it replaced go,
  // except the one place the runtime can still be repaired from. The failure's code when that did
  // not happen; none otherwise.
  virtual std::optional<std::string> retire_predecessor(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation);
};

// Used while the application keeps no update transaction: nothing to offer, nothing to record.
class NoTransaction final : public UpdateTransaction {
 public:
  std::expected<std::optional<StartupCandidate>, UpdateError> startup_runtime_candidate(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement,
      update_runtime::SetupMode mode) override;
  std::expected<std::optional<RetainedArtifacts>, UpdateError> retained_runtime_artifacts(
      const std::filesystem::path& app_data_directory,
      const requirements::AppRuntimeRequirement& requirement, std::stop_token cancelled) override;
  std::expected<void, UpdateError> record_runtime_activation(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation) override;
  std::expected<RuntimeRetirement, UpdateError> runtime_retirement(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation) override;
  std::expected<void, UpdateError> record_runtime_healthy(
      const std::filesystem::path& app_data_directory,
      const update_runtime::RuntimeActivation& activation, bool retired) override;
};

}  // namespace caldermoss::runtime::update_transaction
