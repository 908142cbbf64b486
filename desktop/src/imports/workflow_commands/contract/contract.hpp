#pragma once

// The import wizard's state as the agent service reports it (WorkflowView inside a
// WorkflowReply), the exploration step and the review draft it carries, and the owner stamp of
// native source operations. Readers check form only and refuse unknown, repeated and missing
// members; valid() checks the rules before any part of a reply is used.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/discovery/activity_types/discovery_activity_types.hpp"
#include "imports/discovery/analysis_types/discovery_analysis_types.hpp"
#include "imports/discovery/evidence_types/discovery_evidence_types.hpp"
#include "imports/review_continuation/review_continuation.hpp"
#include "imports/review_view/review_view.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/types/acquisition/source_acquisition_types.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/safe_error.hpp"
#include "imports/types/status_view.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::workflow_commands::contract {

// ---- project names and the review draft ----

using source_acquisition_types::normalize_project_name;
using source_acquisition_types::valid_project_name;

using discovery_analysis_types::ReviewedGuidance;

struct ReviewedNote {
  std::string content;
  std::string actor;  // "agent" or "user"
  friend bool operator==(const ReviewedNote&, const ReviewedNote&) = default;
};

enum class TaskCompletionPolicy : std::uint8_t { auto_merge_after_qa, review_before_merge };
inline constexpr auto kTaskCompletionPolicyNames =
    named_enum::name_table<TaskCompletionPolicy::review_before_merge>(
        {"auto_merge_after_qa", "review_before_merge"});
constexpr const auto& enum_names(TaskCompletionPolicy) {
  return kTaskCompletionPolicyNames;
}

struct ReviewDraft {
  std::string name;  // empty until the user names the project
  std::optional<std::string> description;
  std::optional<bool> explore;
  std::optional<TaskCompletionPolicy> task_completion_policy;
  std::optional<bool> include_preview_setup;
  std::vector<ReviewedGuidance> guidance;
  std::vector<ReviewedNote> notes;

  bool valid() const;
  friend bool operator==(const ReviewDraft&, const ReviewDraft&) = default;
};

std::expected<ReviewDraft, json::ReadError> read_draft(const json::Value& value,
                                                       std::string_view path = {});
void write_draft(const ReviewDraft& draft, json::Value& out);

// ---- exploration ----

enum class ExplorationState : std::uint8_t {
  not_started,
  preparing,
  running,
  stopping,
  shutdown_unconfirmed,
  failed,
  cancelled,
  proposal_ready,
};
inline constexpr auto kExplorationStateNames =
    named_enum::name_table<ExplorationState::proposal_ready>(
        {"not_started", "preparing", "running", "stopping", "shutdown_unconfirmed", "failed",
         "cancelled", "proposal_ready"});
constexpr const auto& enum_names(ExplorationState) {
  return kExplorationStateNames;
}

struct ExplorationView {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  std::optional<std::string> baseline_sha;
  std::optional<std::string> attempt_ref;
  ExplorationState state = ExplorationState::not_started;
  std::optional<discovery_evidence_types::SourceEvidence> proposal;
  std::optional<types::SafeError> blocker;
  types::NextAction next_action = types::NextAction::none;
  bool can_start = false;
  bool can_retry = false;
  bool can_reconcile = false;

  bool valid() const;
  friend bool operator==(const ExplorationView&, const ExplorationView&) = default;
};

std::expected<ExplorationView, json::ReadError> read_exploration(const json::Value& value,
                                                                 std::string_view path = {});
void write_exploration(const ExplorationView& view, json::Value& out);

// ---- the workflow ----

enum class SuggestionDecision : std::uint8_t { pending, applied, declined };
inline constexpr auto kSuggestionDecisionNames =
    named_enum::name_table<SuggestionDecision::declined>({"pending", "applied", "declined"});
constexpr const auto& enum_names(SuggestionDecision) {
  return kSuggestionDecisionNames;
}

struct WorkflowFollowUp {
  std::string kind;
  std::string goal;
  std::string decision;

  bool valid() const;
  friend bool operator==(const WorkflowFollowUp&, const WorkflowFollowUp&) = default;
};

// The application run that owns a native source operation, and the open operation itself: the
// records the check journal keeps.
using source_check_journal::SourceOperation;
using source_check_journal::SourceOwner;

std::expected<SourceOwner, json::ReadError> read_owner(const json::Value& value,
                                                       std::string_view path = {});
std::expected<SourceOwner, json::ReadError> read_owner_text(std::string_view text);
json::Value write_owner(const SourceOwner& owner);

// Records owned by other parts of the import, carried here as received. Each check is the
// record's own rules; until one is installed a shape check of the members the workflow ties
// together stands in.
using RecordCheck = std::function<bool(const json::Value&)>;
void set_environment_check(RecordCheck check);
void set_copy_check(RecordCheck check);

struct WorkflowView {
  types::StatusView status;
  std::string implementation;
  std::string origin;
  std::optional<std::string> project_id;
  ExplorationView exploration;
  std::optional<SuggestionDecision> suggestion_decision;
  source_types::SourceView source;
  review_view::ReviewOptions source_options;
  bool copied = false;
  std::optional<bool> copy_check_active;
  discovery_analysis_types::AnalysisView analysis;
  std::optional<discovery_activity_types::DiscoveryActivityProjection> activity;
  std::optional<ReviewDraft> draft;
  std::optional<json::Value> environment;
  std::optional<std::string> environment_decision;
  std::optional<WorkflowFollowUp> follow_up;
  review_continuation::ReviewContinuation continuation;

  const std::string& import_ref() const { return status.import_ref; }
  std::uint64_t revision() const { return status.revision; }

  bool valid() const;
};

// One action as far as the observation needs it.
struct ObservedAction {
  std::string import_ref;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  std::string action;
  const json::Value* parameters = nullptr;  // an object, or none
};

bool observes_explorer_stop(const WorkflowView& view, const ObservedAction& action);

struct WorkflowReply {
  WorkflowView view;
  source_types::StoredSource source;
  std::optional<json::Value> copy;
  std::optional<SourceOperation> source_operation;
  std::optional<std::string> source_completion_id;
  std::optional<std::string> suggestion_review_operation_id;

  bool valid() const;
  // Whether the reply shows the action taken effect.
  bool observes_action(const ObservedAction& action) const;
};

std::expected<WorkflowView, json::ReadError> read_view(const json::Value& value,
                                                       std::string_view path = {});
std::expected<WorkflowReply, json::ReadError> read_reply(const json::Value& value,
                                                         std::string_view path = {});
// The seventeen members in order; copyCheckActive left out when absent.
json::Value write_view(const WorkflowView& view);

struct WorkflowReplyForm {
  using type = workflow_commands::contract::WorkflowReply;
  static std::expected<workflow_commands::contract::WorkflowReply, json::ReadError> read(
      const json::Value& v, std::string_view path = {}) {
    return workflow_commands::contract::read_reply(v, path);
  }
};
struct WorkflowViewForm {
  using type = workflow_commands::contract::WorkflowView;
  static void write(const workflow_commands::contract::WorkflowView& view, json::Value& out) {
    out = workflow_commands::contract::write_view(view);
  }
};
}  // namespace caldermoss::imports::workflow_commands::contract
