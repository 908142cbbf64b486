/*
 * Keeps one JSON receipt per runtime directory that tells whether the directory is in use, so a
 * later launch can see whether the last use ended. record_unused_runtime writes a first settled
 * receipt, begin_runtime_use replaces it with an active one and hands out a lease, and
 * finish_runtime_use marks that lease settled or waiting for a process to exit. Those last two
 * take the store's lock themselves; functions given a RuntimeStore do not. A backup without its
 * receipt is read as an interrupted write and counts as a use, unless it comes from another boot.
 */
#include "runtime/ownership/runtime_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "admission/admission.hpp"
#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::runtime_ownership {
namespace {

namespace fs = std::filesystem;
using namespace error::codes;

constexpr std::string_view kPrefix = "runtime-use-";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kPreviousExtension = ".previous";
// The prefix has 12 characters and a SHA-256 digest in hex has 64, so a stem is 76 characters
// long.
constexpr std::size_t kStemLength = 12 + 64;

enum class Presence { absent, present };

// Looks at a path without following links; only absence is not a failure.
std::expected<Presence, RuntimeSetupError> look(const fs::path& path) {
  // A missing parent folder counts as absence too, through the same ENOENT.
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return entry.error() == ENOENT ? std::expected<Presence, RuntimeSetupError>(Presence::absent)
                                   : std::unexpected(io_failed);
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return Presence::present;
  if (errno == ENOENT)
    return Presence::absent;
  return std::unexpected(io_failed);
}

// Same boot only when both are known and equal; different lengths differ.
bool other_boot(const std::optional<std::string>& current, const std::optional<std::string>& boot) {
  // An unknown id on either side gives false, so a receipt is set aside as belonging to another
  // boot only on proof.
  return current && boot && !text::ascii_iequals(*current, *boot);
}

bool token_valid(std::string_view token) {
  if (token.size() != 32)
    return false;
  for (char c : token)
    if (!digest::is_hex_digit(c))
      return false;
  return true;
}

// Accepts exactly three shapes: the string "settled", {"active": token} and {"awaiting_exit":
// pid}. Extra members or other names give nullopt, which makes the whole receipt unreadable.
std::optional<RuntimeUseOwner> owner_from_json(const json::Value& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == "settled")
      return SettledOwner{};
    return std::nullopt;
  }
  if (!value.is_object() || value.size() != 1)
    return std::nullopt;
  if (auto it = value.find("active"); it != value.end()) {
    if (!it->is_string() || !token_valid(it->get_ref<const std::string&>()))
      return std::nullopt;
    return ActiveOwner{it->get<std::string>()};
  }
  if (auto it = value.find("awaiting_exit"); it != value.end()) {
    auto pid = json::as_integer<std::uint32_t>(*it);
    // A process id must be positive when the system reads it as signed.
    if (!pid || *pid == 0 || *pid > 0x7fffffffu)
      return std::nullopt;
    return AwaitingExitOwner{*pid};
  }
  return std::nullopt;
}

json::Value owner_json(const RuntimeUseOwner& owner) {
  if (const auto* active = std::get_if<ActiveOwner>(&owner))
    return json::Value{{"active", active->token}};
  if (const auto* waiting = std::get_if<AwaitingExitOwner>(&owner))
    return json::Value{{"awaiting_exit", waiting->pid}};
  return "settled";
}

// The five values, from either the object or the array form.
struct ReceiptValues {
  const json::Value* schema_version = nullptr;
  const json::Value* key = nullptr;
  const json::Value* directory = nullptr;
  const json::Value* boot_id = nullptr;
  const json::Value* owner = nullptr;
};

std::optional<ReceiptValues> receipt_values(const json::Value& root) {
  ReceiptValues v;
  if (root.is_array()) {
    if (root.size() != 5)
      return std::nullopt;
    // The array form goes by position, in the order of the struct's fields, so reordering those
    // fields would change how such receipts are read.
    v = {&root[0], &root[1], &root[2], &root[3], &root[4]};
    return v;
  }
  if (!root.is_object())
    return std::nullopt;
  for (const auto& [name, value] : root.items()) {
    const json::Value** slot = name == "schema_version" ? &v.schema_version
                               : name == "key"          ? &v.key
                               : name == "directory"    ? &v.directory
                               : name == "boot_id"      ? &v.boot_id
                               : name == "owner"        ? &v.owner
                                                        : nullptr;
    // An unknown member refuses the receipt.
    if (slot == nullptr)
      return std::nullopt;
    *slot = &value;
  }
  // boot_id is the one value that may be missing from the object form; parse_receipt treats that
  // like null.
  if (!v.schema_version || !v.key || !v.directory || !v.owner)
    return std::nullopt;
  return v;
}

