#pragma once

// What a review of a picked source shows and records: where its boundary lies, what the source
// is, the inspection in its four states, the evidence of a reviewed artefact and the receipt of an
// approval. All of them are plain values; readers check form only and `valid()` the rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imports/source/review/exclusions/source_review_exclusions.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/types/records_json.hpp"
#include "imports/types/safe_error.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::source_review_types {

using source_review_exclusions::SourceExclusions;
using source_review_input::ContentChoice;
using source_review_input::RepositoryAccess;
using source_review_input::RepositoryIdentity;
using source_review_input::SourceRefOption;

inline constexpr std::size_t kMaxRefOptions = 200;
inline constexpr std::size_t kMaxBlockers = 100;
inline constexpr std::uint64_t kMaxEntries = 100000;
inline constexpr std::uint64_t kMaxTotalBytes = 2147483648ULL;    // 2 GiB
inline constexpr std::uint64_t kMaxHistoryBytes = 4294967296ULL;  // 4 GiB

enum class SourceKind : std::uint8_t { github, local_git, local_folder };
inline constexpr auto kSourceKindNames =
    named_enum::name_table<SourceKind::local_folder>({"github", "local_git", "local_folder"});
constexpr const auto& enum_names(SourceKind) {
  return kSourceKindNames;
}

enum class BoundaryKind : std::uint8_t { repository_root, folder };
inline constexpr auto kBoundaryKindNames =
    named_enum::name_table<BoundaryKind::folder>({"repository_root", "folder"});
constexpr const auto& enum_names(BoundaryKind) {
  return kBoundaryKindNames;
}

// 40 or 64 lower-case hexadecimal digits.
bool commit_id(std::string_view text);

// A review timestamp: RFC 3339 in UTC, ending in an upper-case "Z".
bool timestamp(std::string_view text);

struct SourceIdentity {
  SourceKind kind = SourceKind::local_folder;
  std::vector<SourceRefOption> ref_options;
  bool refs_truncated = false;
  std::optional<RepositoryIdentity> repository;
  std::optional<RepositoryAccess> access;
  std::optional<std::string> selected_ref;
  std::optional<std::string> captured_sha;

  bool valid() const;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

struct ReviewBoundary {
  BoundaryKind kind = BoundaryKind::folder;
  std::string selected_label;
  std::string root_label;
  bool confirmed = false;
  std::optional<std::string> proposed_boundary_ref;

  bool valid() const;
  friend bool operator==(const ReviewBoundary&, const ReviewBoundary&) = default;
};

// One revision of a reviewed artefact and the digest of its content. Equal only byte for byte.
struct SourceEvidence {
  std::string ref;
  std::uint64_t revision = 0;
  std::string digest;

  bool valid() const;
  friend bool operator==(const SourceEvidence&, const SourceEvidence&) = default;
};

struct SourceTotals {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t history_bytes = 0;
  friend bool operator==(const SourceTotals&, const SourceTotals&) = default;
};

struct SourceChanges {
  std::uint64_t staged = 0;
  std::uint64_t unstaged = 0;
  std::uint64_t untracked = 0;
  friend bool operator==(const SourceChanges&, const SourceChanges&) = default;
};

struct SourceConstraints {
  std::uint64_t sensitive_entries = 0;
  bool tracked_sensitive_history = false;
  std::uint64_t unavailable_lfs = 0;
  std::uint64_t unavailable_submodules = 0;
  friend bool operator==(const SourceConstraints&, const SourceConstraints&) = default;
};

// The seven members every inspection begins with.
struct InspectionCommon {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::string inspection_ref;
  std::string selection_ref;
  std::uint64_t source_revision = 0;
  std::string inspected_at;
  bool complete = false;
  friend bool operator==(const InspectionCommon&, const InspectionCommon&) = default;
};

struct ReadyInspection : InspectionCommon {
  ReviewBoundary boundary;
  SourceIdentity identity;
  SourceChanges changes;
  SourceTotals totals;
  SourceEvidence inventory;
  SourceConstraints constraints;
  // Absent, or true; a false read from outside is kept so that `valid()` refuses it.
  std::optional<bool> committed_only;
  std::optional<std::uint64_t> folder_copy_byte_limit;
  std::optional<SourceExclusions> exclusions;
  std::vector<types::SafeError> blockers;
  friend bool operator==(const ReadyInspection&, const ReadyInspection&) = default;
};

struct BoundaryInspection : InspectionCommon {
  ReviewBoundary boundary;
  friend bool operator==(const BoundaryInspection&, const BoundaryInspection&) = default;
};

struct GithubVersionInspection : InspectionCommon {
  SourceIdentity identity;
  friend bool operator==(const GithubVersionInspection&, const GithubVersionInspection&) = default;
};

struct BlockedInspection : InspectionCommon {
  std::optional<ReviewBoundary> boundary;
  types::SafeError blocker;
  friend bool operator==(const BlockedInspection&, const BlockedInspection&) = default;
};

// What a page, an approval or a completion names an inspection by.
struct InspectionBinding {
  std::string_view import_ref;
  std::uint64_t source_revision = 0;
  std::string_view inspection_ref;
};

class SourceInspection {
 public:
  using Variant =
      std::variant<ReadyInspection, BoundaryInspection, GithubVersionInspection, BlockedInspection>;

