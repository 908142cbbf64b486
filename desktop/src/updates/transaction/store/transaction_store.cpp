/*
 * Keeps the update store, a private folder in the application data folder, for one holder at a
 * time: open() creates or checks the folder and takes its lock, and the returned object holds the
 * folders and the lock open for its lifetime. validate() compares those open descriptors with what
 * the paths name now, and the operations call it around their file access. Transaction and floor
 * reads go through read_bounded and then the record's own rules; their writes are checked against
 * the stored state first, then read back and compared. Catalogs live in stage folders below the
 * store and are written once, then only confirmed.
 */
#include "updates/transaction/store/transaction_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "file_access/identity.hpp"
#include "json/record.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "runtime/store/store.hpp"
#include "secret_vault/filesystem.hpp"
#include "updates/catalog/json/catalog_json.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/transaction/store/locks.hpp"

namespace caldermoss::updates::transaction_store {
namespace {

namespace vault_fs = secret_vault::filesystem;
using file_access::FileIdentity;
using unique_fd::UniqueFd;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// The path the store knows a folder by: in the held data folder the path as written (it names the
// entry there, and no link is followed on the way to it), elsewhere its canonical form.
std::expected<std::filesystem::path, UpdateError> canonical_path(
    const std::filesystem::path& path) {
  // Both forms are stable for a given folder, so validate() can compute the path again later and
  // compare it with the stored one.
  if (data_folder::below(path))
    return path.lexically_normal();
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec)
    return fail(UpdateError::storage_failed);
  return resolved;
}

std::expected<UniqueFd, UpdateError> open_directory(const std::filesystem::path& path) {
  auto fd = data_folder::open_folder(path);
  if (!fd)
    return fail(UpdateError::storage_failed);
  return std::move(*fd);
}

// The path still names the object held open: same device, inode, size, mode and times. A
// directory's size and times change with every entry made in it, by this application's other
// work as much as by anyone, so a directory is recognised by device, inode and mode.
std::expected<void, UpdateError> same_object(const std::filesystem::path& path, int fd) {
  const auto examined = runtime::store::entry_status(path);
  auto held = FileIdentity::of(fd);
  if (!examined || !held)
    return fail(UpdateError::storage_failed);
  const auto at_path = FileIdentity::from_stat(*examined);
  const bool same =
      held->is_directory() ? file_access::same_directory(*held, at_path) : at_path == *held;
  if (!same)
    return fail(UpdateError::storage_failed);
  return {};
}

// Asked of the store folder and the files in it; the application data folder above is held to
// validate_app_data instead.
std::expected<void, UpdateError> private_entry(const std::filesystem::path& path, bool directory) {
  if (!vault_fs::platform::validate_private_path(path, directory))
    return fail(UpdateError::storage_failed);
  return {};
}

}  // namespace

std::expected<void, UpdateError> validate_app_data(const std::filesystem::path& path) {
  if (!owned_files::unshared_directory(path))
    return fail(UpdateError::storage_failed);
  return {};
}

