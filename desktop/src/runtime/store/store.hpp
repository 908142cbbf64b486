#pragma once

// The runtime store "managed-runtime": installed versions, the staging area, the active receipt,
// the setup status file and the install lock that serialises every change to them.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::store {

using error::RuntimeSetupError;

inline constexpr std::string_view kManifestFileName = ".caldermoss-runtime-manifest.json";

// The open "install.lock" while this process holds its exclusive lock; dropping it releases both.
// A holder borrowed from a HeldInstallLock (below) owns nothing: dropping it releases nothing.
class RuntimeInstallLock {
 public:
  explicit RuntimeInstallLock(unique_fd::UniqueFd fd) : fd_(std::move(fd)) {}
  RuntimeInstallLock(RuntimeInstallLock&&) noexcept = default;
  RuntimeInstallLock& operator=(RuntimeInstallLock&&) noexcept = default;
  ~RuntimeInstallLock();

  static RuntimeInstallLock borrowed() { return RuntimeInstallLock(unique_fd::UniqueFd()); }

 private:
  unique_fd::UniqueFd fd_;
};

class RuntimeStore;

// One run's steps that each wait for the install lock, held once for all of them: while this
// lives, a wait for the same lock file on the thread that made it is answered at once (after its
// cancel and deadline checks) with a borrowed holder, so the lock and its holder line are taken,
// written and synced once. Other threads and processes still find the lock taken, and the
// non-waiting acquire_lock is unchanged. Made and dropped on one thread; they may nest.
class HeldInstallLock {
 public:
  HeldInstallLock(const RuntimeStore& store, RuntimeInstallLock lock);
  ~HeldInstallLock();
  HeldInstallLock(const HeldInstallLock&) = delete;
  HeldInstallLock& operator=(const HeldInstallLock&) = delete;

  // Whether this thread holds the lock file at `path` through a live HeldInstallLock.
  static bool held_here(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
  RuntimeInstallLock lock_;
  const HeldInstallLock* outer_;
};

// How long a lock wait keeps trying: its window and the number of polls in it.
struct LockWindow {
  std::chrono::steady_clock::duration length;
  std::size_t attempts;
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100);
};
inline constexpr std::chrono::seconds kSetupLockWindow{10};
inline constexpr std::chrono::seconds kUpdateLockWindow{1800};

// A replacement of a version directory in progress, kept on disk until it is recorded.
class ReplacementSlot {
 public:
  virtual ~ReplacementSlot() = default;
  // Moves the version directory into the slot.
  virtual std::expected<void, RuntimeSetupError> displace(const std::filesystem::path& version) = 0;
  // Puts the displaced directory back where the version directory was.
  virtual std::expected<void, RuntimeSetupError> restore(const std::filesystem::path& version) = 0;
  // Marks the new version directory as installed.
  virtual std::expected<void, RuntimeSetupError> record_installation(
      const std::filesystem::path& version) = 0;
};

// The journal and ownership records that keep version directories safe across crashes. The store
// only needs their results; what they keep on disk is their own.
class ReplacementJournal {
 public:
  virtual ~ReplacementJournal() = default;
  // Completes or rolls back an interrupted replacement of `key`; true when it handled one.
  virtual std::expected<bool, RuntimeSetupError> recover(const RuntimeStore& store,
                                                         std::string_view key) = 0;
  virtual std::expected<std::unique_ptr<ReplacementSlot>, RuntimeSetupError> begin(
      const RuntimeStore& store, std::string_view key, const std::filesystem::path& version,
      const std::filesystem::path& staged) = 0;
  // Records that nobody uses the version directory yet.
  virtual std::expected<void, RuntimeSetupError> record_unused_runtime(
      const RuntimeStore& store, std::string_view key, const std::filesystem::path& version) = 0;
  // Whether backups of the key's replaced versions still wait to be retired.
  virtual std::expected<bool, RuntimeSetupError> has_pending_retirement(const RuntimeStore& store,
                                                                        std::string_view key) = 0;
};

