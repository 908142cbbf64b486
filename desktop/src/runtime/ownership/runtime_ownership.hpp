#pragma once

// Who may still run from a runtime version directory. Each directory has one small use receipt in
// the store root, named after the directory's identity, so a directory moved into a repair slot
// keeps its receipt and one made again under the same key starts without one. A reboot ends every
// use; a use that was not closed in order stays open until then, because children of a crashed
// process may still run from the directory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "runtime/error/error.hpp"
#include "runtime/repair_journal/identity/identity.hpp"
#include "runtime/store/store.hpp"

namespace caldermoss::runtime::runtime_ownership {

using error::RuntimeSetupError;
using repair_journal::DirectoryIdentity;

inline constexpr std::uint64_t kMaxReceiptBytes = 8192;

// A running application process, known by its random use token (32 hex digits).
struct ActiveOwner {
  std::string token;
  friend bool operator==(const ActiveOwner&, const ActiveOwner&) = default;
};
// The use ends when this process has exited (written at an update hand-off).
struct AwaitingExitOwner {
  std::uint32_t pid = 0;
  friend bool operator==(const AwaitingExitOwner&, const AwaitingExitOwner&) = default;
};
struct SettledOwner {
  friend bool operator==(const SettledOwner&, const SettledOwner&) = default;
};
using RuntimeUseOwner = std::variant<ActiveOwner, AwaitingExitOwner, SettledOwner>;

struct RuntimeUseReceipt {
  std::uint8_t schema_version = 1;
  std::string key;
  DirectoryIdentity directory;
  std::optional<std::string> boot_id;  // none when the boot could not be read
  RuntimeUseOwner owner = SettledOwner{};
  friend bool operator==(const RuntimeUseReceipt&, const RuntimeUseReceipt&) = default;
};

// The receipt this process wrote when it began to use the active version: the right to close that
// use again at exit.
struct RuntimeUseLease {
  RuntimeUseReceipt receipt;
};

// Per key in ASCII lower case, the identities of that key's directories that still have a user.
using UnsettledUsers = std::map<std::string, std::vector<DirectoryIdentity>>;

json::Value receipt_json(const RuntimeUseReceipt& receipt);

// "runtime-use-<sha256 of the compact identity>.json" in `directory`.
std::expected<std::filesystem::path, RuntimeSetupError> receipt_path(
    const std::filesystem::path& directory, const DirectoryIdentity& identity);

// None for anything that is not a small, regular, well-formed receipt; never an error.
std::optional<RuntimeUseReceipt> read_receipt(const std::filesystem::path& path);

// Writes the receipt under the name its own directory gives it, then flushes `directory`.
std::expected<void, RuntimeSetupError> write_receipt(const std::filesystem::path& directory,
                                                     const RuntimeUseReceipt& receipt);

// Whether nobody recorded for the directory may still be using it. No receipt: not settled.
std::expected<bool, RuntimeSetupError> runtime_use_was_settled(const store::RuntimeStore& store,
                                                               std::string_view key,
                                                               const DirectoryIdentity& identity);

// Every directory of the store with a user that may still be running. One unreadable receipt, or
// one whose name does not match its content, fails the whole scan with RUNTIME_USE_RECEIPT_INVALID
// so that nothing is removed until it is repaired.
std::expected<UnsettledUsers, RuntimeSetupError> unsettled_users(
    const std::filesystem::path& directory, const std::optional<DirectoryIdentity>& left_out,
    const std::optional<std::string>& current_boot);

// Writes this process's own "active" receipt for the directory; the lease comes back only when the
// use before it was settled.
std::expected<std::optional<RuntimeUseReceipt>, RuntimeSetupError> begin_use(
    const store::RuntimeStore& store, std::string_view key,
    const std::filesystem::path& version_directory);

// The store of the application data directory; none: RUNTIME_APP_DATA_UNAVAILABLE.
std::expected<store::RuntimeStore, RuntimeSetupError> app_store(
    const std::optional<std::filesystem::path>& app_data_directory);

// Begins this process's use of the active version, whose canonical directory must be `root` with
// identity `expected`. Holds the install lock throughout; reading the active version lets
// `journal` settle an interrupted replacement first.
std::expected<std::optional<RuntimeUseLease>, RuntimeSetupError> begin_runtime_use(
    const std::optional<std::filesystem::path>& app_data_directory,
    store::ReplacementJournal& journal, const std::filesystem::path& root,
    const DirectoryIdentity& expected, std::stop_token cancel,
    std::chrono::steady_clock::time_point deadline,
    const async_runtime::Clock& clock = async_runtime::steady_clock());

// Closes the lease's use: "settled", or "awaiting_exit" of `pid` when `awaiting_exit` is set. A
// receipt that is gone, unreadable or no longer the lease's is left alone.
std::expected<void, RuntimeSetupError> finish_runtime_use(
    const std::optional<std::filesystem::path>& app_data_directory, const RuntimeUseLease& lease,
    bool awaiting_exit, std::uint32_t pid, std::chrono::steady_clock::time_point deadline,
    const async_runtime::Clock& clock = async_runtime::steady_clock());

// Records a freshly placed version directory as used by nobody; an existing receipt of the
// directory (or the trace of its interrupted write) is never overwritten.
std::expected<void, RuntimeSetupError> record_unused_runtime(
    const store::RuntimeStore& store, std::string_view key,
    const std::filesystem::path& version_directory);

}  // namespace caldermoss::runtime::runtime_ownership