std::optional<RuntimeUseReceipt> parse_receipt(std::string_view text) {
  // The size limit is the one read_receipt uses when it reads the file.
  auto root = json::parse(text, {.max_bytes = kMaxReceiptBytes});
  if (!root)
    return std::nullopt;
  auto v = receipt_values(*root);
  if (!v)
    return std::nullopt;
  RuntimeUseReceipt receipt;
  auto schema = json::as_integer<std::uint8_t>(*v->schema_version);
  if (!schema || *schema != 1)
    return std::nullopt;
  auto key = json::as_string(*v->key);
  if (!key)
    return std::nullopt;
  receipt.key = std::move(*key);
  auto directory = repair_journal::identity_from_json(*v->directory);
  if (!directory)
    return std::nullopt;
  receipt.directory = *directory;
  if (v->boot_id != nullptr && !v->boot_id->is_null()) {
    auto boot = json::as_string(*v->boot_id);
    if (!boot || !boot_identity::valid(*boot))
      return std::nullopt;
    receipt.boot_id = std::move(*boot);
  }
  auto owner = owner_from_json(*v->owner);
  if (!owner)
    return std::nullopt;
  receipt.owner = std::move(*owner);
  return receipt;
}

fs::path previous_of(const fs::path& path) {
  return state_file::backup_path(path);
}

std::expected<std::string, RuntimeSetupError> use_token() {
  auto token = random::token(32, random::kLowerHex);
  if (!token)
    return std::unexpected(io_failed);
  return std::string(token->reveal());
}

// Decides whether a receipt still stands for a live use. An interrupted write or an active owner
// always does, a waiting owner does until its process is gone, and a settled one does not. Callers
// rule out receipts from another boot first, since a process id means nothing after a restart.
bool counts_as_user(const RuntimeUseReceipt& receipt, bool interrupted) {
  if (interrupted || std::holds_alternative<ActiveOwner>(receipt.owner))
    return true;
  if (const auto* waiting = std::get_if<AwaitingExitOwner>(&receipt.owner))
    return !admission::process_is_gone(static_cast<std::int32_t>(waiting->pid));
  return false;
}

// A receipt candidate's stem: the prefix and 64 hex digits of either case.
bool receipt_stem(std::string_view stem) {
  // The size is tested first, so the substr below always covers exactly the 64 digits.
  if (stem.size() != kStemLength || !stem.starts_with(kPrefix) || !text::is_valid_utf8(stem))
    return false;
  for (char c : stem.substr(kPrefix.size()))
    if (!digest::is_hex_digit(c))
      return false;
  return true;
}

// The store's version directory of the key resolved through any links, for comparison with the
// root a launch was given.
std::expected<fs::path, RuntimeSetupError> canonical_version(const store::RuntimeStore& store,
                                                             std::string_view key) {
  CALDERMOSS_TRY(version, store.version_root(key));
  std::error_code ec;
  // fs::canonical needs the path to exist, so a version directory that is gone ends as io_failed.
  fs::path canonical = fs::canonical(version, ec);
  if (ec)
    return std::unexpected(io_failed);
  return canonical;
}

RuntimeUseReceipt fresh_receipt(std::string_view key, const DirectoryIdentity& identity,
                                RuntimeUseOwner owner) {
  RuntimeUseReceipt receipt;
  receipt.key = std::string(key);
  receipt.directory = identity;
  // If the boot id cannot be read, the receipt goes without one, and other_boot will then never
  // set it aside.
  if (auto boot = boot_identity::read())
    receipt.boot_id = std::move(*boot);
  receipt.owner = std::move(owner);
  return receipt;
}

}  // namespace

json::Value receipt_json(const RuntimeUseReceipt& receipt) {
  json::Value out = json::Value::object();
  out["schema_version"] = receipt.schema_version;
  out["key"] = receipt.key;
  out["directory"] = repair_journal::identity_json(receipt.directory);
  // An unknown boot is written as null, so the object always has the same five members.
  if (receipt.boot_id)
    out["boot_id"] = *receipt.boot_id;
  else
    out["boot_id"] = nullptr;
  out["owner"] = owner_json(receipt.owner);
  return out;
}

// The name comes from the directory's identity alone, not from the key. A new use of the same
// directory therefore replaces its earlier receipt, and unsettled_users can check a file's name
// against its content.
std::expected<fs::path, RuntimeSetupError> receipt_path(const fs::path& directory,
                                                        const DirectoryIdentity& identity) {
  auto digest = digest::sha256_hex(repair_journal::compact_identity(identity));
  if (!digest)
    return std::unexpected(path_invalid);
  return directory / (std::string(kPrefix) + *digest + std::string(kSuffix));
}

