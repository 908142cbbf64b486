#pragma once

// The review entry as the front end receives it: the change evidence that the review records on
// the inventory's entries, the rules of an entry, and a page of entries of one inspection.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/files/inventory/source_inventory.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::source_entry_types {

using source_inventory::ContentState;
using source_inventory::EntryKind;
using source_inventory::Exclusion;
using source_inventory::ReviewEntry;
using source_review_types::SourceEvidence;

inline constexpr std::uint64_t kMaxEntryBytes = 268435456ULL;  // 256 MiB
inline constexpr std::size_t kPageSize = 200;

enum class ChangeKind : std::uint8_t { added, modified, deleted, renamed, type_changed };
inline constexpr auto kChangeKindNames = named_enum::name_table<ChangeKind::type_changed>(
    {"added", "modified", "deleted", "renamed", "type_changed"});
constexpr const auto& enum_names(ChangeKind) {
  return kChangeKindNames;
}

struct ChangeEvidence {
  ChangeKind change = ChangeKind::modified;
  std::optional<std::string> previous_path;

  bool valid() const;
  // The compact form an entry stores: {"change":"...","previousPath":...}.
  std::string compact() const;
  // Reads that compact form back; nothing when it is not one.
  static std::optional<ChangeEvidence> from_compact(std::string_view text);
  friend bool operator==(const ChangeEvidence&, const ChangeEvidence&) = default;
};

// The rules of one entry, its stored change evidence included.
bool valid(const ReviewEntry& entry);

// The entry carries a change worth listing: untracked, or a staged or a worktree change.
bool changed(const ReviewEntry& entry);

struct SourceReviewPage {
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::string inspection_ref;
  SourceEvidence inventory;
  std::vector<ReviewEntry> entries;
  bool complete = true;
  std::optional<std::string> next_cursor;

  bool valid() const;
};

struct ReviewEntryForm {
  using type = source_inventory::ReviewEntry;
  static std::expected<source_inventory::ReviewEntry, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_inventory::ReviewEntry& record, json::Value& out);
};

struct ChangeEvidenceForm {
  using type = source_entry_types::ChangeEvidence;
  static std::expected<source_entry_types::ChangeEvidence, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_entry_types::ChangeEvidence& record, json::Value& out);
};

struct SourceReviewPageForm {
  using type = source_entry_types::SourceReviewPage;
  static std::expected<source_entry_types::SourceReviewPage, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_entry_types::SourceReviewPage& record, json::Value& out);
};

}  // namespace caldermoss::imports::source_entry_types
