#pragma once

// Replacing a live version directory by a fresh copy of the same version takes two moves; a crash
// between them must never leave the key without a usable directory. Before anything moves, an
// intent naming both directories is written into a fresh slot under "repair-journal/<key>/"; the
// displaced directory is kept in the slot as "runtime"; "complete.json" is written once the new
// directory is in place. Recovery reads only the disk and either moves the backup back or
// finishes the installation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "runtime/error/error.hpp"
#include "runtime/repair_journal/identity/identity.hpp"
#include "runtime/store/store.hpp"

namespace caldermoss::runtime::repair_journal {

inline constexpr std::uint64_t kMaxRecordBytes = 8192;
inline constexpr std::string_view kJournalDirectory = "repair-journal";
inline constexpr std::string_view kIntentFile = "intent.json";
inline constexpr std::string_view kCompleteFile = "complete.json";
inline constexpr std::string_view kBackupDirectory = "runtime";

struct RepairIntent {
  std::uint32_t schema_version = 1;
  std::string key;
  std::string slot;  // the slot directory's own name
  DirectoryIdentity displaced;
  DirectoryIdentity installed;
  std::optional<std::string> boot_id;
  // Whether the displaced directory's users were settled when the repair began.
  bool owners_settled = false;
  friend bool operator==(const RepairIntent&, const RepairIntent&) = default;
};

json::Value intent_json(const RepairIntent& intent);
// The record of `intent.json` in slot `slot` of `key`; none when it is malformed or does not
// belong there.
std::optional<RepairIntent> parse_intent(std::string_view text, std::string_view key,
                                         std::string_view slot);

// The bytes of a small journal record; none when nothing is there. A link, a non-regular file or
// one over the size cap is RUNTIME_REPAIR_JOURNAL_INVALID.
std::expected<std::optional<std::string>, RuntimeSetupError> receipt_bytes(
    const std::filesystem::path& path);

class RepairSlot final : public store::ReplacementSlot {
 public:
  RepairSlot(std::filesystem::path path, RepairIntent intent)
      : path_(std::move(path)), intent_(std::move(intent)) {}

  const std::filesystem::path& path() const { return path_; }
  const RepairIntent& intent() const { return intent_; }
  std::filesystem::path backup_path() const { return path_ / kBackupDirectory; }

  std::expected<void, RuntimeSetupError> displace(const std::filesystem::path& live) override;
  std::expected<void, RuntimeSetupError> restore(const std::filesystem::path& live) override;
  std::expected<void, RuntimeSetupError> record_installation(
      const std::filesystem::path& live) override;

  // Whether the slot holds the directory its intent displaced.
  std::expected<bool, RuntimeSetupError> validate_backup() const;
  // Whether "complete.json" is present (and holds 1).
  std::expected<bool, RuntimeSetupError> complete() const;

 private:
  std::filesystem::path path_;
  RepairIntent intent_;
};

// The slots of one key, in listing order. `pending`: some slot directory has no intent but holds
// a backup or a completion record (or could not be looked at).
struct RepairRetirement {
  std::vector<RepairSlot> slots;
  bool pending = false;
};

// Opens a slot for replacing `live` (versions/<key>) by `staged` (staging/<key>) and writes its
// intent; nothing is moved yet. A failure leaves no slot behind.
std::expected<RepairSlot, RuntimeSetupError> begin(const store::RuntimeStore& store,
                                                   std::string_view key,
                                                   const std::filesystem::path& live,
                                                   const std::filesystem::path& staged);

std::expected<RepairRetirement, RuntimeSetupError> read_journal(const store::RuntimeStore& store,
                                                                std::string_view key);

// Settles every unfinished slot of the key; true when the key has any journal state at all.
std::expected<bool, RuntimeSetupError> recover(const store::RuntimeStore& store,
                                               std::string_view key);

}  // namespace caldermoss::runtime::repair_journal