// Empty means that no entry exists, which callers read as "nothing stored yet". An oversized file
// gives transaction_invalid, and every other trouble storage_failed, so a file that cannot be read
// is not mistaken for a missing one.
std::expected<std::optional<std::string>, UpdateError> read_bounded(
    const std::filesystem::path& path, std::size_t cap) {
  if (!runtime::store::entry_status(path)) {
    // errno belongs to the failed status call just above; another call placed between the two
    // could overwrite it and turn a real error into "missing" or the reverse.
    if (errno == ENOENT)
      return std::nullopt;
    return fail(UpdateError::storage_failed);
  }
  auto file = vault_fs::platform::open_private_file(path, false);
  if (!file)
    return fail(UpdateError::storage_failed);
  struct stat held {};
  if (::fstat(file->get(), &held) != 0)
    return fail(UpdateError::storage_failed);
  // The size comes from the open descriptor, not the path, so it describes the very file that is
  // read below.
  if (static_cast<std::uint64_t>(held.st_size) > cap)
    return fail(UpdateError::transaction_invalid);
  // One byte past the cap tells a file that grew after it was examined.
  std::string bytes(cap + 1, '\0');
  std::size_t done = 0;
  // read may return less than asked, so it is repeated until end of file or a full buffer. With a
  // cap of 100 the buffer holds 101 bytes: a file of 100 ends with done at 100 and passes, one
  // that grew to 150 stops at 101 and is refused.
  while (done < bytes.size()) {
    const ssize_t n = ::read(file->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(UpdateError::storage_failed);
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  if (done > cap)
    return fail(UpdateError::transaction_invalid);
  bytes.resize(done);
  // Checked after the read: a file replaced at this path, or changed in size or times since it was
  // opened, no longer matches the descriptor, and its bytes are dropped.
  CALDERMOSS_CHECK(private_entry(path, false));
  CALDERMOSS_CHECK(same_object(path, file->get()));
  return std::optional<std::string>(std::move(bytes));
}

// Generation 0 stands for "no catalog accepted yet" and must have an empty digest; a later
// generation must have a full one. Both environments have to pass, so one bad floor makes the
// whole file invalid.
bool Floors::valid() const {
  const auto floor_valid = [](const CatalogFloor& f) {
    if (f.generation == 0)
      return f.envelope_sha256.empty();
    return f.generation <= runtime::requirements::kMaxExactInteger &&
           f.envelope_sha256.size() == 64 && digest::is_lower_hex(f.envelope_sha256);
  };
  return schema_version == 1 && floor_valid(staging) && floor_valid(production);
}

// The order matters: the application data folder is checked before anything is created in it, the
// store folder is checked before the lock file is opened in it, and validate() runs once the lock
// is held, so the caller gets a store whose paths and descriptors agree.
std::expected<TransactionStore, UpdateError> TransactionStore::open(
    const std::filesystem::path& app_data_directory, EnvironmentOrigins origins) {
  CALDERMOSS_CHECK(validate_app_data(app_data_directory));
  CALDERMOSS_TRY(app_data_path, canonical_path(app_data_directory));
  CALDERMOSS_TRY(app_data, open_directory(app_data_path));
  auto store_path = app_data_path / staging_paths::kStoreDirectory;
  if (!runtime::store::entry_status(store_path)) {
    if (errno != ENOENT)
      return fail(UpdateError::storage_failed);
    // The parent folder is synced because the new entry is recorded there; without that a power
    // loss could take the store folder away again.
    if (!vault_fs::platform::create_private_directory(store_path) ||
        !owned_files::full_sync(app_data.get()))
      return fail(UpdateError::storage_failed);
  }
  // Applies to a folder that was already there as much as to one just made.
  CALDERMOSS_CHECK(private_entry(store_path, true));
  CALDERMOSS_TRY(store, open_directory(store_path));
  CALDERMOSS_TRY(lock, locks::open_lock(store_path, locks::kStoreLockName));
  CALDERMOSS_TRY(locked, locks::try_lock(lock.get()));
  // The lock is not waited for: a second open of the same store, even in this process, gets
  // unavailable while the first one lives.
  if (locked == locks::Locked::busy)
    return fail(UpdateError::unavailable);
  // The descriptors move into the store together. Closing the lock's descriptor releases the lock,
  // so it has to live as long as the object.
  TransactionStore opened(std::move(app_data_path), std::move(store_path), std::move(app_data),
                          std::move(store), std::move(lock), std::move(origins));
  CALDERMOSS_CHECK(opened.validate());
  return opened;
}

std::expected<TransactionStore, UpdateError> TransactionStore::open(
    const std::filesystem::path& app_data_directory) {
  return open(app_data_directory, configured_origins());
}

// The origins come from the build's own catalog trust; record validation is given them on every
// read and write.
EnvironmentOrigins configured_origins() {
  auto built_in = catalog_trust::current();
  return {std::move(built_in.staging_base), std::move(built_in.production_base)};
}

// Must hold before the store's contents are relied on, and again after a read or write to notice a
// change in between. Any difference is an error; nothing is repaired or reopened here.
std::expected<void, UpdateError> TransactionStore::validate() const {
  CALDERMOSS_CHECK(validate_app_data(app_data_path_));
  CALDERMOSS_TRY(app_data_now, canonical_path(app_data_path_));
  CALDERMOSS_TRY(store_now, canonical_path(store_path_));
  // The stored paths were already in canonical form when open() made them, so a different result
  // now means that a folder on the way was moved or replaced by a link.
  if (app_data_now != app_data_path_ || store_now != store_path_)
    return fail(UpdateError::storage_failed);
  const auto lock_path = store_path_ / locks::kStoreLockName;
  CALDERMOSS_CHECK(private_entry(store_path_, true));
  CALDERMOSS_CHECK(private_entry(lock_path, false));
  CALDERMOSS_CHECK(same_object(app_data_path_, app_data_.get()));
  CALDERMOSS_CHECK(same_object(store_path_, store_.get()));
  // The lock file is compared by size and times as well, so nothing may write to it while the
  // store is open. If it were deleted and made again, a second process could lock the new file;
  // this check notices the exchange.
  CALDERMOSS_CHECK(same_object(lock_path, lock_.get()));
  return {};
}

// Does no validation of its own: callers run validate() before it, and afterwards either validate
// or read the file back.
std::expected<void, UpdateError> TransactionStore::write_file(std::string_view name,
                                                              std::string_view bytes) const {
  if (!vault_fs::write_private_atomic(store_path_ / name, std::as_bytes(std::span(bytes))))
    return fail(UpdateError::storage_failed);
  return {};
}

// An empty result means no transaction is stored. Text that does not parse or has the wrong
// members is transaction_invalid, while the record's own rules return their own code. The closing
// validate() makes sure the store was not exchanged during the read.
std::expected<std::optional<TransactionRecord>, UpdateError> TransactionStore::read() const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / kTransactionName, kTransactionCap));
  if (!bytes)
    return std::nullopt;
  auto parsed = catalog_json::parse(*bytes, kTransactionCap);
  if (!parsed)
    return fail(UpdateError::transaction_invalid);
  auto record = transaction_state::read_record(*parsed);
  if (!record)
    return fail(UpdateError::transaction_invalid);
  CALDERMOSS_CHECK(record->validate(origins_));
  CALDERMOSS_CHECK(validate());
  return std::optional(std::move(*record));
}

