#pragma once

// Private files and directories of the vault, and the lock that keeps one process at a time in
// it. A private directory is ours with mode 0700; a private file is ours, regular, singly linked
// and 0600. Links are never followed where a private entry is expected. Every write reaches stable
// storage before it is moved into place or used.
//
// These helpers are shared beyond the vault (update store, maintenance, preferences); callers map
// the VaultError kinds to their own errors. A path in the data folder this process holds is
// taken in the folder held, wherever it now is: a folder since put at the path is never touched.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "secret/secret_buffer.hpp"
#include "secret_vault/error.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::secret_vault::filesystem {

inline constexpr std::size_t kReadPrivateCap = 4u * 1024u * 1024u;
inline constexpr std::string_view kLockFileName = "secret-vault.lock";
inline constexpr std::string_view kAtomicWritePrefix = ".vault-write-";

// An open private file; closed when released.
using PrivateFile = unique_fd::UniqueFd;

namespace platform {

// Opens read-write without following a final link. create_new: must not exist (an existing file
// is in_use), created 0600; otherwise it must exist. The opened file must be private.
std::expected<PrivateFile, VaultError> open_private_file(const std::filesystem::path& path,
                                                         bool create_new);
// The entry itself (not a link target) must be a private directory or a private file.
std::expected<void, VaultError> validate_private_path(const std::filesystem::path& path,
                                                      bool is_directory);
// Creates exactly this directory with mode 0700 (an existing path is storage_io) and checks it.
std::expected<void, VaultError> create_private_directory(const std::filesystem::path& path);
// fsync of the directory; storage_io on failure.
std::expected<void, VaultError> sync_directory(const std::filesystem::path& path);

}  // namespace platform

// The whole private file, at most kReadPrivateCap bytes (larger: unsupported_format).
std::expected<secret::SecretBuffer, VaultError> read_private(const std::filesystem::path& path);
// Creates a new private file with `bytes`, synced. Never replaces (an existing file is in_use).
std::expected<void, VaultError> write_private_new(const std::filesystem::path& path,
                                                  std::span<const std::byte> bytes);
// Replaces the content of `path` in one step: a synced temporary file in the same private
// directory is renamed over it, then the directory is synced.
std::expected<void, VaultError> write_private_atomic(const std::filesystem::path& path,
                                                     std::span<const std::byte> bytes);
std::expected<void, VaultError> sync_directory(const std::filesystem::path& path);
// Data and metadata of an open file to stable storage (fsync: the full flush on this platform).
std::expected<void, VaultError> sync_file(const PrivateFile& file);
// Renames a finished directory into place; never replaces an existing entry at `destination`
// (in_use when one is there). The caller syncs both parents.
std::expected<void, VaultError> publish_directory(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);
// `directory` must be private and every entry in it a private file, whatever its name.
std::expected<void, VaultError> validate_vault_entries(const std::filesystem::path& directory);

// Exclusive, non-waiting hold of a directory through its lock file. Released on destruction; the
// lock file stays for the next holder.
class VaultLock {
 public:
  static std::expected<VaultLock, VaultError> acquire(const std::filesystem::path& directory);

  VaultLock(VaultLock&&) noexcept = default;
  VaultLock& operator=(VaultLock&&) noexcept;
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;
  ~VaultLock();

  // The canonical path of the held directory (in the held data folder, the path it has there).
  const std::filesystem::path& root() const { return root_; }
  // Success when `path` resolves to the held directory; unsafe_path otherwise.
  std::expected<void, VaultError> assert_root(const std::filesystem::path& path) const;

 private:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  VaultLock(std::filesystem::path root, PrivateFile file, Identity identity)
      : root_(std::move(root)), file_(std::move(file)), identity_(identity) {}
  void release() noexcept;

  std::filesystem::path root_;
  PrivateFile file_;
  Identity identity_;
};

}  // namespace caldermoss::secret_vault::filesystem
