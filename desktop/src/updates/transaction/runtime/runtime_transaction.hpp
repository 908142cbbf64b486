#pragma once

// The update transaction as runtime setup sees it, kept in the update store: which runtime an
// update staged or installed, where a repair can take the runtime's files from, and the records
// of the runtime that became active and proved healthy.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/update/transaction/update_transaction.hpp"
#include "updates/transaction/state/transaction_state.hpp"

namespace caldermoss::updates::runtime_transaction {

namespace rt = runtime::update_transaction;
using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
using runtime::update_runtime::RuntimeActivation;
using runtime::update_runtime::SetupMode;

// The catalog trust of an environment, which retiring a predecessor verifies its catalogs with.
using TrustOf = std::function<std::expected<catalog_contracts::CatalogTrust, UpdateError>(
    catalog_contracts::Environment)>;

class StoreTransaction final : public rt::UpdateTransaction {
 public:
  // `origins`: where this build's catalogs live, as the store checks every record against.
  StoreTransaction(transaction_state::EnvironmentOrigins origins, TrustOf trust_of);
  // With the origins and the trust this build is configured with.
  StoreTransaction();

  std::expected<std::optional<rt::StartupCandidate>, UpdateError> startup_runtime_candidate(
      const std::filesystem::path& app_data_directory, const AppRuntimeRequirement& requirement,
      SetupMode mode) override;
  std::expected<std::optional<rt::RetainedArtifacts>, UpdateError> retained_runtime_artifacts(
      const std::filesystem::path& app_data_directory, const AppRuntimeRequirement& requirement,
      std::stop_token cancelled) override;
  std::expected<void, UpdateError> record_runtime_activation(
      const std::filesystem::path& app_data_directory,
      const RuntimeActivation& activation) override;
  std::expected<rt::RuntimeRetirement, UpdateError> runtime_retirement(
      const std::filesystem::path& app_data_directory,
      const RuntimeActivation& activation) override;
  std::expected<void, UpdateError> record_runtime_healthy(
      const std::filesystem::path& app_data_directory, const RuntimeActivation& activation,
      bool retired) override;
  std::optional<std::string> retire_predecessor(const std::filesystem::path& app_data_directory,
                                                const RuntimeActivation& activation) override;

 private:
  transaction_state::EnvironmentOrigins origins_;
  TrustOf trust_of_;
};

// The runtime's share of a stored record, and the record with that share written back.
rt::RuntimeRecord runtime_share(const transaction_state::TransactionRecord& record);
transaction_state::TransactionRecord with_runtime_share(transaction_state::TransactionRecord record,
                                                        const rt::RuntimeRecord& share);

}  // namespace caldermoss::updates::runtime_transaction