namespace {

// Decides from the stored record alone whether the next one may follow it. Either the same
// transaction goes on by one revision, or a new one starts at revision 1 once the old one is
// finished.
bool write_allowed(const std::optional<TransactionRecord>& current, const TransactionRecord& next,
                   WriteMode mode, std::uint64_t expected_revision,
                   const std::optional<AppRuntimeRequirement>& installed) {
  using transaction_state::TransactionStage;
  // With nothing stored there is nothing to continue, so just a new transaction at its first
  // revision is taken.
  if (!current)
    return mode == WriteMode::replace_with_new && next.revision == 1;
  // The caller's expected revision must be the stored one: if 4 is stored, 4 must be expected and
  // 5 written. A caller holding an older copy, say 3, is refused and does not overwrite newer
  // progress. The largest value is excluded because adding one would wrap to 0.
  if (mode == WriteMode::continuing)
    return next.id == current->id &&
           expected_revision != std::numeric_limits<std::uint64_t>::max() &&
           current->revision == expected_revision && next.revision == expected_revision + 1;
  if (next.revision != 1)
    return false;
  // Healthy and failed are final stages, so a record at either may be replaced by any valid new
  // one.
  if (current->stage == TransactionStage::healthy || current->stage == TransactionStage::failed)
    return true;
  // The application an activated transaction installed is running: its record has done its work.
  return next.stage == TransactionStage::staging && current->stage == TransactionStage::activated &&
         installed && *installed == current->requirement();
}

}  // namespace

