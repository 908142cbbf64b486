#pragma once

// What the stored update transaction means for the application that is running now: nothing, the
// update that is running (it was installed), or a ready update whose staged files still verify
// and can be installed without downloading anything again.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "async_runtime/clock.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/catalog/official/official.hpp"
#include "updates/installation/disk/update_disk.hpp"
#include "updates/installation/installer/installer.hpp"
#include "updates/state/update_state.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_recovery {

using catalog::VerifiedRelease;
using error::UpdateError;
using transaction_state::TransactionRecord;
using update_state::ReleaseSummary;
using update_state::UpdatePhase;

inline constexpr std::chrono::seconds kRuntimeCheckLimit{1800};

struct CurrentUpdate {
  std::string id;
  std::optional<ReleaseSummary> summary;  // with the release, when it could be verified again
  std::optional<VerifiedRelease> release;
  bool has_predecessor = false;
  UpdatePhase phase = UpdatePhase::verifying;  // healthy, preparing or verifying
};

struct ReadyUpdate {
  TransactionRecord record;
  ReleaseSummary summary;
  std::shared_ptr<installer::VerifiedApp> app;
  std::uint64_t reserved_install_bytes = 0;
  platform::updater::Update update;
  VerifiedRelease release;

  // Takes a newer verification of the same package; an updater signature that changed must
  // still verify the loaded image. A failure changes nothing.
  std::expected<void, UpdateError> renew(const VerifiedRelease& newer,
                                         const catalog_contracts::CatalogTrust& trust,
                                         const official::Host& host);
};

struct Nothing {};
using Restored = std::variant<Nothing, CurrentUpdate, ReadyUpdate>;

struct RecoveryContext {
  std::filesystem::path app_data_directory;
  transaction_state::EnvironmentOrigins origins = transaction_store::configured_origins();
  catalog_contracts::CatalogTrust trust;  // of the running environment
  official::Host host = official::running_host();
  // This application's runtime requirement, as obtaining it went.
  std::expected<std::optional<runtime::requirements::AppRuntimeRequirement>, UpdateError>
      installed = transaction_state::BuiltIn::current().requirement;
  update_disk::Installation installation;
  // Runtime setup has finished and is ready; until then an installed update is not yet healthy.
  std::function<bool()> runtime_ready = [] { return false; };
  std::function<std::expected<std::uint64_t, UpdateError>()> unix_now = catalog::unix_now;
  installer::LoadOptions load;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

std::expected<Restored, UpdateError> restore(const RecoveryContext& context,
                                             std::stop_token cancelled);

// The release kept in the transaction's stage, verified again, or none when a record that no
// longer needs it has lost it.
std::expected<std::optional<VerifiedRelease>, UpdateError> current_metadata(
    const std::filesystem::path& app_data_directory,
    const transaction_store::TransactionStore& store, const TransactionRecord& record,
    const catalog_contracts::CatalogTrust& trust);

// Marks the ready transaction of `release` failed with `failure`, because its stage no longer
// verifies.
std::expected<void, UpdateError> retire_damaged_stage(
    const std::filesystem::path& app_data_directory, const VerifiedRelease& release,
    UpdateError failure,
    const transaction_state::EnvironmentOrigins& origins = transaction_store::configured_origins());

}  // namespace caldermoss::updates::transaction_recovery
