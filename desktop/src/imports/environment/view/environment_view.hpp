/*
 * Declares the view, the records it nests, the enums they use with their text names, and a form
 * for reading or writing each record. The configuration, request and receipt repeat the import,
 * source revision, baseline and proposal so that EnvironmentView::valid() can compare them with
 * the view's own. A request needs a configuration beside it and a receipt needs a request, so the
 * nested records build on one another. The can_ flags are also checked against the state and the
 * records present.
 */
#pragma once

// The environment step of one import as the agent service reports it: the view of what is known
// and which of the user's next actions are allowed, the open request for values, and the receipt
// of the last confirmed save. The application reads, checks (valid()) and passes them on; it
// never makes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imports/environment/types/environment_types.hpp"
#include "imports/types/import_result.hpp"
#include "imports/types/status_view.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::environment_view {

using environment_types::SourceEvidence;
using types::SafeError;

// The state limits the rest of the view: can_request needs needs_values, a pending save id or
// can_reconcile needs unconfirmed, and configured needs a request whose resume is completed.
enum class EnvironmentState : std::uint8_t {
  not_started,
  needs_review,
  needs_values,
  saving,
  unconfirmed,
  configured,
  cancelled,
};
// The names stand in the order of the enumerators, and the template argument is the last
// enumerator. A state added after cancelled needs both a new name and a new argument.
inline constexpr auto kEnvironmentStateNames = named_enum::name_table<EnvironmentState::cancelled>(
    {"not_started", "needs_review", "needs_values", "saving", "unconfirmed", "configured",
     "cancelled"});
// The parameter has no name because only its type matters: it selects the table by overload.
constexpr const auto& enum_names(EnvironmentState) {
  return kEnvironmentStateNames;
}

// Of these, only saved lets a view set can_resume, and then the receipt must be present too.
enum class RequestStatus : std::uint8_t { pending, suspended, saved, cancelled, superseded };
inline constexpr auto kRequestStatusNames = named_enum::name_table<RequestStatus::superseded>(
    {"pending", "suspended", "saved", "cancelled", "superseded"});
constexpr const auto& enum_names(RequestStatus) {
  return kRequestStatusNames;
}

// ready goes with can_resume, while completed is what the configured state demands, so one request
// cannot satisfy both at once.
enum class ResumeStatus : std::uint8_t { pending, ready, blocked, completed };
inline constexpr auto kResumeStatusNames =
    named_enum::name_table<ResumeStatus::completed>({"pending", "ready", "blocked", "completed"});
constexpr const auto& enum_names(ResumeStatus) {
  return kResumeStatusNames;
}

// The view's valid() puts no rule on this value, neither alone nor against the leads.
enum class EnvironmentFileCandidates : std::uint8_t {
  unknown,
  present,
  absent,
  limited,
  unavailable
};
inline constexpr auto kEnvironmentFileCandidatesNames =
    named_enum::name_table<EnvironmentFileCandidates::unavailable>(
        {"unknown", "present", "absent", "limited", "unavailable"});
constexpr const auto& enum_names(EnvironmentFileCandidates) {
  return kEnvironmentFileCandidatesNames;
}

// One confirmed save of the import's environment values.
struct EnvironmentReceipt {
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::string baseline_sha;
  SourceEvidence proposal;
  std::string configuration_ref;
  std::uint64_t environment_revision = 0;
  std::string receipt_ref;
  std::string operation_id;
  std::string request_ref;
  // May be lower than the request's current revision but not higher: with the request at 4, a
  // receipt for 3 passes and one for 5 fails.
  std::uint64_t request_revision = 0;
  std::string snapshot_proof_ref;
  std::string selection_digest;
  std::uint64_t prior_vault_revision = 0;
  std::uint64_t vault_revision = 0;
  std::vector<std::string> saved_keys;
  std::vector<std::string> reused_keys;
  std::vector<std::string> blank_config_keys;
  // Requirement ids, not key names, unlike the three lists above. Absent is different from empty:
  // when absent, the key lists are not compared with the request at all, and when empty, every
  // requested key must be in one of them.
  std::optional<std::vector<std::string>> deferred_requirement_ids;
  std::string committed_at;
  bool valid() const;
  friend bool operator==(const EnvironmentReceipt&, const EnvironmentReceipt&) = default;
};

// The request for values; `requirement_ids` and `keys` go pairwise.
struct EnvironmentRequest {
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::string baseline_sha;
  SourceEvidence proposal;
  std::string configuration_ref;
  std::uint64_t environment_revision = 0;
  std::string request_ref;
  std::uint64_t revision = 0;
  // May be absent while no receipt exists; beside a receipt it must be present and equal to the
  // receipt's.
  std::optional<std::string> snapshot_proof_ref;
  std::string selection_digest;
  std::uint64_t expected_vault_revision = 0;
  std::vector<std::string> requirement_ids;
  std::vector<std::string> keys;
  RequestStatus status = RequestStatus::pending;
  ResumeStatus resume_status = ResumeStatus::pending;
  bool valid() const;
  friend bool operator==(const EnvironmentRequest&, const EnvironmentRequest&) = default;
};

// The import's workflow status when an environment action changed it.
struct EnvironmentWorkflowUpdate {
  types::StatusView status;
  std::optional<std::string> environment_decision;
  friend bool operator==(const EnvironmentWorkflowUpdate&,
                         const EnvironmentWorkflowUpdate&) = default;
};

struct EnvironmentView {
  std::string import_ref;
  std::uint64_t revision = 0;
  // Unlike the view's own revision, which starts at 1, this one and environment_revision may be 0.
  std::uint64_t source_revision = 0;
  // Without a baseline the view may hold no leads, inspection, configuration, request or receipt,
  // and can_review must be false.
  std::optional<std::string> baseline_sha;
  std::optional<SourceEvidence> proposal;
  std::uint64_t environment_revision = 0;
  std::optional<EnvironmentWorkflowUpdate> workflow_update;
  EnvironmentState state = EnvironmentState::not_started;
  std::vector<environment_types::RequirementLead> leads;
  std::optional<EnvironmentFileCandidates> environment_file_candidates;
  std::optional<environment_types::EnvironmentInspection> inspection;
  std::optional<environment_types::EnvironmentConfiguration> configuration;
  std::optional<EnvironmentRequest> request;
  std::optional<EnvironmentReceipt> receipt;
  // A UUID that may appear only in the unconfirmed state. can_reconcile needs it, but the state
  // may also stand without it.
  std::optional<std::string> pending_save_operation_id;
  std::optional<SafeError> blocker;
  bool can_review = false;
  bool can_request = false;
  bool can_resume = false;
  bool can_reconcile = false;
  // The member checks, each present nested record's, then the view's own consistency.
  bool valid() const;
  friend bool operator==(const EnvironmentView&, const EnvironmentView&) = default;
};

// Each form named here is matched by a line in environment_view.cpp, so a new record needs an
// entry in both.
CALDERMOSS_IMPORT_FORM(EnvironmentReceiptForm, EnvironmentReceipt);
CALDERMOSS_IMPORT_FORM(EnvironmentRequestForm, EnvironmentRequest);
CALDERMOSS_IMPORT_FORM(EnvironmentWorkflowUpdateForm, EnvironmentWorkflowUpdate);
CALDERMOSS_IMPORT_FORM(EnvironmentViewForm, EnvironmentView);

}  // namespace caldermoss::imports::environment_view
