#include "secret_vault/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "secret_vault/crypto.hpp"
#include "secret_vault/detail/vault_state.hpp"
#include "secret_vault/schema.hpp"

namespace caldermoss::secret_vault {
namespace {

namespace fsys = filesystem;

// Removes a half-built vault directory unless it was published: its files (the key, the
// database and SQLite's companions), then the directory, in the data folder this copy holds.
class UnpublishedDirectory {
 public:
  explicit UnpublishedDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  UnpublishedDirectory(const UnpublishedDirectory&) = delete;
  UnpublishedDirectory& operator=(const UnpublishedDirectory&) = delete;
  ~UnpublishedDirectory() {
    if (!armed_)
      return;
    auto entry = data_folder::open_entry(path_);
    if (!entry)
      return;
    const unique_fd::UniqueFd staging(::openat(entry->folder.get(), entry->name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging) {
      for (const auto& name : owned_files::names_in(staging.get()))
        (void)::unlinkat(staging.get(), name.c_str(), 0);
    }
    (void)::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR);
  }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Whether `path` names an entry (a link not followed unless `follow`), looked for in the data
// folder this copy holds; `error` is the errno of a failed look.
bool exists_at(const std::filesystem::path& path, int& error, bool follow = false) {
  auto entry = data_folder::open_entry(path);
  if (!entry) {
    error = entry.error();
    return false;
  }
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) ==
      0) {
    error = 0;
    return true;
  }
  error = errno;
  return false;
}

// Builds a complete vault in a staging directory beside `vault_dir` and moves it into place with
// one rename, so a crash leaves either no vault or a whole one.
std::expected<void, VaultError> initialize_directory(const std::filesystem::path& root,
                                                     const std::filesystem::path& vault_dir) {
  CALDERMOSS_TRY(key, crypto::VaultKey::generate());
  const auto staging = root / (std::string(kStagingPrefix) + digest::hex(key.vault_id()));
  if (auto made = fsys::platform::create_private_directory(staging); !made)
    return made;
  UnpublishedDirectory guard(staging);

  if (auto w = fsys::write_private_new(staging / kMasterKeyFileName, key.file_bytes()); !w)
    return w;
  if (auto w = fsys::write_private_new(staging / kDatabaseFileName, {}); !w)
    return w;
  {
    CALDERMOSS_TRY(connection, schema::connect(staging / kDatabaseFileName));
    if (auto init = schema::initialize(connection, key); !init)
      return init;
    if (auto closed = connection.close(); !closed)
      return closed;
  }
  if (auto synced = fsys::sync_directory(staging); !synced)
    return synced;
  int error = 0;
  if (exists_at(vault_dir, error))
    return std::unexpected(VaultError::in_use);
  if (error != ENOENT)
    return std::unexpected(VaultError::storage_io);
  if (auto published = fsys::publish_directory(staging, vault_dir); !published)
    return published;
  guard.disarm();
  return fsys::sync_directory(root);
}

}  // namespace

Vault::Vault(std::unique_ptr<detail::VaultState> state) : state_(std::move(state)) {}
Vault::Vault(Vault&&) noexcept = default;
Vault& Vault::operator=(Vault&&) noexcept = default;
Vault::~Vault() = default;

const std::filesystem::path& Vault::directory() const {
  return state_->directory;
}

std::expected<Vault, VaultError> Vault::open(const std::filesystem::path& root) {
  // The data folder a copy holds is never made again at its path: gone from there, it is
  // elsewhere, and the vault opens nothing.
  if (!data_folder::below(root)) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
      return std::unexpected(VaultError::storage_io);
  }
  CALDERMOSS_TRY(lock, fsys::VaultLock::acquire(root));
  return open_with_lock(root, std::make_shared<fsys::VaultLock>(std::move(lock)));
}

std::expected<Vault, VaultError> Vault::open_with_lock(const std::filesystem::path& root,
                                                       std::shared_ptr<fsys::VaultLock> lock) {
  if (!lock)
    return std::unexpected(VaultError::invalid_input);
  CALDERMOSS_CHECK(lock->assert_root(root));

  const auto vault_dir = root / kVaultDirectoryName;
  int error = 0;
  if (!exists_at(vault_dir, error)) {
    if (error != ENOENT)
      return std::unexpected(VaultError::storage_io);
    CALDERMOSS_CHECK(initialize_directory(root, vault_dir));
  }

  CALDERMOSS_CHECK(fsys::validate_vault_entries(vault_dir));
  const auto key_path = vault_dir / kMasterKeyFileName;
  if (!exists_at(key_path, error, true))
    return std::unexpected(VaultError::missing_master_key);
  CALDERMOSS_TRY(key, crypto::VaultKey::load(key_path));
  const auto db_path = vault_dir / kDatabaseFileName;
  if (!exists_at(db_path, error, true))
    return std::unexpected(VaultError::missing_database);
  CALDERMOSS_TRY(connection, schema::connect(db_path));
  CALDERMOSS_CHECK(schema::verify(connection, key));
  // SQLite may have created its companion files while opening; they must be private too.
  CALDERMOSS_CHECK(fsys::validate_vault_entries(vault_dir));

  auto state = std::make_unique<detail::VaultState>(
      detail::VaultState{std::move(lock), std::move(key), vault_dir, std::move(connection)});
  return Vault(std::move(state));
}

}  // namespace caldermoss::secret_vault
