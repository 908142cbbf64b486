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
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/error/error.hpp"
#include "app_updates/staging_paths/staging_paths.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::app_updates::transaction_store {

using error::UpdateError;
using staging_paths::OwnedStage;

inline constexpr std::string_view kTransactionName = "transaction.json";
inline constexpr std::size_t kTransactionCap = 65536;
inline constexpr std::size_t kSmallRecordCap = 4096;
inline constexpr std::size_t kCatalogCap = 1048576;

// The open "transfer.lock" while it is held; closing it releases the lock.
using TransferLock = unique_fd::UniqueFd;

class TransactionStore {
 public:
  static std::expected<TransactionStore, UpdateError> open(
      const std::filesystem::path& app_data_directory);

  TransactionStore(TransactionStore&&) noexcept = default;
  TransactionStore& operator=(TransactionStore&&) noexcept = default;

  const std::filesystem::path& app_data_path() const { return app_data_path_; }
  const std::filesystem::path& store_path() const { return store_path_; }

  // The data directory, the store and its lock file are still the ones held open.
  std::expected<void, UpdateError> validate() const;

  // The stage passes its own checks and sits in this store's "staging".
  std::expected<void, UpdateError> validate_stage(const OwnedStage& stage) const;
  // The exact catalog bytes kept in a stage.
  std::expected<std::string, UpdateError> read_catalog(const OwnedStage& stage) const;
  // Keeps `document` as the stage's catalog. Written once: a later call must bring the same
  // bytes.
  std::expected<void, UpdateError> write_catalog(const OwnedStage& stage,
                                                 std::string_view document) const;

  // The transfer lock, or none while another holder has it. It may outlive the store.
  std::expected<std::optional<TransferLock>, UpdateError> try_transfer_owner() const;

 private:
  TransactionStore(std::filesystem::path app_data_path, std::filesystem::path store_path,
                   unique_fd::UniqueFd app_data, unique_fd::UniqueFd store,
                   unique_fd::UniqueFd lock)
      : app_data_path_(std::move(app_data_path)),
        store_path_(std::move(store_path)),
        app_data_(std::move(app_data)),
        store_(std::move(store)),
        lock_(std::move(lock)) {}

  std::filesystem::path app_data_path_;
  std::filesystem::path store_path_;
  unique_fd::UniqueFd app_data_;
  unique_fd::UniqueFd store_;
  unique_fd::UniqueFd lock_;  // holds the store lock
};

// An absolute path without "..", naming a real directory of the effective user that neither
// group nor others may write to.
std::expected<void, UpdateError> validate_app_data(const std::filesystem::path& path);

// The bytes of the private file at `path`, none when it does not exist. More than `cap` bytes is
// UPDATE_TRANSACTION_INVALID; a file replaced while it was read is UPDATE_STORAGE_FAILED.
std::expected<std::optional<std::string>, UpdateError> read_bounded(
    const std::filesystem::path& path, std::size_t cap);

}  // namespace caldermoss::app_updates::transaction_store