class RuntimeStore {
 public:
  // Touches nothing on disk.
  explicit RuntimeStore(const std::filesystem::path& app_data_directory);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& versions_root() const { return versions_root_; }
  const std::filesystem::path& staging_root() const { return staging_; }
  const std::filesystem::path& active_receipt_path() const { return active_receipt_; }
  const std::filesystem::path& setup_status_path() const { return setup_status_; }
  const std::filesystem::path& install_lock_path() const { return install_lock_; }

  // Creates the root, versions and staging directories when missing, owner-only.
  std::expected<void, RuntimeSetupError> ensure() const;

  // Never waits: another holder gives RUNTIME_INSTALL_IN_PROGRESS.
  std::expected<RuntimeInstallLock, RuntimeSetupError> acquire_lock() const;
  // The waits poll the lock on `clock`; a pause ends early when `cancel` is requested.
  std::expected<RuntimeInstallLock, RuntimeSetupError> wait_for_lock(
      std::stop_token cancel, async_runtime::TimePoint deadline,
      const async_runtime::Clock& clock = async_runtime::steady_clock()) const;
  std::expected<RuntimeInstallLock, RuntimeSetupError> wait_for_update_lock(
      std::stop_token cancel, async_runtime::TimePoint deadline,
      const async_runtime::Clock& clock = async_runtime::steady_clock()) const;
  std::expected<RuntimeInstallLock, RuntimeSetupError> wait_for_lock_in(
      const LockWindow& window, std::stop_token cancel, async_runtime::TimePoint deadline,
      const async_runtime::Clock& clock) const;

  std::expected<std::filesystem::path, RuntimeSetupError> version_root(std::string_view key) const;
  std::expected<std::filesystem::path, RuntimeSetupError> replacement_backup_root(
      std::string_view key) const;
  std::expected<std::filesystem::path, RuntimeSetupError> staging_root(
      const contracts::RuntimeBundleManifest& manifest) const;

  // "active.json", or its backup when it is missing; nothing when neither exists.
  std::expected<std::optional<activation_receipt::StoredActivationReceipt>, RuntimeSetupError>
  read_active_receipt() const;
  // As read_active_receipt, after settling an interrupted replacement of the active version.
  std::expected<std::optional<activation_receipt::StoredActivationReceipt>, RuntimeSetupError>
  read_active(ReplacementJournal& journal) const;

  // Moves a verified staged tree into its version directory and records it as active.
  std::expected<activation_receipt::RuntimeActivationReceipt, RuntimeSetupError> activate(
      const contracts::RuntimeBundleManifest& manifest, const std::filesystem::path& staged,
      const std::filesystem::path& manifest_file,
      const std::optional<activation_receipt::StoredActivationReceipt>& active,
      ReplacementJournal& journal) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path versions_root_;
  std::filesystem::path staging_;
  std::filesystem::path active_receipt_;
  std::filesystem::path setup_status_;
  std::filesystem::path install_lock_;
};

// Absent is false, a directory true, anything else RUNTIME_PATH_INVALID; links are not followed.
std::expected<bool, RuntimeSetupError> directory_exists(const std::filesystem::path& path);
// The names in a directory, in listing order; a failed listing or entry is RUNTIME_IO_FAILED.
std::expected<std::vector<std::string>, RuntimeSetupError> entry_names(
    const std::filesystem::path& directory);
// Flushes a directory; any failure is RUNTIME_IO_FAILED.
std::expected<void, RuntimeSetupError> sync_directory(const std::filesystem::path& path);
// The entry `path` names, examined as itself: at or below the data folder this process holds the
// entry there (the held folder itself for its own path), elsewhere by path. errno is set when
// nothing is returned.
std::optional<struct stat> entry_status(const std::filesystem::path& path);
// Renames `from` to `to` as rename(2) does, each named in the folder that holds it; false with
// errno set when it failed.
bool rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Each of these goes through the data folder this process holds where the path is below it, so
// that a store whose data folder was moved aside (or swapped for another) is still found, and
// changed, in the folder held, never in the one now at its path.

}  // namespace caldermoss::runtime::store