// Missing, oversized and malformed files all give nullopt. Callers that must tell absence apart
// call look first.
std::optional<RuntimeUseReceipt> read_receipt(const fs::path& path) {
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return std::nullopt;
  auto bytes = owned_files::read_capped(entry->folder.get(), entry->name, kMaxReceiptBytes,
                                        owned_files::Ownership::any);
  if (!bytes)
    return std::nullopt;
  return parse_receipt(*bytes);
}

std::expected<void, RuntimeSetupError> write_receipt(const fs::path& directory,
                                                     const RuntimeUseReceipt& receipt) {
  CALDERMOSS_TRY(path, receipt_path(directory, receipt.directory));
  CALDERMOSS_CHECK(state_file::atomic_write_json(path, receipt_json(receipt)));
  // The folder is synced after the write, so that the new directory entry is on disk before
  // success is reported.
  return store::sync_directory(directory);
}

// True only when a matching receipt shows that the last use is over. With no receipt and no backup
// the answer is false, which is why a new directory needs record_unused_runtime before its first
// use.
std::expected<bool, RuntimeSetupError> runtime_use_was_settled(const store::RuntimeStore& store,
                                                               std::string_view key,
                                                               const DirectoryIdentity& identity) {
  CALDERMOSS_TRY(path, receipt_path(store.root(), identity));
  bool interrupted = false;
  CALDERMOSS_TRY(presence, look(path));
  if (presence == Presence::absent) {
    // Without a current receipt the backup is read instead, and its owner is not relied on, since
    // a newer one may have been about to replace it.
    path = previous_of(path);
    interrupted = true;
  }
  const auto receipt = read_receipt(path);
  if (!receipt || receipt->key != key || receipt->directory != identity)
    return false;
  // This comes before the interrupted test: after a restart the earlier use is over, however its
  // receipt was left.
  if (other_boot(boot_identity::current(), receipt->boot_id))
    return true;
  if (interrupted)
    return false;
  return !counts_as_user(*receipt, false);
}

// Lists the directories still in use, grouped by key. One unreadable or misnamed receipt fails the
// whole scan, so a use is not silently missed.
std::expected<UnsettledUsers, RuntimeSetupError> unsettled_users(
    const fs::path& directory, const std::optional<DirectoryIdentity>& left_out,
    const std::optional<std::string>& current_boot) {
  CALDERMOSS_TRY(names, store::entry_names(directory));
  UnsettledUsers users;
  for (const std::string& name : names) {
    const fs::path entry = directory / name;
    const std::string stem = entry.stem().string();
    const std::string extension = entry.extension().string();
    // Names that do not look like receipts are skipped, and only those that do can fail the scan.
    if (!receipt_stem(stem))
      continue;
    const fs::path current_name = directory / (stem + std::string(kSuffix));
    bool interrupted = false;
    if (extension == kPreviousExtension) {
      // A backup counts only when its current receipt is absent; otherwise the current one is read
      // under its own entry.
      CALDERMOSS_TRY(presence, look(current_name));
      if (presence == Presence::present)
        continue;
      interrupted = true;
    } else if (extension != kSuffix) {
      continue;
    }

    const auto receipt = read_receipt(entry);
    if (!receipt)
      return std::unexpected(use_receipt_invalid);
    // The name is worked out again from the recorded identity, so a receipt copied or renamed over
    // another one is refused.
    CALDERMOSS_TRY(named, receipt_path(directory, receipt->directory));
    if (named != current_name || !activation_receipt::safe_key(receipt->key))
      return std::unexpected(use_receipt_invalid);
    // Tested after the checks above, so even the directory to be left out must have a valid
    // receipt.
    if (left_out && *left_out == receipt->directory)
      continue;
    if (other_boot(current_boot, receipt->boot_id))
      continue;
    if (!counts_as_user(*receipt, interrupted))
      continue;
    // Keys that differ only in ASCII case share one group, for example "1.0.0-RC" and "1.0.0-rc".
    auto& identities = users[text::ascii_lower(receipt->key)];
    if (std::find(identities.begin(), identities.end(), receipt->directory) == identities.end())
      identities.push_back(receipt->directory);
  }
  return users;
}

