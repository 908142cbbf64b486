#pragma once

// Settling a transaction that will not be installed: its stage emptied, the runtime version it
// installed removed once its own manifest vouches for it, and the record left so that the next
// transaction can start from it. The record is always marked cancelled before any file goes, so
// a crash in between is settled again by the next call.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_cleanup {

using catalog::ReleaseBinding;
using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
using transaction_state::TransactionRecord;
using transaction_store::TransactionStore;

inline constexpr std::chrono::seconds kRuntimeDiscardLimit{1800};

struct CleanupContext {
  std::filesystem::path app_data_directory;
  catalog_contracts::CatalogTrust trust;  // of the running environment
  transaction_state::EnvironmentOrigins origins = transaction_store::configured_origins();
  // The running application's version and packaged runtime requirement.
  transaction_state::BuiltIn built_in = transaction_state::BuiltIn::current();
  // The trust of either environment, for records of the other one.
  std::function<std::expected<catalog_contracts::CatalogTrust, UpdateError>(
      catalog_contracts::Environment)>
      trust_of = configured_trust;

  static std::expected<catalog_contracts::CatalogTrust, UpdateError> configured_trust(
      catalog_contracts::Environment environment);
};

// Failures that say the transaction's content is damaged or foreign; such a transaction keeps
// its stage and candidate as evidence.
bool integrity_failure(UpdateError error);
bool integrity_failure(std::string_view code);

// Removes the runtime version `record` installed, after the manifest at `manifest` (in its stage)
// verifies it. Nothing to do when neither is there; without `discard` nothing happens at all.
std::expected<void, UpdateError> cleanup_record(const std::filesystem::path& app_data_directory,
                                                const TransactionRecord& record,
                                                const std::filesystem::path& manifest,
                                                std::stop_token cancelled, bool discard);

// Empties and removes a failed transaction's stage, then records the outcome: a cleared
// candidate, or an integrity failure in place of a cancellation.
std::expected<void, UpdateError> settle_cleanup(const TransactionStore& store,
                                                const CleanupContext& context,
                                                std::stop_token cancelled,
                                                TransactionRecord record);

// Cancels and settles a staging transaction the discovery selection no longer permits, and
// finishes the settlement of an earlier cancellation. Does nothing while another holds the
// transfer lock.
std::expected<void, UpdateError> discard_superseded(const CleanupContext& context);

// The release about to be downloaded, or the id of a transaction to settle.
using Target = std::variant<ReleaseBinding, std::string>;

// Whether the stored transaction may give way to `target`: true when it was settled or may stay
// as it is, false when there is none or it is another transaction.
std::expected<bool, UpdateError> discard_with_installed(
    const CleanupContext& context, std::stop_token cancelled, const Target& target,
    const std::optional<AppRuntimeRequirement>& installed);
// The same on a store the caller holds open.
std::expected<bool, UpdateError> discard_with_installed(
    const TransactionStore& store, const CleanupContext& context, std::stop_token cancelled,
    const Target& target, const std::optional<AppRuntimeRequirement>& installed);

// Retires the predecessor of the healthy transaction `record`: its files go unless they are the
// one place the running runtime can still be repaired from, in which case the record keeps it as
// its retained transport. `production`: the running build is a production one. The record only
// changes at the end, under its revision.
std::expected<void, UpdateError> retire_archives(const TransactionStore& store,
                                                 const CleanupContext& context,
                                                 const TransactionRecord& record, bool production);

// Stages the stored record no longer names (as itself, its predecessor or a repair place) are
// emptied and removed, without verification: only our own file names, each a private regular
// file. A stage holding anything else stays. Returns how many stages went.
std::expected<std::size_t, UpdateError> remove_unnamed_stages(const TransactionStore& store);

}  // namespace caldermoss::updates::transaction_cleanup