  SourceInspection(ReadyInspection ready) : held_(std::move(ready)) {}  // NOLINT: implicit
  SourceInspection(BoundaryInspection b) : held_(std::move(b)) {}       // NOLINT: implicit
  SourceInspection(GithubVersionInspection g) : held_(std::move(g)) {}  // NOLINT: implicit
  SourceInspection(BlockedInspection b) : held_(std::move(b)) {}        // NOLINT: implicit

  // "ready", "boundary_confirmation", "github_version" or "blocked".
  std::string_view status() const;
  const InspectionCommon& common() const;
  InspectionBinding binding() const;

  const ReadyInspection* ready() const { return std::get_if<ReadyInspection>(&held_); }
  const BoundaryInspection* boundary_confirmation() const {
    return std::get_if<BoundaryInspection>(&held_);
  }
  const GithubVersionInspection* github_version() const {
    return std::get_if<GithubVersionInspection>(&held_);
  }
  const BlockedInspection* blocked() const { return std::get_if<BlockedInspection>(&held_); }
  const Variant& variant() const { return held_; }

  bool valid() const;
  friend bool operator==(const SourceInspection&, const SourceInspection&) = default;

 private:
  Variant held_;
};

// The GitHub check's version record as the tagged inspection the workflow carries.
SourceInspection from_github_check(const source_review_input::GithubVersionInspection& checked);

// The record of one approval, as the agent service and the front end see it.
struct SourceReviewReceipt {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  std::string inspection_ref;
  std::string review_ref;
  SourceEvidence manifest;
  std::optional<std::string> pr_base;
  std::optional<std::string> pr_base_sha;
  ContentChoice content_choice = ContentChoice::committed;
  SourceTotals selected;
  std::string reviewed_at;

  bool valid() const;
  friend bool operator==(const SourceReviewReceipt&, const SourceReviewReceipt&) = default;
};

CALDERMOSS_IMPORT_FORM(SourceIdentityForm, SourceIdentity);
CALDERMOSS_IMPORT_FORM(ReviewBoundaryForm, ReviewBoundary);
CALDERMOSS_IMPORT_FORM(SourceEvidenceForm, SourceEvidence);
CALDERMOSS_IMPORT_FORM(SourceTotalsForm, SourceTotals);
CALDERMOSS_IMPORT_FORM(SourceChangesForm, SourceChanges);
CALDERMOSS_IMPORT_FORM(SourceConstraintsForm, SourceConstraints);
CALDERMOSS_IMPORT_FORM(SourceInspectionForm, SourceInspection);
CALDERMOSS_IMPORT_FORM(SourceReviewReceiptForm, SourceReviewReceipt);

}  // namespace caldermoss::imports::source_review_types