// The record is validated before the stored one is read, so an invalid record fails without
// touching the disk. The rule in write_allowed is then applied to a fresh read, not to a copy the
// caller may have kept.
std::expected<void, UpdateError> TransactionStore::write_with_installed_app(
    const TransactionRecord& record, WriteMode mode, std::uint64_t expected_revision,
    const std::optional<AppRuntimeRequirement>& installed) const {
  CALDERMOSS_CHECK(record.validate(origins_));
  CALDERMOSS_TRY(current, read());
  if (!write_allowed(current, record, mode, expected_revision, installed))
    return fail(UpdateError::transaction_invalid);
  auto bytes = json::write(transaction_state::to_json(record));
  // The size is held to the same cap read() uses; a larger file would be written but then refused
  // on every later read.
  if (!bytes || bytes->size() > kTransactionCap)
    return fail(UpdateError::transaction_invalid);
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(write_file(kTransactionName, *bytes));
  // The read back goes through parsing and validation, and the comparison covers every member, so
  // a member lost in the JSON form shows up here as storage_failed.
  CALDERMOSS_TRY(written, read());
  if (!written || *written != record)
    return fail(UpdateError::storage_failed);
  return {};
}

namespace {

namespace record = json::record;
using Floor = record::Calls<catalog::read_floor>;

constexpr auto kFloors = record::fields<Floors>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Int<std::uint8_t>>("schemaVersion", &Floors::schema_version),
    record::required<Floor>("staging", &Floors::staging),
    record::required<Floor>("production", &Floors::production));

json::Value floors_json(const Floors& floors) {
  return record::write(kFloors, floors);
}

}  // namespace

// A missing file yields the default floors, so the first accepted catalog needs no special case. A
// file that exists but is invalid is an error and does not fall back to those defaults, which
// would forget the generations already accepted.
std::expected<Floors, UpdateError> TransactionStore::read_floors() const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(bytes, read_bounded(store_path_ / kFloorsName, kSmallRecordCap));
  Floors floors;
  if (bytes) {
    auto parsed = catalog_json::parse(*bytes, kSmallRecordCap);
    if (!parsed)
      return fail(UpdateError::transaction_invalid);
    auto read = record::read(kFloors, *parsed);
    if (!read || !read->valid())
      return fail(UpdateError::transaction_invalid);
    floors = std::move(*read);
  }
  CALDERMOSS_CHECK(validate());
  return floors;
}

std::expected<CatalogFloor, UpdateError> TransactionStore::floor(Environment environment) const {
  CALDERMOSS_TRY(floors, read_floors());
  return floors.of(environment);
}

std::expected<void, UpdateError> TransactionStore::accept_floor(
    const ReleaseBinding& release) const {
  CALDERMOSS_TRY(floors, read_floors());
  // A reference into the local copy: assigning to it changes one environment, and the other is
  // written back as it was read.
  CatalogFloor& floor =
      release.environment == Environment::production ? floors.production : floors.staging;
  // With a floor of generation 7, generation 6 is refused, 7 passes only with the same digest, and
  // 9 passes and becomes the new floor. Two different catalogs can therefore not both be accepted
  // under one generation.
  if (release.generation < floor.generation ||
      (release.generation == floor.generation && release.catalog_sha256 != floor.envelope_sha256))
    return fail(UpdateError::replay_rejected);
  floor = CatalogFloor{release.generation, release.catalog_sha256};
  // Refuses a malformed digest or a generation above the limit before writing, since read_floors
  // would reject the resulting file.
  if (!floors.valid())
    return fail(UpdateError::transaction_invalid);
  auto bytes = json::write(floors_json(floors));
  if (!bytes)
    return fail(UpdateError::storage_failed);
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(write_file(kFloorsName, *bytes));
  CALDERMOSS_TRY(written, read_floors());
  auto again = json::write(floors_json(written));
  if (!again || *again != *bytes)
    return fail(UpdateError::storage_failed);
  return {};
}

// The stage must lie exactly two levels below this store, as in store/a/b. A stage that is valid
// in itself but belongs to another store is stage_invalid.
std::expected<void, UpdateError> TransactionStore::validate_stage(const OwnedStage& stage) const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_CHECK(stage.validate());
  if (stage.path().parent_path().parent_path() != store_path_)
    return fail(UpdateError::stage_invalid);
  return {};
}

