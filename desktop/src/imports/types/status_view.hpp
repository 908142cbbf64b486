#pragma once

// The display-ready state of one import as the agent service publishes it, with the records it
// carries: capabilities with their repair scopes, the report reference, and the request receipt.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/types/safe_error.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::types {

// Revisions that reach the front end stay exact in a double.
inline constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;

enum class Stage : std::uint8_t {
  source,
  acquisition,
  discovery,
  environment,
  verification,
  review,
  activation,
};
inline constexpr auto kStageNames = named_enum::name_table<Stage::activation>(
    {"source", "acquisition", "discovery", "environment", "verification", "review", "activation"});
constexpr const auto& enum_names(Stage) {
  return kStageNames;
}

enum class Status : std::uint8_t {
  waiting,
  running,
  needs_attention,
  review_ready,
  activated,
  cancelled,
  failed,
};
inline constexpr auto kStatusNames = named_enum::name_table<Status::failed>(
    {"waiting", "running", "needs_attention", "review_ready", "activated", "cancelled", "failed"});
constexpr const auto& enum_names(Status) {
  return kStatusNames;
}

enum class ContinuationStatus : std::uint8_t {
  not_required,
  pending,
  blocked,
  claimed,
  bound,
  completed,
  cancelled,
};
inline constexpr auto kContinuationStatusNames =
    named_enum::name_table<ContinuationStatus::cancelled>(
        {"not_required", "pending", "blocked", "claimed", "bound", "completed", "cancelled"});
constexpr const auto& enum_names(ContinuationStatus) {
  return kContinuationStatusNames;
}

enum class ImportExplorationState : std::uint8_t {
  idle,
  running,
  problem,
  suggestions,
  done,
};
inline constexpr auto kImportExplorationStateNames =
    named_enum::name_table<ImportExplorationState::done>(
        {"idle", "running", "problem", "suggestions", "done"});
constexpr const auto& enum_names(ImportExplorationState) {
  return kImportExplorationStateNames;
}

enum class CapabilityKey : std::uint8_t {
  planning,
  execution,
  preview,
  publication,
  baseline_repair,
};
inline constexpr auto kCapabilityKeyNames = named_enum::name_table<CapabilityKey::baseline_repair>(
    {"planning", "execution", "preview", "publication", "baseline_repair"});
constexpr const auto& enum_names(CapabilityKey) {
  return kCapabilityKeyNames;
}

enum class CapabilityStatus : std::uint8_t {
  available,
  blocked,
  unavailable,
};
inline constexpr auto kCapabilityStatusNames =
    named_enum::name_table<CapabilityStatus::unavailable>({"available", "blocked", "unavailable"});
constexpr const auto& enum_names(CapabilityStatus) {
  return kCapabilityStatusNames;
}

// What a repair may touch: relative paths and command identifiers.
struct RepairScope {
  std::vector<std::string> paths;
  std::vector<std::string> command_ids;

  bool valid() const;
  friend bool operator==(const RepairScope&, const RepairScope&) = default;
};

struct Capability {
  CapabilityKey key = CapabilityKey::planning;
  CapabilityStatus status = CapabilityStatus::unavailable;
  std::vector<std::string> required_receipt_refs;
  std::optional<SafeError> blocker;
  std::optional<RepairScope> repair_scope;

  bool valid() const;
  friend bool operator==(const Capability&, const Capability&) = default;
};

// The agent service's answer to an import request.
struct RequestReceipt {
  std::string import_ref;
  std::uint64_t revision = 0;
  bool created = false;
  Status status = Status::waiting;
  Stage stage = Stage::source;
  NextAction next_action = NextAction::none;
  std::string ui_ref;

  bool valid() const;
  friend bool operator==(const RequestReceipt&, const RequestReceipt&) = default;
};

// A reference to one revision of a document, with its content digest.
struct Evidence {
  std::string ref;
  std::uint64_t revision = 0;
  std::string digest;  // 64 lower-case hexadecimal digits

  bool valid() const;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct StatusView {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::optional<std::string> project_id;
  std::optional<ImportExplorationState> exploration_state;
  std::string label;
  std::optional<std::string> source_label;
  Stage stage = Stage::source;
  Status status = Status::waiting;
  std::optional<bool> stop_requested;
  std::optional<bool> discard_pending;
  std::string summary;
  NextAction next_action = NextAction::none;
  std::optional<SafeError> blocker;
  std::vector<Capability> capabilities;
  std::optional<Evidence> report;
  ContinuationStatus continuation_status = ContinuationStatus::not_required;
  std::string ui_ref;

  bool valid() const;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};

inline constexpr std::size_t kLabelMax = 120;
inline constexpr std::size_t kSourceLabelMax = 160;
inline constexpr std::size_t kSummaryMax = 500;
inline constexpr std::size_t kReferenceMax = 255;

// A running import whose source check was cut short needs the user's attention: the view moves to
// "needs_attention" with the interrupted blocker. Views in any other status are left alone.
void mark_source_interrupted(StatusView& view);

}  // namespace caldermoss::imports::types
