#pragma once

// The review state of one import's source as the agent service reports it and the front end
// shows it, and how an imported project's changes may later be published back to its source.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "imports/source/review/types/source_review_types.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::source_acquisition_types {

using source_review_types::SourceInspection;
using source_review_types::SourceReviewReceipt;

// Whitespace runs become one space; the ends are dropped.
std::string normalize_project_name(std::string_view name);
// A name that may name a project folder: at most 120 characters, something visible, no control
// or line-separator character, no slash or backslash, nothing that looks like a credential, and
// at most 160 UTF-16 units once normalised.
bool valid_project_name(std::string_view name);

// The project folder an approved copy goes to.
struct ReviewedDestination {
  std::string project_name;
  std::string workspace_root_id;

  // A workspace root identifier and a valid project name.
  bool valid() const;
  friend bool operator==(const ReviewedDestination&, const ReviewedDestination&) = default;
};

struct SourceReviewView {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;  // 0: no source chosen yet
  std::optional<SourceInspection> inspection;
  std::optional<SourceReviewReceipt> review;
  std::optional<ReviewedDestination> reviewed_destination;
  bool can_inspect = false;
  bool can_approve = false;
  bool can_acquire = false;
  bool destination_reserved = false;

  // A ready inspection with a confirmed boundary and no blockers.
  bool ready_and_unblocked() const;
  bool valid() const;
  friend bool operator==(const SourceReviewView&, const SourceReviewView&) = default;
};

// A review view as JSON reads as a SourceReviewView that passes its rules.
bool review_view_valid(const json::Value& value);

enum class PublishingAccess : std::uint8_t { read, write };
inline constexpr auto kPublishingAccessNames =
    named_enum::name_table<PublishingAccess::write>({"read", "write"});
constexpr const auto& enum_names(PublishingAccess) {
  return kPublishingAccessNames;
}

enum class Integration : std::uint8_t { review_before_merge };
inline constexpr auto kIntegrationNames =
    named_enum::name_table<Integration::review_before_merge>({"review_before_merge"});
constexpr const auto& enum_names(Integration) {
  return kIntegrationNames;
}

struct LocalOnly {
  Integration integration = Integration::review_before_merge;
  friend bool operator==(const LocalOnly&, const LocalOnly&) = default;
};

struct ExistingSourcePr {
  std::string repository_id;
  std::string owner;
  std::string name;
  std::string base_branch;
  std::string observed_base_sha;
  PublishingAccess access = PublishingAccess::read;
  Integration integration = Integration::review_before_merge;
  friend bool operator==(const ExistingSourcePr&, const ExistingSourcePr&) = default;
};

struct PublishingPolicy {
  std::variant<LocalOnly, ExistingSourcePr> policy;

  bool local_only() const { return std::holds_alternative<LocalOnly>(policy); }
  bool valid() const;
  friend bool operator==(const PublishingPolicy&, const PublishingPolicy&) = default;
};

CALDERMOSS_IMPORT_FORM(ReviewedDestinationForm, ReviewedDestination);
CALDERMOSS_IMPORT_FORM(SourceReviewViewForm, SourceReviewView);
CALDERMOSS_IMPORT_FORM(PublishingPolicyForm, PublishingPolicy);

}  // namespace caldermoss::imports::source_acquisition_types
