/*
 * Keeps an on-disk journal for replacing a live version directory, so that an interrupted
 * replacement can be finished or undone. begin writes the identities of the old and the new
 * directory into a slot's intent; displace then moves the old one into the slot, the new one has
 * to reach the live path, and record_installation writes the completion marker. restore is the way
 * back from displace. recover reads a key's slots again and works out from the marker, the backup
 * and the live directory how far each one got.
 */
#include "runtime/repair_journal/repair_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/archive/tree.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::repair_journal {
namespace {

namespace fs = std::filesystem;
using namespace error::codes;

// Fresh slot names are drawn until one is free; a full key directory does not loop forever.
constexpr int kSlotNameAttempts = 64;

enum class Entry { absent, directory, other };

std::expected<Entry, RuntimeSetupError> look(const fs::path& path) {
  CALDERMOSS_TRY(present, store::directory_exists(path));
  return present ? Entry::directory : Entry::absent;
}

// A store directory that must exist: absent is an I/O failure, a link or file an invalid path.
std::expected<void, RuntimeSetupError> real_directory(const fs::path& path) {
  CALDERMOSS_TRY(present, store::directory_exists(path));
  if (!present)
    return std::unexpected(io_failed);
  return {};
}

// Keys become path components under the versions, staging and journal directories, so this runs
// before a path built from one is touched.
std::expected<void, RuntimeSetupError> check_key(std::string_view key) {
  if (!activation_receipt::safe_key(key))
    return std::unexpected(active_receipt_invalid);
  return {};
}

std::expected<void, RuntimeSetupError> sync_parent(const fs::path& path) {
  if (!path.has_parent_path())
    return std::unexpected(repair_journal_invalid);
  return store::sync_directory(path.parent_path());
}

fs::path key_directory(const store::RuntimeStore& store, std::string_view key) {
  return store.root() / kJournalDirectory / std::string(key);
}

// A slot directory that removes itself unless kept.
class SlotGuard {
 public:
  explicit SlotGuard(fs::path path) : path_(std::move(path)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (kept_)
      return;
    // The result is dropped because a destructor cannot report it. A slot left behind is passed
    // over later: read_journal skips an empty one, and recover skips one whose intent has no
    // backup.
    if (auto entry = data_folder::open_entry(path_))
      (void)archive::remove_entry_at(entry->folder.get(), entry->name.c_str());
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

std::expected<fs::path, RuntimeSetupError> create_slot(const fs::path& key_dir) {
  auto folder = data_folder::open_folder(key_dir);
  if (!folder)
    return std::unexpected(io_failed);
  for (int attempt = 0; attempt < kSlotNameAttempts; ++attempt) {
    auto suffix = random::token(6, random::kAlphanumeric);
    if (!suffix)
      return std::unexpected(io_failed);
    fs::path slot = key_dir / (".tmp" + std::string(suffix->reveal()));
    // mkdirat tests and takes the name in one call: EEXIST means the name is in use and another is
    // drawn, so no two replacements share a slot.
    if (::mkdirat(folder->get(), slot.filename().c_str(), 0777) == 0)
      return slot;
    if (errno != EEXIST)
      return std::unexpected(io_failed);
  }
  return std::unexpected(io_failed);
}

std::optional<DirectoryIdentity> identity_member(const json::Value* value) {
  if (value == nullptr)
    return std::nullopt;
  return identity_from_json(*value);
}

}  // namespace

json::Value intent_json(const RepairIntent& intent) {
  json::Value out = json::Value::object();
  out["schema_version"] = intent.schema_version;
  out["key"] = intent.key;
  out["slot"] = intent.slot;
  out["displaced"] = identity_json(intent.displaced);
  out["installed"] = identity_json(intent.installed);
  if (intent.boot_id)
    out["boot_id"] = *intent.boot_id;
  else
    out["boot_id"] = nullptr;
  out["owners_settled"] = intent.owners_settled;
  return out;
}

// Reads an intent from its object form or from an array of seven values in the order of the
// assignments below. `key` and `slot` are the names of the directories the file was found in and
// must equal those inside it, so an intent copied from slot .tmpAAAAAA into .tmpBBBBBB yields
// none.
std::optional<RepairIntent> parse_intent(std::string_view text, std::string_view key,
                                         std::string_view slot) {
  auto root = json::parse(text, {.max_bytes = kMaxRecordBytes});
  if (!root)
    return std::nullopt;
  const json::Value *schema = nullptr, *key_v = nullptr, *slot_v = nullptr, *displaced = nullptr,
                    *installed = nullptr, *boot = nullptr, *settled = nullptr;
  if (root->is_array()) {
    if (root->size() != 7)
      return std::nullopt;
    const json::Value& a = *root;
    schema = &a[0], key_v = &a[1], slot_v = &a[2], displaced = &a[3], installed = &a[4];
    boot = &a[5], settled = &a[6];
  } else if (root->is_object()) {
    for (const auto& [name, value] : root->items()) {
      const json::Value** member = name == "schema_version"   ? &schema
                                   : name == "key"            ? &key_v
                                   : name == "slot"           ? &slot_v
                                   : name == "displaced"      ? &displaced
                                   : name == "installed"      ? &installed
                                   : name == "boot_id"        ? &boot
                                   : name == "owners_settled" ? &settled
                                                              : nullptr;
      if (member == nullptr)
        return std::nullopt;
      *member = &value;
    }
  } else {
    return std::nullopt;
  }
  // A missing boot_id reads as unknown. Missing identities are not tested here because
  // identity_member turns their null pointers into none, which is refused below.
  if (schema == nullptr || key_v == nullptr || slot_v == nullptr || settled == nullptr)
    return std::nullopt;

  RepairIntent intent;
  auto version = json::as_integer<std::uint32_t>(*schema);
  auto key_text = json::as_string(*key_v);
  auto slot_text = json::as_string(*slot_v);
  auto settled_flag = json::as_bool(*settled);
  auto displaced_id = identity_member(displaced);
  auto installed_id = identity_member(installed);
  // Equal identities are refused because recover tells by identity which of the two directories is
  // at the live path.
  if (!version || *version != 1 || !key_text || *key_text != key || !slot_text ||
      *slot_text != slot || !settled_flag || !displaced_id || !installed_id ||
      *displaced_id == *installed_id)
    return std::nullopt;
  intent.key = std::move(*key_text);
  intent.slot = std::move(*slot_text);
  intent.displaced = *displaced_id;
  intent.installed = *installed_id;
  intent.owners_settled = *settled_flag;
  if (boot != nullptr && !boot->is_null()) {
    auto boot_text = json::as_string(*boot);
    if (!boot_text || !boot_identity::valid(*boot_text))
      return std::nullopt;
    intent.boot_id = std::move(*boot_text);
  }
  return intent;
}

// None means that there is no such file, which callers take as a state of the slot; a link,
// another kind of entry or more than kMaxRecordBytes is an error instead.
std::expected<std::optional<std::string>, RuntimeSetupError> receipt_bytes(const fs::path& path) {
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return entry.error() == ENOENT
               ? std::expected<std::optional<std::string>, RuntimeSetupError>(std::nullopt)
               : std::unexpected(io_failed);
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(io_failed);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return std::unexpected(repair_journal_invalid);
  auto bytes = owned_files::read_capped(entry->folder.get(), entry->name, kMaxRecordBytes,
                                        owned_files::Ownership::any);
  if (!bytes) {
    using Kind = owned_files::FileErrorKind;
    // Replaced between the look and the read: judged as what it has become.
    if (bytes.error().kind == Kind::not_regular || bytes.error().kind == Kind::too_large ||
        (bytes.error().kind == Kind::open_failed && bytes.error().os_error == ELOOP))
      return std::unexpected(repair_journal_invalid);
    return std::unexpected(io_failed);
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The identity check catches a live directory exchanged since begin. The slot is flushed before
// the live path's parent, so the new name is on disk before the old one's removal is forced there.
std::expected<void, RuntimeSetupError> RepairSlot::displace(const fs::path& live) {
  CALDERMOSS_TRY(identity, mac_identity(live));
  if (identity != intent_.displaced)
    return std::unexpected(repair_journal_invalid);
  if (!store::rename_entry(live, backup_path()))
    return std::unexpected(activation_failed);
  CALDERMOSS_CHECK(store::sync_directory(path_));
  return sync_parent(live);
}

// Undoes displace. The live path must be empty and the backup must be the displaced directory. No
// marker is written: recover passes over a slot whose backup is gone, so a repeated recovery does
// nothing more with it.
std::expected<void, RuntimeSetupError> RepairSlot::restore(const fs::path& live) {
  CALDERMOSS_TRY(present, identity_if_present(live));
  if (present)
    return std::unexpected(repair_journal_invalid);
  CALDERMOSS_TRY(backup, validate_backup());
  if (!backup)
    return std::unexpected(repair_journal_invalid);
  if (!store::rename_entry(backup_path(), live))
    return std::unexpected(activation_recovery_failed);
  CALDERMOSS_CHECK(sync_parent(live));
  return store::sync_directory(path_);
}

// The marker comes last because recover stops looking at a slot once it is there. A crash before
// it is written leaves the backup and the new directory in place, and recover then calls this
// again.
std::expected<void, RuntimeSetupError> RepairSlot::record_installation(const fs::path& live) {
  CALDERMOSS_TRY(installed, intent_.installed.matches_directory(live));
  if (!installed)
    return std::unexpected(repair_journal_invalid);
  CALDERMOSS_TRY(backup, validate_backup());
  if (!backup)
    return std::unexpected(repair_journal_invalid);
  CALDERMOSS_CHECK(state_file::atomic_write_json(path_ / kCompleteFile, json::Value(1)));
  return store::sync_directory(path_);
}

// False means that no backup lies in the slot, because displace did not get that far or the
// directory was moved out again. A directory with another identity is an error, so it cannot be
// put back as the old version.
std::expected<bool, RuntimeSetupError> RepairSlot::validate_backup() const {
  CALDERMOSS_TRY(entry, look(backup_path()));
  if (entry == Entry::absent)
    return false;
  if (entry == Entry::other)
    return std::unexpected(path_invalid);
  CALDERMOSS_TRY(matches, intent_.displaced.matches_directory(backup_path()));
  if (!matches)
    return std::unexpected(repair_journal_invalid);
  return true;
}

// The marker is the JSON number 1. Other content is an error and not false, since taking a damaged
// marker for an unfinished replacement could make recover move directories.
std::expected<bool, RuntimeSetupError> RepairSlot::complete() const {
  CALDERMOSS_TRY(bytes, receipt_bytes(path_ / kCompleteFile));
  if (!bytes)
    return false;
  auto value =
      json::parse(*bytes, {.max_bytes = kMaxRecordBytes, .numbers = json::Numbers::integers_only});
  if (!value)
    return std::unexpected(repair_journal_invalid);
  auto number = json::as_integer<std::uint32_t>(*value);
  if (!number || *number != 1)
    return std::unexpected(repair_journal_invalid);
  return true;
}

std::expected<RepairSlot, RuntimeSetupError> begin(const store::RuntimeStore& store,
                                                   std::string_view key, const fs::path& live,
                                                   const fs::path& staged) {
  CALDERMOSS_CHECK(check_key(key));
  // recover rebuilds the live path from the key alone, so a replacement anywhere else could not be
  // found again.
  if (live != store.versions_root() / std::string(key) ||
      staged != store.staging_root() / std::string(key))
    return std::unexpected(repair_journal_invalid);
  CALDERMOSS_CHECK(real_directory(store.root()));
  CALDERMOSS_CHECK(real_directory(store.versions_root()));
  CALDERMOSS_CHECK(real_directory(store.staging_root()));

  RepairIntent intent;
  intent.key = std::string(key);
  CALDERMOSS_TRY_ASSIGN(intent.displaced, mac_identity(live));
  CALDERMOSS_TRY_ASSIGN(intent.installed, mac_identity(staged));
  if (intent.displaced == intent.installed)
    return std::unexpected(repair_journal_invalid);
  // Asked before anything is created, so a failure leaves nothing behind. A directory without a
  // use receipt counts as not settled.
  CALDERMOSS_TRY_ASSIGN(intent.owners_settled,
                        runtime_ownership::runtime_use_was_settled(store, key, intent.displaced));

  const fs::path journal_root = store.root() / kJournalDirectory;
  const fs::path key_dir = key_directory(store, key);
  CALDERMOSS_CHECK(ensure_directory(journal_root));
  CALDERMOSS_CHECK(ensure_directory(key_dir));

  CALDERMOSS_TRY(slot, create_slot(key_dir));
  SlotGuard guard(slot);
  intent.slot = slot.filename().string();
  if (!text::is_valid_utf8(intent.slot))
    return std::unexpected(repair_journal_invalid);
  intent.boot_id = boot_identity::current();

  // The intent must be on disk before displace may move anything, since it says which directory
  // was moved. The flushes go outwards, from the slot to the store root, because each directory
  // holds the entry of the one before and some may have just been made.
  CALDERMOSS_CHECK(state_file::atomic_write_json(slot / kIntentFile, intent_json(intent)));
  CALDERMOSS_CHECK(store::sync_directory(slot));
  CALDERMOSS_CHECK(store::sync_directory(key_dir));
  CALDERMOSS_CHECK(store::sync_directory(journal_root));
  CALDERMOSS_CHECK(store::sync_directory(store.root()));
  guard.keep();
  return RepairSlot(std::move(slot), std::move(intent));
}

// Collects a key's slots without changing anything. A missing journal or key directory gives an
// empty result, while one unreadable intent fails the whole read, so recover does not act on part
// of the journal.
std::expected<RepairRetirement, RuntimeSetupError> read_journal(const store::RuntimeStore& store,
                                                                std::string_view key) {
  CALDERMOSS_CHECK(check_key(key));
  CALDERMOSS_CHECK(real_directory(store.root()));
  RepairRetirement journal;
  for (const fs::path& dir : {store.root() / kJournalDirectory, key_directory(store, key)}) {
    CALDERMOSS_TRY(entry, look(dir));
    if (entry == Entry::absent)
      return journal;
    if (entry == Entry::other)
      return std::unexpected(path_invalid);
  }

  CALDERMOSS_TRY(names, store::entry_names(key_directory(store, key)));
  for (const std::string& slot_name : names) {
    const fs::path slot = key_directory(store, key) / slot_name;
    CALDERMOSS_TRY(kind, look(slot));
    if (kind != Entry::directory)
      return std::unexpected(kind == Entry::absent ? io_failed : path_invalid);
    CALDERMOSS_TRY(bytes, receipt_bytes(slot / kIntentFile));
    if (!bytes) {
      // A begin that crashed before its intent leaves an empty slot; anything more in it is
      // damage nobody can explain.
      for (std::string_view name : {kBackupDirectory, kCompleteFile}) {
        auto found = look(slot / name);
        // A failed look counts as something found, so damage is reported through `pending` and not
        // lost.
        if (!found || *found != Entry::absent)
          journal.pending = true;
      }
      continue;
    }
    const std::string name = slot.filename().string();
    if (!text::is_valid_utf8(name))
      return std::unexpected(repair_journal_invalid);
    auto intent = parse_intent(*bytes, key, name);
    if (!intent)
      return std::unexpected(repair_journal_invalid);
    journal.slots.emplace_back(slot, std::move(*intent));
  }
  return journal;
}

// Brings each slot that has a backup but no marker to an end. Say the intent displaced inode 10
// and installed inode 20: with no live directory, inode 10 is moved back; with inode 20 live, the
// receipt and the marker are completed; with inode 30 live, it fails with repair_journal_invalid.
// The result tells whether the journal holds anything for the key, not whether something was
// changed here.
std::expected<bool, RuntimeSetupError> recover(const store::RuntimeStore& store,
                                               std::string_view key) {
  CALDERMOSS_CHECK(real_directory(store.root()));
  CALDERMOSS_CHECK(real_directory(store.versions_root()));
  CALDERMOSS_CHECK(check_key(key));
  const fs::path live = store.versions_root() / std::string(key);
  CALDERMOSS_TRY(live_entry, look(live));
  if (live_entry == Entry::other)
    return std::unexpected(path_invalid);
  // Taken once for all slots, which holds because the loop moves no version directory and restore
  // runs after it.
  const bool live_present = live_entry == Entry::directory;

  CALDERMOSS_TRY(journal, read_journal(store, key));
  RepairSlot* to_restore = nullptr;
  for (RepairSlot& slot : journal.slots) {
    CALDERMOSS_TRY(done, slot.complete());
    if (done)
      continue;
    // Without a backup the crash came before displace, or the directory was already put back, so
    // there is nothing to undo.
    CALDERMOSS_TRY(backup, slot.validate_backup());
    if (!backup)
      continue;
    if (!live_present) {
      // Two displaced directories for one missing live one: nobody can tell which to put back.
      if (to_restore != nullptr)
        return std::unexpected(repair_journal_invalid);
      // Only remembered here, so that a second candidate or a damaged later slot is found before
      // anything is moved back.
      to_restore = &slot;
      continue;
    }
    CALDERMOSS_TRY(installed, slot.intent().installed.matches_directory(live));
    if (!installed)
      return std::unexpected(repair_journal_invalid);
    // The move out of staging may not have reached the disk before the interruption, so both its
    // ends are flushed before the marker declares it complete.
    CALDERMOSS_CHECK(store::sync_directory(store.versions_root()));
    CALDERMOSS_CHECK(store::sync_directory(store.staging_root()));
    // This has to come before the marker: a crash between the two repeats both steps, and a
    // receipt that already exists is kept. After the marker recover would skip the slot, and a
    // receipt not yet written would stay missing.
    CALDERMOSS_CHECK(runtime_ownership::record_unused_runtime(store, key, live));
    CALDERMOSS_CHECK(slot.record_installation(live));
  }
  if (to_restore != nullptr)
    CALDERMOSS_CHECK(to_restore->restore(live));
  return !journal.slots.empty() || journal.pending;
}

}  // namespace caldermoss::runtime::repair_journal
