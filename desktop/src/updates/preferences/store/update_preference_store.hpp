#pragma once

// The file behind the update preferences: "preferences.json" in the owner-only "app-updates"
// directory of the application data directory. Every read and every write checks the directory
// chain first; a record that breaks its rules is never written, so the file on disk always
// satisfies them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "named_enum/named_enum.hpp"
#include "runtime/update/error/error.hpp"

namespace caldermoss::updates::update_preference_store {

using error::UpdateError;

inline constexpr std::string_view kDirectoryName = "app-updates";
inline constexpr std::string_view kFileName = "preferences.json";
inline constexpr std::size_t kMaxRecordBytes = 4096;

enum class CheckResult : std::uint8_t {
  never,
  checking,
  unavailable,  // only ever shown, never stored
  up_to_date,
  ahead,
  no_release,
  available,
  failed,
};
inline constexpr auto kCheckResultNames = named_enum::name_table<CheckResult::failed>({
    "never",
    "checking",
    "unavailable",
    "up_to_date",
    "ahead",
    "no_release",
    "available",
    "failed",
});
constexpr const auto& enum_names(CheckResult) {
  return kCheckResultNames;
}
// A check that ended with an answer about releases.
bool definite(CheckResult result);

struct PreferenceRecord {
  // Only an older writer's seed of the available version: read, never written.
  std::optional<std::string> available_version;
  std::uint8_t schema_version = 1;
  std::uint64_t revision = 1;
  bool auto_download = false;
  std::optional<std::string> deferred_version;
  std::optional<std::string> automatic_download_suppressed_version;
  std::optional<std::uint64_t> last_attempt_at;
  std::optional<std::uint64_t> last_checked_at;
  CheckResult actual_check_result = CheckResult::never;
  std::optional<UpdateError> failure_code;

  // Versions, bounds and the agreement of the check result with its times and failure code;
  // "UPDATE_STORAGE_FAILED" otherwise.
  std::expected<void, UpdateError> validate() const;
  friend bool operator==(const PreferenceRecord&, const PreferenceRecord&) = default;
};

// Nine members in a fixed order, compact, no final line feed.
std::string encode(const PreferenceRecord& record);
// Every member but availableVersion required, no other and none twice, nothing after the
// object; "UPDATE_STORAGE_FAILED" otherwise. The record rules are not checked here.
std::expected<PreferenceRecord, UpdateError> decode(std::string_view bytes);

// An absolute path without "..", a directory owned by us that neither group nor others may
// write; "UPDATE_STORAGE_FAILED" otherwise.
std::expected<void, UpdateError> validate_root(const std::filesystem::path& root);

struct PreferenceStore {
  std::filesystem::path root;       // the canonical application data directory
  std::filesystem::path directory;  // root / "app-updates"

  // The root as above with no link anywhere in it, and the directory private (0700, ours).
  std::expected<void, UpdateError> validate() const;
  // The record, or none when there is no file.
  std::expected<std::optional<PreferenceRecord>, UpdateError> read() const;
  // Atomically replaces the file, then reads it back and compares.
  std::expected<void, UpdateError> write(const PreferenceRecord& record) const;
};

}  // namespace caldermoss::updates::update_preference_store
