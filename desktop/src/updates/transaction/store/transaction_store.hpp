#pragma once

// The update store "app-updates" in the data directory and the only way into it. Opening a store
// takes the exclusive lock of "store.lock" without waiting, so one piece of work of one process
// at a time uses it; a second opener is told UPDATE_UNAVAILABLE at once. The store keeps nothing
// in memory: before every access it proves again that the directories and the lock file it holds
// are the ones on disk, every read is size-capped and every write replaces its file atomically
// and is read back before it counts.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "unique_fd/unique_fd.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/discovery/check/discovery_check.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/transaction/state/transaction_state.hpp"

namespace caldermoss::updates::transaction_store {

using catalog::CatalogFloor;
using catalog::ReleaseBinding;
using catalog_contracts::Environment;
using discovery_check::Selection;
using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
using staging_paths::OwnedStage;
using transaction_state::EnvironmentOrigins;
using transaction_state::TransactionRecord;

inline constexpr std::string_view kTransactionName = "transaction.json";
inline constexpr std::string_view kFloorsName = "floors.json";
inline constexpr std::size_t kTransactionCap = 65536;
inline constexpr std::size_t kSmallRecordCap = 4096;
inline constexpr std::size_t kCatalogCap = 1048576;

// The open "transfer.lock" while it is held; closing it releases the lock.
using TransferLock = unique_fd::UniqueFd;

// The newest catalog accepted in each environment, so that an older one is never taken again.
struct Floors {
  std::uint8_t schema_version = 1;
  CatalogFloor staging;
  CatalogFloor production;
  // Generation 0 with no digest, or a generation below 2^53 with its digest.
  bool valid() const;
  const CatalogFloor& of(Environment environment) const {
    return environment == Environment::production ? production : staging;
  }
  friend bool operator==(const Floors&, const Floors&) = default;
};

// Whether a write continues the stored transaction or starts a new one in its place.
enum class WriteMode { replace_with_new, continuing };

// What the store keeps of a verified discovery record.
struct CheckedDiscovery {
  Environment environment = Environment::staging;
  std::uint64_t generation = 0;
  std::string sha256;  // of the signed discovery document
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
};

// The newest discovery record accepted in an environment.
struct DiscoveryFloor {
  std::uint64_t generation = 0;
  std::string sha256;
  friend bool operator==(const DiscoveryFloor&, const DiscoveryFloor&) = default;
};

// Whole seconds since the Unix epoch, or UPDATE_EXPIRED for a clock before it.
using UnixClock = std::function<std::expected<std::uint64_t, UpdateError>()>;

class TransactionStore {
 public:
  // `origins`: where this build's catalogs live, which every stored record must name.
  static std::expected<TransactionStore, UpdateError> open(
      const std::filesystem::path& app_data_directory, EnvironmentOrigins origins);
  // With the origins this build is configured with.
  static std::expected<TransactionStore, UpdateError> open(
      const std::filesystem::path& app_data_directory);

  TransactionStore(TransactionStore&&) noexcept = default;
  TransactionStore& operator=(TransactionStore&&) noexcept = default;

  const std::filesystem::path& app_data_path() const { return app_data_path_; }
  const std::filesystem::path& store_path() const { return store_path_; }

  // The data directory, the store and its lock file are still the ones held open.
  std::expected<void, UpdateError> validate() const;

  // The stored transaction, or none.
  std::expected<std::optional<TransactionRecord>, UpdateError> read() const;
  // Writes `record` when the stored one allows it: a continuing write names the revision it read
  // and raises it by one; a new transaction (revision 1) may only replace an ended one, or an
  // activated one whose application is `installed`. Read back before it counts.
  std::expected<void, UpdateError> write_with_installed_app(
      const TransactionRecord& record, WriteMode mode, std::uint64_t expected_revision,
      const std::optional<AppRuntimeRequirement>& installed) const;