std::expected<std::optional<RuntimeUseReceipt>, RuntimeSetupError> begin_use(
    const store::RuntimeStore& store, std::string_view key, const fs::path& version_directory) {
  CALDERMOSS_TRY(identity, repair_journal::mac_identity(version_directory));
  // Has to be asked before write_receipt, which replaces the very receipt this reads.
  CALDERMOSS_TRY(settled, runtime_use_was_settled(store, key, identity));
  CALDERMOSS_TRY(token, use_token());
  RuntimeUseReceipt receipt = fresh_receipt(key, identity, ActiveOwner{std::move(token)});
  CALDERMOSS_CHECK(write_receipt(store.root(), receipt));
  // The active receipt has been written either way. If the former use was not settled, the caller
  // gets no lease, so it has no receipt to pass to finish_runtime_use.
  if (!settled)
    return std::nullopt;
  return receipt;
}

std::expected<store::RuntimeStore, RuntimeSetupError> app_store(
    const std::optional<fs::path>& app_data_directory) {
  if (!app_data_directory)
    return std::unexpected(app_data_unavailable);
  return candidates::checked_store(*app_data_directory);
}

std::expected<std::optional<RuntimeUseLease>, RuntimeSetupError> begin_runtime_use(
    const std::optional<fs::path>& app_data_directory, store::ReplacementJournal& journal,
    const fs::path& root, const DirectoryIdentity& expected, std::stop_token cancel,
    std::chrono::steady_clock::time_point deadline, const async_runtime::Clock& clock) {
  CALDERMOSS_TRY(store, app_store(app_data_directory));
  // Taken before the active version is read, so that the checks and the receipt write below follow
  // from one state of the store.
  CALDERMOSS_TRY(lock, store.wait_for_lock(cancel, deadline, clock));
  CALDERMOSS_TRY(active, store.read_active(journal));
  if (!active)
    return std::unexpected(active_receipt_invalid);
  const std::string key = active->version_key();
  // The key is tested before it is turned into a path under the store.
  if (!activation_receipt::safe_key(key))
    return std::unexpected(active_receipt_invalid);
  CALDERMOSS_TRY(version, canonical_version(store, key));
  // The paths are compared as they stand, so root has to be given already resolved.
  if (version != root)
    return std::unexpected(requirement_mismatch);
  CALDERMOSS_TRY(identity, repair_journal::mac_identity(root));
  // The path can match while the directory behind it has been replaced; the identity shows that.
  if (identity != expected)
    return std::unexpected(requirement_mismatch);
  CALDERMOSS_TRY(receipt, begin_use(store, key, root));
  if (!receipt)
    return std::nullopt;
  return RuntimeUseLease{std::move(*receipt)};
}

std::expected<void, RuntimeSetupError> finish_runtime_use(
    const std::optional<fs::path>& app_data_directory, const RuntimeUseLease& lease,
    bool awaiting_exit, std::uint32_t pid, std::chrono::steady_clock::time_point deadline,
    const async_runtime::Clock& clock) {
  CALDERMOSS_TRY(store, app_store(app_data_directory));
  // An empty stop token can never ask for a stop, so only the deadline ends this wait.
  CALDERMOSS_TRY(lock, store.wait_for_lock({}, deadline, clock));
  CALDERMOSS_TRY(path, receipt_path(store.root(), lease.receipt.directory));
  auto receipt = read_receipt(path);
  // Another process may have begun a use of the directory since: its receipt is not ours.
  if (!receipt || *receipt != lease.receipt)
    return {};
  // Only the owner changes; key, directory and boot id stay as they were at the start. The pid
  // must lie between 1 and 0x7fffffff, or owner_from_json will refuse the receipt later.
  if (awaiting_exit)
    receipt->owner = AwaitingExitOwner{pid};
  else
    receipt->owner = SettledOwner{};
  return write_receipt(store.root(), *receipt);
}

// Gives a directory its first receipt, marked settled, and does nothing if one exists, so calling
// it again does not end a running use.
std::expected<void, RuntimeSetupError> record_unused_runtime(const store::RuntimeStore& store,
                                                             std::string_view key,
                                                             const fs::path& version_directory) {
  CALDERMOSS_TRY(identity, repair_journal::mac_identity(version_directory));
  CALDERMOSS_TRY(path, receipt_path(store.root(), identity));
  CALDERMOSS_TRY(current, look(path));
  if (current == Presence::present)
    return {};
  // A backup on its own marks an interrupted write. A settled receipt beside it would hide that,
  // because readers prefer the current file.
  CALDERMOSS_TRY(previous, look(previous_of(path)));
  if (previous == Presence::present)
    return {};
  return write_receipt(store.root(), fresh_receipt(key, identity, SettledOwner{}));
}

}  // namespace caldermoss::runtime::runtime_ownership
