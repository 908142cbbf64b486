#pragma once

// The user's reporting choices on disk: "preferences.json" in the owner-only
// "product-operations" directory of the application data directory. The file also holds the
// anonymous installation id and the one-time usage marks. Anything doubtful about the file is a
// failure; the consent state above treats that as "unknown" and stops reporting.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace caldermoss::product_operations::preference_store {

inline constexpr std::string_view kDirectoryName = "product-operations";
inline constexpr std::string_view kFileName = "preferences.json";
inline constexpr std::size_t kMaxBytes = 4096;
inline constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'991ULL;  // 2^53 - 1

enum class PreferenceStoreError { unavailable, invalid };

struct Activated {};
struct UsefulTask {};
struct ActivityDay {
  std::string day;
};
using UsageMark = std::variant<Activated, UsefulTask, ActivityDay>;

struct UsageMetrics {
  bool activated = false;
  bool useful_task = false;
  std::optional<std::string> activity_day;

  // True when the mark was newly set (the record must be saved), false when already reserved.
  // A day that is not a valid day is `invalid`.
  std::expected<bool, PreferenceStoreError> reserve(const UsageMark& mark);
  friend bool operator==(const UsageMetrics&, const UsageMetrics&) = default;
};

struct Choices {
  bool usage = false;
  bool diagnostics = false;
  friend bool operator==(const Choices&, const Choices&) = default;
};

struct PreferenceSnapshot {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;
  bool usage = false;
  bool diagnostics = false;
  std::optional<std::string> installation_id;
  UsageMetrics metrics;

  // Everything but the usage marks.
  bool same_consent(const PreferenceSnapshot& other) const;
  Choices choices() const { return {usage, diagnostics}; }
  friend bool operator==(const PreferenceSnapshot&, const PreferenceSnapshot&) = default;
};

// Compact, members in their fixed order, no final line feed.
std::string encode(const PreferenceSnapshot& snapshot);
// Every member required (nullable ones too), none other, none twice, only whitespace after.
std::expected<PreferenceSnapshot, PreferenceStoreError> decode(std::string_view bytes);

std::expected<void, PreferenceStoreError> validate_snapshot(const PreferenceSnapshot& snapshot);
// A lower-case version-4 UUID.
bool valid_installation_id(std::string_view text);
// YYYY-MM-DD naming a real calendar day of a year other than 0.
bool valid_day(std::string_view text);
// A fresh lower-case version-4 UUID; `unavailable` when the random source fails.
std::expected<std::string, PreferenceStoreError> installation_id();

// The record to save for new choices: the next revision, and the previous identifier and marks
// while reporting stays on in some form. Both off forgets them; turning on again starts afresh.
std::expected<PreferenceSnapshot, PreferenceStoreError> new_snapshot(
    bool usage, bool diagnostics, const std::optional<PreferenceSnapshot>& previous);

// An absolute path without "..", a directory of ours that neither group nor others may write.
std::expected<void, PreferenceStoreError> validate_root(const std::filesystem::path& root);

class PreferenceStore {
 public:
  // Creates the private directory when it is missing (`created()` then says so).
  static std::expected<PreferenceStore, PreferenceStoreError> open(
      const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  bool created() const { return created_; }
  // The directory once the whole chain has been checked again.
  std::expected<std::filesystem::path, PreferenceStoreError> directory() const;
  // None when there is no file.
  std::expected<std::optional<PreferenceSnapshot>, PreferenceStoreError> read() const;
  // Replaces the file atomically and succeeds only when reading it back gives the same record.
  std::expected<void, PreferenceStoreError> write(const PreferenceSnapshot& snapshot) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path directory_;
  bool created_ = false;
};

}  // namespace caldermoss::product_operations::preference_store
