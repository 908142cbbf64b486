#pragma once

// The records of a source choice that the agent service and the desktop agree on: what is
// selected for an import, the preflight of a new selection and the receipt of a committed one,
// and the view of the source shown to the front end. Readers check form only; `valid()` checks
// the rules before anything acts on a record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::source_types {

enum class SourceMode : std::uint8_t { local, github };
inline constexpr auto kSourceModeNames =
    named_enum::name_table<SourceMode::github>({"local", "github"});
constexpr const auto& enum_names(SourceMode) {
  return kSourceModeNames;
}

enum class SuggestedSourceKind : std::uint8_t { github, local_folder };
inline constexpr auto kSuggestedSourceKindNames =
    named_enum::name_table<SuggestedSourceKind::local_folder>({"github", "local_folder"});
constexpr const auto& enum_names(SuggestedSourceKind) {
  return kSuggestedSourceKindNames;
}

enum class Availability : std::uint8_t { none, selected, reselect_required };
inline constexpr auto kAvailabilityNames = named_enum::name_table<Availability::reselect_required>(
    {"none", "selected", "reselect_required"});
constexpr const auto& enum_names(Availability) {
  return kAvailabilityNames;
}

inline constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kLabelMax = 160;

// 1 to 2^53 - 1.
bool revision(std::uint64_t value);
// Length in UTF-16 code units (a character outside the Basic Multilingual Plane counts two);
// SIZE_MAX for text that is not UTF-8.
std::size_t utf16_units(std::string_view text);
// Safe text of at most 160 characters and at most 160 UTF-16 code units.
bool label(std::string_view text);
// An https GitHub repository address: owner and name only, at most one trailing "/".
bool valid_github_locator(std::string_view text);
inline constexpr std::string_view kGithubWebHost = "github.com";

struct PendingSelection {
  SourceMode mode = SourceMode::local;
  std::string selection_ref;
  std::uint64_t selection_revision = 0;
  std::string label;
  bool reviewed = false;

  bool valid() const;
  friend bool operator==(const PendingSelection&, const PendingSelection&) = default;
};

struct StoredSource {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  std::optional<std::string> selection_operation_id;
  std::optional<PendingSelection> selection;
  std::optional<std::string> native_generation;
  std::optional<std::string> suggested_github_locator;
  std::optional<SuggestedSourceKind> suggested_source_kind;
  bool can_select = false;

  bool valid() const;
  friend bool operator==(const StoredSource&, const StoredSource&) = default;
};

struct SourceView {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  std::optional<std::string> selection_operation_id;
  std::optional<PendingSelection> selection;
  Availability availability = Availability::none;
  std::optional<std::string> suggested_github_locator;
  std::optional<SuggestedSourceKind> suggested_source_kind;
  bool can_select = false;

  bool valid() const;
  friend bool operator==(const SourceView&, const SourceView&) = default;
};

struct SelectionReceipt {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  PendingSelection selection;

  bool valid() const;
  friend bool operator==(const SelectionReceipt&, const SelectionReceipt&) = default;
};

struct SourcePreflight {
  StoredSource source;
  std::optional<SelectionReceipt> replay;

  bool valid() const;
  friend bool operator==(const SourcePreflight&, const SourcePreflight&) = default;
};

struct ChooseInput {
  std::string import_ref;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
};

struct SelectionRequest {
  ChooseInput input;
  std::optional<std::string> github_locator;  // absent for a local folder

  // The source-prepare body: {"expectedRevision","githubLocator"?,"importRef","mode",
  // "operationId"}, members in name order.
  json::Value body() const;
};

struct CommitInput {
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::string operation_id;
  std::uint64_t source_revision = 0;
  PendingSelection selection;
  std::optional<std::string> native_generation;
  std::optional<std::string> github_locator;

  // The value of the source-select body's "input": members in name order, the selection spread
  // into "action".
  json::Value to_json() const;
};

struct ConversationOrigin {
  std::string thread_ref;
};

CALDERMOSS_IMPORT_FORM(PendingSelectionForm, PendingSelection);
CALDERMOSS_IMPORT_FORM(StoredSourceForm, StoredSource);
CALDERMOSS_IMPORT_FORM(SourceViewForm, SourceView);
CALDERMOSS_IMPORT_FORM(SelectionReceiptForm, SelectionReceipt);
CALDERMOSS_IMPORT_FORM(SourcePreflightForm, SourcePreflight);
CALDERMOSS_IMPORT_FORM(ConversationOriginForm, ConversationOrigin);

}  // namespace caldermoss::imports::source_types