  std::expected<Floors, UpdateError> read_floors() const;
  std::expected<CatalogFloor, UpdateError> floor(Environment environment) const;
  // Raises the floor of the release's environment to its catalog; an older catalog, or another
  // one at the floor's generation, is UPDATE_REPLAY_REJECTED.
  std::expected<void, UpdateError> accept_floor(const ReleaseBinding& release) const;
  std::expected<void, UpdateError> accept_floor(const catalog::VerifiedRelease& release) const {
    return accept_floor(release.binding());
  }

  // The newest discovery record accepted in `environment`, or none.
  std::expected<std::optional<DiscoveryFloor>, UpdateError> discovery_floor(
      Environment environment) const;
  // The release pinned from that record, or none when nothing was ever accepted. A floor and a
  // pin that do not belong together are UPDATE_REQUIREMENT_MISMATCH.
  std::expected<std::optional<Selection>, UpdateError> selection(Environment environment) const;
  // The binding is the pinned release of its environment, or nothing is pinned there.
  std::expected<void, UpdateError> check_selection(const ReleaseBinding& binding) const;
  // Records the discovery record's floor and the selection made from it, after cancelling a
  // ready transaction the new selection no longer names.
  std::expected<void, UpdateError> accept_selection(const CheckedDiscovery& discovery,
                                                    const Selection& selection,
                                                    const UnixClock& now = catalog::unix_now) const;
  // The catalog kept for renewing the ready release of `environment`.
  std::expected<std::string, UpdateError> renewal_bytes(Environment environment) const;
  // Keeps `catalog` (a newer catalog of the ready package) for that renewal.
  std::expected<void, UpdateError> write_renewal(Environment environment,
                                                 std::string_view catalog) const;

  // The stage passes its own checks and sits in this store's "staging".
  std::expected<void, UpdateError> validate_stage(const OwnedStage& stage) const;
  // The exact catalog bytes kept in a stage.
  std::expected<std::string, UpdateError> read_catalog(const OwnedStage& stage) const;
  // Keeps `document` as the stage's catalog. Written once: a later call must bring the same
  // bytes.
  std::expected<void, UpdateError> write_catalog(const OwnedStage& stage,
                                                 std::string_view document) const;
  std::expected<void, UpdateError> write_catalog(const OwnedStage& stage,
                                                 const catalog::VerifiedRelease& release) const {
    return write_catalog(stage, release.catalog_bytes());
  }

  // The transfer lock, or none while another holder has it. It may outlive the store.
  std::expected<std::optional<TransferLock>, UpdateError> try_transfer_owner() const;

 private:
  TransactionStore(std::filesystem::path app_data_path, std::filesystem::path store_path,
                   unique_fd::UniqueFd app_data, unique_fd::UniqueFd store,
                   unique_fd::UniqueFd lock, EnvironmentOrigins origins)
      : app_data_path_(std::move(app_data_path)),
        store_path_(std::move(store_path)),
        app_data_(std::move(app_data)),
        store_(std::move(store)),
        lock_(std::move(lock)),
        origins_(std::move(origins)) {}

  std::expected<void, UpdateError> write_file(std::string_view name, std::string_view bytes) const;
  std::expected<void, UpdateError> supersede(const CheckedDiscovery& discovery,
                                             const Selection& selection) const;

  std::filesystem::path app_data_path_;
  std::filesystem::path store_path_;
  unique_fd::UniqueFd app_data_;
  unique_fd::UniqueFd store_;
  unique_fd::UniqueFd lock_;  // holds the store lock
  EnvironmentOrigins origins_;
};

// The update-download origins of this build (its test override included).
EnvironmentOrigins configured_origins();

// An absolute path without "..", naming a real directory of the effective user that neither
// group nor others may write to.
std::expected<void, UpdateError> validate_app_data(const std::filesystem::path& path);

// The bytes of the private file at `path`, none when it does not exist. More than `cap` bytes is
// UPDATE_TRANSACTION_INVALID; a file replaced while it was read is UPDATE_STORAGE_FAILED.
std::expected<std::optional<std::string>, UpdateError> read_bounded(
    const std::filesystem::path& path, std::size_t cap);

}  // namespace caldermoss::updates::transaction_store
