/*
 * Keeps the managed runtime's directory tree: takes the install lock, reads the active receipt and
 * swaps a staged version into place. activate moves the staged directory to its version name first
 * and writes the receipt after that, with a journal slot holding what was displaced, so that a
 * failure up to the receipt can be undone. read_active repairs an interruption by bringing back
 * the directory the receipt names. The constructor just computes paths; acquire_lock creates the
 * directories through ensure.
 */
#include "runtime/store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "json/strict_json.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "runtime/store/state_file/state_file.hpp"

namespace caldermoss::runtime::store {

namespace fs = std::filesystem;
using namespace error::codes;
using activation_receipt::RuntimeActivationReceipt;
using activation_receipt::safe_key;
using activation_receipt::StoredActivationReceipt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxReceiptBytes = json::kDefaultMaxBytes;

// Mode 0700 is set on a directory that already existed too, and whatever the umask did at
// creation. EEXIST is accepted first and the type checked after, so a link or a file under that
// name gives path_invalid. In the data folder missing parents are made as well; elsewhere the
// parent must exist.
std::expected<void, RuntimeSetupError> ensure_directory(const fs::path& path) {
  // Below the data folder this process holds, through its descriptor: a folder moved away is
  // never made again at its old path.
  if (const auto at = data_folder::below(path.parent_path())) {
    auto parent = data_folder::make_below(at->folder, at->rest);
    if (!parent)
      return std::unexpected(io_failed);
    const std::string name = path.filename().string();
    if (::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(io_failed);
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(io_failed);
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(path_invalid);
    if (::fchmodat(parent->get(), name.c_str(), 0700, 0) != 0)
      return std::unexpected(io_failed);
    return {};
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(io_failed);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(io_failed);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(io_failed);
  return {};
}

// Reads a whole file without following a link; absence is reported apart from other failures.
std::expected<std::optional<std::string>, RuntimeSetupError> read_if_present(const fs::path& path) {
  // Absence can show up in two places: the folder may be missing, or the file in it. Other
  // failures become active_receipt_invalid, so an unreadable receipt is not taken for a store
  // without one.
  auto entry = data_folder::open_entry(path);
  if (!entry) {
    if (entry.error() == ENOENT)
      return std::optional<std::string>{};
    return std::unexpected(active_receipt_invalid);
  }
  auto bytes = owned_files::read_capped(entry->folder.get(), entry->name, kMaxReceiptBytes,
                                        owned_files::Ownership::any);
  if (bytes)
    return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().kind == owned_files::FileErrorKind::open_failed &&
      bytes.error().os_error == ENOENT)
    return std::optional<std::string>{};
  return std::unexpected(active_receipt_invalid);
}

// Device and inode together name one file, so two spellings or hard links match. If either side is
// missing the answer is false, and activate copies.
bool same_file(const fs::path& a, const fs::path& b) {
  const auto one = entry_status(a);
  const auto other = entry_status(b);
  return one && other && one->st_dev == other->st_dev && one->st_ino == other->st_ino;
}

// `source` copied over `target`, which is made owner-only where it is missing.
std::expected<void, RuntimeSetupError> copy_over(const fs::path& source, const fs::path& target) {
  auto from_folder = data_folder::open_entry(source);
  auto to_folder = data_folder::open_entry(target);
  if (!from_folder || !to_folder)
    return std::unexpected(io_failed);
  // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG test then turns it away.
  const unique_fd::UniqueFd from(::openat(from_folder->folder.get(), from_folder->name.c_str(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(io_failed);
  auto bytes = owned_files::read_to_end(from.get(), contracts::kMaxManifestBytes,
                                        static_cast<std::size_t>(st.st_size));
  const unique_fd::UniqueFd to(::openat(to_folder->folder.get(), to_folder->name.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                        0600));
  if (!bytes || !to || !owned_files::write_all(to.get(), *bytes) ||
      !owned_files::full_sync(to.get()))
    return std::unexpected(io_failed);
  return {};
}

}  // namespace

// Unlocks explicitly because a flock belongs to the open file: closing alone would leave it held
// while a forked child still has a copy of the descriptor. An object without a descriptor unlocks
// nothing.
RuntimeInstallLock::~RuntimeInstallLock() {
  if (fd_)
    (void)::flock(fd_.get(), LOCK_UN);
}

namespace {
// Head of this thread's list of held locks, linked through outer_; other threads have their own.
thread_local const HeldInstallLock* innermost_held = nullptr;
}  // namespace

// The list stores this object's address, so the object must stay where it is, and nested holders
// must be destroyed in reverse order on the thread that made them.
HeldInstallLock::HeldInstallLock(const RuntimeStore& store, RuntimeInstallLock lock)
    : path_(store.install_lock_path()), lock_(std::move(lock)), outer_(innermost_held) {
  innermost_held = this;
}

// The entry leaves the list before lock_ is released, as members are destroyed after this body.
HeldInstallLock::~HeldInstallLock() {
  innermost_held = outer_;
}

// Compares the path as written, not the file. With B taken inside A, a question about A passes B
// and finds A through outer_.
bool HeldInstallLock::held_here(const fs::path& path) {
  for (const HeldInstallLock* held = innermost_held; held != nullptr; held = held->outer_) {
    if (held->path_ == path)
      return true;
  }
  return false;
}

// Touches no disk. Members are initialised in declaration order, so root_ must be declared ahead
// of the paths built from it.
RuntimeStore::RuntimeStore(const fs::path& app_data_directory)
    : root_(app_data_directory / "managed-runtime"),
      versions_root_(root_ / "versions"),
      staging_(root_ / "staging"),
      active_receipt_(root_ / "active.json"),
      setup_status_(root_ / "setup-state.json"),
      install_lock_(root_ / "install.lock") {}

// The root comes first, as the other two lie in it.
std::expected<void, RuntimeSetupError> RuntimeStore::ensure() const {
  CALDERMOSS_CHECK(ensure_directory(root_));
  CALDERMOSS_CHECK(ensure_directory(versions_root_));
  CALDERMOSS_CHECK(ensure_directory(staging_));
  return {};
}

// Makes one attempt without waiting. flock treats each open separately, so a second call in the
// same process is refused too while the first lock lives. A failure after the flock releases it,
// since the descriptor closes on return.
std::expected<RuntimeInstallLock, RuntimeSetupError> RuntimeStore::acquire_lock() const {
  CALDERMOSS_CHECK(ensure());
  // The lock of the store in the data folder held: two copies, one of them on a folder moved
  // aside, never lock two different files.
  auto entry = data_folder::open_entry(install_lock_);
  if (!entry)
    return std::unexpected(io_failed);
  unique_fd::UniqueFd fd(::openat(entry->folder.get(), entry->name.c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(io_failed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(io_failed);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(path_invalid);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(errno == EWOULDBLOCK ? install_in_progress : io_failed);
  }
  const std::string holder = "pid=" + std::to_string(::getpid()) + "\n";
  // Truncated first, or a shorter pid would leave digits of the last holder behind, as with pid=77
  // over pid=4321. The flock, not this text, keeps others out.
  if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
      !owned_files::write_all(fd.get(), holder) || !owned_files::full_sync(fd.get()))
    return std::unexpected(io_failed);
  return RuntimeInstallLock(std::move(fd));
}

std::expected<RuntimeInstallLock, RuntimeSetupError> RuntimeStore::wait_for_lock(
    std::stop_token cancel, Clock::time_point deadline, const async_runtime::Clock& clock) const {
  return wait_for_lock_in({kSetupLockWindow, 100}, cancel, deadline, clock);
}

std::expected<RuntimeInstallLock, RuntimeSetupError> RuntimeStore::wait_for_update_lock(
    std::stop_token cancel, Clock::time_point deadline, const async_runtime::Clock& clock) const {
  return wait_for_lock_in({kUpdateLockWindow, 18000}, cancel, deadline, clock);
}

// Two limits apply and end differently: past the caller's deadline the result is
// verification_timed_out, past the window it is the busy error of the last attempt. With a 10 s
// window, a deadline 4 s away and a poll of 100 ms, a pause starting at 3.95 s is cut to 50 ms,
// and the next round reports the timeout.
std::expected<RuntimeInstallLock, RuntimeSetupError> RuntimeStore::wait_for_lock_in(
    const LockWindow& window, std::stop_token cancel, Clock::time_point deadline,
    const async_runtime::Clock& clock) const {
  const Clock::time_point window_end = clock.now() + window.length;
  const Clock::time_point end = std::min(window_end, deadline);
  for (std::size_t attempt = 0; attempt < window.attempts; ++attempt) {
    if (cancel.stop_requested())
      return std::unexpected(setup_cancelled);
    if (clock.now() >= deadline)
      return std::unexpected(verification_timed_out);
    // A thread that already holds this lock would be refused by its own flock and wait in vain, so
    // it gets a borrowed one.
    if (HeldInstallLock::held_here(install_lock_))
      return RuntimeInstallLock::borrowed();
    auto lock = acquire_lock();
    if (lock)
      return lock;
    // Only the two busy errors lead to another round; others go back at once.
    if (lock.error() != install_in_progress && lock.error() != update_store_busy)
      return lock;
    const Clock::time_point now = clock.now();
    if (now >= window_end)
      return lock;
    // The deadline can pass during the attempt, which puts end behind now; the pause is then zero,
    // not negative.
    const auto left = end > now ? end - now : Clock::duration::zero();
    // A cancel ends the pause; the next round reports it.
    (void)async_runtime::sleep_for(clock, std::min<Clock::duration>(left, window.poll), cancel);
  }
  // The attempts ran out before the time did. Cancel and deadline are looked at again, then one
  // last attempt decides, so 100 rounds allow up to 101 tries.
  if (cancel.stop_requested())
    return std::unexpected(setup_cancelled);
  if (clock.now() >= deadline)
    return std::unexpected(verification_timed_out);
  return acquire_lock();
}

// The key is checked before it is joined, so a refused one does not become part of a path.
std::expected<fs::path, RuntimeSetupError> RuntimeStore::version_root(std::string_view key) const {
  if (!safe_key(key))
    return std::unexpected(active_receipt_invalid);
  return versions_root_ / std::string(key);
}

// For 2.1.0-b7 this is .2.1.0-b7.replacement in the versions directory itself, so read_active can
// bring it back with one rename.
std::expected<fs::path, RuntimeSetupError> RuntimeStore::replacement_backup_root(
    std::string_view key) const {
  if (!safe_key(key))
    return std::unexpected(active_receipt_invalid);
  return versions_root_ / ("." + std::string(key) + ".replacement");
}

// The key comes from the manifest here, so a bad one is manifest_invalid rather than a receipt
// error.
std::expected<fs::path, RuntimeSetupError> RuntimeStore::staging_root(
    const contracts::RuntimeBundleManifest& manifest) const {
  const std::string key = manifest.bundle_version + "-" + manifest.build.id;
  if (!safe_key(key))
    return std::unexpected(manifest_invalid);
  return staging_ / key;
}

// The backup is read only when the target is missing, which is the gap atomic_write_json leaves
// between its two renames. A target that is there but cannot be parsed is an error and does not
// fall back.
std::expected<std::optional<StoredActivationReceipt>, RuntimeSetupError>
RuntimeStore::read_active_receipt() const {
  CALDERMOSS_TRY(bytes, read_if_present(active_receipt_));
  if (!bytes) {
    CALDERMOSS_TRY_ASSIGN(bytes, read_if_present(state_file::backup_path(active_receipt_)));
    if (!bytes)
      return std::optional<StoredActivationReceipt>{};
  }
  CALDERMOSS_TRY(receipt, StoredActivationReceipt::parse(*bytes));
  return std::optional<StoredActivationReceipt>(std::move(receipt));
}

// The journal is asked first, and if it handled the key the disk is left as recover put it.
// Otherwise a missing version directory is restored from its replacement backup. With neither
// present the receipt is still returned, so callers must not take it as proof that the directory
// exists.
std::expected<std::optional<StoredActivationReceipt>, RuntimeSetupError> RuntimeStore::read_active(
    ReplacementJournal& journal) const {
  CALDERMOSS_TRY(receipt, read_active_receipt());
  if (!receipt)
    return receipt;
  const std::string& key = receipt->version_key();
  CALDERMOSS_TRY(version, version_root(key));
  CALDERMOSS_TRY(backup, replacement_backup_root(key));
  CALDERMOSS_TRY(handled, journal.recover(*this, key));
  if (handled)
    return receipt;
  CALDERMOSS_TRY(version_present, directory_exists(version));
  if (version_present)
    return receipt;
  CALDERMOSS_TRY(backup_present, directory_exists(backup));
  if (backup_present && !rename_entry(backup, version))
    return std::unexpected(activation_recovery_failed);
  return receipt;
}

std::expected<RuntimeActivationReceipt, RuntimeSetupError> RuntimeStore::activate(
    const contracts::RuntimeBundleManifest& manifest, const fs::path& staged,
    const fs::path& manifest_file, const std::optional<StoredActivationReceipt>& active,
    ReplacementJournal& journal) const {
  const std::string key = manifest.bundle_version + "-" + manifest.build.id;
  CALDERMOSS_TRY(version, version_root(key));
  // An interrupted replacement of this key is settled before its directory is looked at or
  // displaced again.
  CALDERMOSS_TRY(recovered, journal.recover(*this, key));
  (void)recovered;

  // With 2.0.0-a1 active, activating 2.1.0-b7 records 2.0.0-a1 as previous. Activating 2.1.0-b7
  // again carries that entry over, so a version is not recorded as its own predecessor.
  std::optional<std::string> previous;
  if (active)
    previous = active->version_key() != key ? std::optional(active->version_key())
                                            : active->previous_version_key();
  CALDERMOSS_TRY(receipt, RuntimeActivationReceipt::from_manifest(manifest, std::move(previous)));

  CALDERMOSS_TRY(staged_present, directory_exists(staged));
  if (!staged_present)
    return std::unexpected(activation_failed);

  const fs::path staged_manifest = staged / kManifestFileName;
  // When the given manifest already is the staged one, copying would just truncate and rewrite the
  // same file.
  if (!same_file(manifest_file, staged_manifest))
    CALDERMOSS_CHECK(copy_over(manifest_file, staged_manifest));

  std::unique_ptr<ReplacementSlot> slot;
  CALDERMOSS_TRY(version_present, directory_exists(version));
  // The version is installed already, as in a repair. A rename cannot replace a directory that has
  // content, so the old one is first displaced through a journal slot, whose restore can return
  // it.
  if (version_present) {
    CALDERMOSS_TRY_ASSIGN(slot, journal.begin(*this, key, version, staged));
    CALDERMOSS_CHECK(slot->displace(version));
  }

  if (!rename_entry(staged, version)) {
    if (slot)
      CALDERMOSS_CHECK(slot->restore(version));
    return std::unexpected(activation_failed);
  }
  // The rename changed both directories, so both are flushed before the receipt names the new
  // version.
  CALDERMOSS_CHECK(sync_directory(versions_root_));
  CALDERMOSS_CHECK(sync_directory(staging_));

  // Undone in reverse: the new directory goes back to staging to free the name, then the displaced
  // one returns. If the first step fails the name is still taken, so restore is not tried.
  if (auto written = state_file::atomic_write_json(active_receipt_, to_json(receipt)); !written) {
    if (!rename_entry(version, staged))
      return std::unexpected(activation_recovery_failed);
    if (slot)
      CALDERMOSS_CHECK(slot->restore(version));
    return std::unexpected(written.error());
  }

  // Recorded after the receipt, so a version that was moved back out above leaves no such record.
  CALDERMOSS_CHECK(journal.record_unused_runtime(*this, key, version));
  if (slot)
    CALDERMOSS_CHECK(slot->record_installation(version));
  return receipt;
}

// Relies on entry_status leaving the cause in errno: ENOENT is an ordinary false. Something other
// than a directory under the name is path_invalid, so callers do not mistake it for a free name.
std::expected<bool, RuntimeSetupError> directory_exists(const fs::path& path) {
  const auto st = entry_status(path);
  if (!st) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(io_failed);
  }
  if (!S_ISDIR(st->st_mode))
    return std::unexpected(path_invalid);
  return true;
}

std::expected<std::vector<std::string>, RuntimeSetupError> entry_names(const fs::path& directory) {
  auto folder = data_folder::open_folder(directory);
  if (!folder)
    return std::unexpected(io_failed);
  DIR* listing = ::fdopendir(folder->get());
  if (listing == nullptr)
    return std::unexpected(io_failed);
  (void)folder->release();  // the listing owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno before each call tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr)
      break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  // Taken before closedir can change errno. A listing cut short fails as a whole, so callers do
  // not work from a partial set of names.
  const bool complete = errno == 0;
  ::closedir(listing);
  if (!complete)
    return std::unexpected(io_failed);
  return names;
}

std::expected<void, RuntimeSetupError> sync_directory(const fs::path& path) {
  auto fd = data_folder::open_folder(path);
  if (!fd || !owned_files::full_sync(fd->get()))
    return std::unexpected(io_failed);
  return {};
}

// On failure errno carries the cause, and the caller must read it before another call overwrites
// it.
std::optional<struct stat> entry_status(const fs::path& path) {
  const auto examined = data_folder::status(path);
  if (!examined) {
    errno = examined.error();
    return std::nullopt;
  }
  return *examined;
}

// Both folders are opened before the rename, so nothing moves unless both ends can be reached. If
// both fail to open, errno holds the source's cause.
bool rename_entry(const fs::path& from, const fs::path& to) {
  auto source = data_folder::open_entry(from);
  auto target = data_folder::open_entry(to);
  if (!source || !target) {
    errno = !source ? source.error() : target.error();
    return false;
  }
  return ::renameat(source->folder.get(), source->name.c_str(), target->folder.get(),
                    target->name.c_str()) == 0;
}

}  // namespace caldermoss::runtime::store