std::expected<std::string, UpdateError> TransactionStore::read_catalog(
    const OwnedStage& stage) const {
  CALDERMOSS_CHECK(validate_stage(stage));
  auto bytes = read_bounded(stage.path() / staging_paths::kCatalogName, kCatalogCap);
  // read_bounded reports an oversized file as transaction_invalid; here the file is a catalog, so
  // the code is translated. Other errors pass unchanged.
  if (!bytes)
    return fail(bytes.error() == UpdateError::transaction_invalid ? UpdateError::catalog_invalid
                                                                  : bytes.error());
  // A stage is expected to have its catalog, so a missing file is an error here, unlike in read().
  // An empty one is treated the same way further down.
  if (!*bytes)
    return fail(UpdateError::catalog_invalid);
  CALDERMOSS_CHECK(validate_stage(stage));
  if ((*bytes)->empty())
    return fail(UpdateError::catalog_invalid);
  return std::move(**bytes);
}

// Can be repeated with the same document: the first call puts the catalog in place, and a later
// one finds it and only compares. It never replaces a catalog with different bytes.
std::expected<void, UpdateError> TransactionStore::write_catalog(const OwnedStage& stage,
                                                                 std::string_view document) const {
  CALDERMOSS_CHECK(validate_stage(stage));
  if (document.empty() || document.size() > kCatalogCap)
    return fail(UpdateError::catalog_invalid);
  const auto catalog = stage.path() / staging_paths::kCatalogName;
  struct stat st {};
  // Looked up through the stage's open folder and without following a link, so a link under the
  // catalog's name counts as an existing entry and is left to read_catalog to judge.
  if (::fstatat(stage.descriptor(), staging_paths::kCatalogName.data(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    if (errno != ENOENT)
      return fail(UpdateError::storage_failed);
    CALDERMOSS_CHECK(stage.validate());
    const auto partial = stage.path() / staging_paths::kCatalogPartialName;
    // The document is first written under the partial name, so an interrupted write leaves no
    // half-written file under the catalog's name.
    if (!vault_fs::write_private_new(partial, std::as_bytes(std::span(document))))
      return fail(UpdateError::storage_failed);
    CALDERMOSS_TRY(written, stage.open_file(staging_paths::kCatalogPartialName, false));
    // Confirms that the partial name still stands for the file just opened before that name is
    // moved into place.
    CALDERMOSS_CHECK(stage.check_name(staging_paths::kCatalogPartialName, written.get()));
    // A catalog that appeared since the lookup above is not overwritten; that outcome ends as
    // storage_failed. The sync afterwards makes the rename itself last through a power loss.
    auto moved =
        owned_files::rename_no_replace(stage.descriptor(), staging_paths::kCatalogPartialName,
                                       stage.descriptor(), staging_paths::kCatalogName);
    if (!moved || *moved != owned_files::RenameOutcome::moved ||
        !owned_files::full_sync(stage.descriptor()))
      return fail(UpdateError::storage_failed);
  }
  // Both paths meet here: a catalog just moved into place and one found already there must each
  // equal the document byte for byte.
  CALDERMOSS_TRY(kept, read_catalog(stage));
  if (kept != document)
    return fail(UpdateError::catalog_invalid);
  return {};
}

// Separate from the store lock this object already holds. Empty means another holder has the
// transfer, which is not an error; on success the caller owns the lock and releases it by letting
// the returned object go.
std::expected<std::optional<TransferLock>, UpdateError> TransactionStore::try_transfer_owner()
    const {
  CALDERMOSS_CHECK(validate());
  CALDERMOSS_TRY(lock, locks::open_lock(store_path_, locks::kTransferLockName));
  CALDERMOSS_TRY(locked, locks::try_lock(lock.get()));
  if (locked == locks::Locked::busy)
    return std::nullopt;
  return std::optional<TransferLock>(std::move(lock));
}

}  // namespace caldermoss::updates::transaction_store
