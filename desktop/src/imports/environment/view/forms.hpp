/*
 * Describes each view record as a constexpr list that pairs an external member name with a pointer
 * to the struct field and the type used to carry it. The small records come first and kView nests
 * them, together with the lead, inspection and configuration descriptions that arrive through the
 * includes. Rules that span fields or records are not expressed here; they belong to valid(),
 * which has to be called on the finished record.
 */
#pragma once

// The member descriptions of the view records, for the modules that nest them. Include it from
// .cpp files only.

#include "imports/environment/types/forms.hpp"
#include "imports/environment/view/environment_view.hpp"

namespace caldermoss::imports::environment_forms {

using namespace environment_view;

// The external name is a string apart from the field name, so renaming a field leaves the name
// unchanged. The compiler checks the pointer's type but not its meaning: priorVaultRevision and
// vaultRevision have the same type, and swapping their pointers would still compile. Only
// deferredRequirementIds is an optional entry, matching the one std::optional field of the struct.
inline constexpr auto kReceipt = record::fields<EnvironmentReceipt>(
    required<Text>("importRef", &EnvironmentReceipt::import_ref),
    required<U64>("sourceRevision", &EnvironmentReceipt::source_revision),
    required<Text>("baselineSha", &EnvironmentReceipt::baseline_sha),
    required<Evidence>("proposal", &EnvironmentReceipt::proposal),
    required<Text>("configurationRef", &EnvironmentReceipt::configuration_ref),
    required<U64>("environmentRevision", &EnvironmentReceipt::environment_revision),
    required<Text>("receiptRef", &EnvironmentReceipt::receipt_ref),
    required<Text>("operationId", &EnvironmentReceipt::operation_id),
    required<Text>("requestRef", &EnvironmentReceipt::request_ref),
    required<U64>("requestRevision", &EnvironmentReceipt::request_revision),
    required<Text>("snapshotProofRef", &EnvironmentReceipt::snapshot_proof_ref),
    required<Text>("selectionDigest", &EnvironmentReceipt::selection_digest),
    required<U64>("priorVaultRevision", &EnvironmentReceipt::prior_vault_revision),
    required<U64>("vaultRevision", &EnvironmentReceipt::vault_revision),
    required<Texts>("savedKeys", &EnvironmentReceipt::saved_keys),
    required<Texts>("reusedKeys", &EnvironmentReceipt::reused_keys),
    required<Texts>("blankConfigKeys", &EnvironmentReceipt::blank_config_keys),
    optional<Texts>("deferredRequirementIds", &EnvironmentReceipt::deferred_requirement_ids),
    required<Text>("committedAt", &EnvironmentReceipt::committed_at));

// requirementIds and keys are two separate lists here, and nothing in the description holds them
// to one length or order. Index i in one belongs to index i in the other, so code that filters or
// sorts one must do the same to the other. revision is the request's own number, the one a
// receipt's requestRevision is compared with.
inline constexpr auto kRequest = record::fields<EnvironmentRequest>(
    required<Text>("importRef", &EnvironmentRequest::import_ref),
    required<U64>("sourceRevision", &EnvironmentRequest::source_revision),
    required<Text>("baselineSha", &EnvironmentRequest::baseline_sha),
    required<Evidence>("proposal", &EnvironmentRequest::proposal),
    required<Text>("configurationRef", &EnvironmentRequest::configuration_ref),
    required<U64>("environmentRevision", &EnvironmentRequest::environment_revision),
    required<Text>("requestRef", &EnvironmentRequest::request_ref),
    required<U64>("revision", &EnvironmentRequest::revision),
    nullable<Text>("snapshotProofRef", &EnvironmentRequest::snapshot_proof_ref),
    required<Text>("selectionDigest", &EnvironmentRequest::selection_digest),
    required<U64>("expectedVaultRevision", &EnvironmentRequest::expected_vault_revision),
    required<Texts>("requirementIds", &EnvironmentRequest::requirement_ids),
    required<Texts>("keys", &EnvironmentRequest::keys),
    required<record::Enum<RequestStatus>>("status", &EnvironmentRequest::status),
    required<record::Enum<ResumeStatus>>("resumeStatus", &EnvironmentRequest::resume_status));

// The status goes through its own module's form instead of a description nested from this
// namespace. It must stand before kView, which takes this constant as a template argument.
inline constexpr auto kWorkflowUpdate = record::fields<EnvironmentWorkflowUpdate>(
    required<record::Via<types::StatusViewForm>>("status", &EnvironmentWorkflowUpdate::status),
    nullable<Text>("environmentDecision", &EnvironmentWorkflowUpdate::environment_decision));

// kWorkflowUpdate, kRequest and kReceipt are template arguments here, so they must be defined
// above. Each std::optional field uses a nullable or optional entry and each plain field a
// required one; a field that changes between the two kinds needs its entry changed too.
inline constexpr auto kView = record::fields<EnvironmentView>(
    required<Text>("importRef", &EnvironmentView::import_ref),
    required<U64>("revision", &EnvironmentView::revision),
    required<U64>("sourceRevision", &EnvironmentView::source_revision),
    nullable<Text>("baselineSha", &EnvironmentView::baseline_sha),
    nullable<Evidence>("proposal", &EnvironmentView::proposal),
    required<U64>("environmentRevision", &EnvironmentView::environment_revision),
    optional<record::Of<kWorkflowUpdate>>("workflowUpdate", &EnvironmentView::workflow_update),
    required<record::Enum<EnvironmentState>>("state", &EnvironmentView::state),
    required<record::List<record::Of<kLead>>>("leads", &EnvironmentView::leads),
    optional<record::Enum<EnvironmentFileCandidates>>(
        "environmentFileCandidates", &EnvironmentView::environment_file_candidates),
    nullable<record::Of<kInspection>>("inspection", &EnvironmentView::inspection),
    nullable<record::Of<kConfiguration>>("configuration", &EnvironmentView::configuration),
    nullable<record::Of<kRequest>>("request", &EnvironmentView::request),
    nullable<record::Of<kReceipt>>("receipt", &EnvironmentView::receipt),
    nullable<Text>("pendingSaveOperationId", &EnvironmentView::pending_save_operation_id),
    nullable<Blocker>("blocker", &EnvironmentView::blocker),
    required<Bool>("canReview", &EnvironmentView::can_review),
    required<Bool>("canRequest", &EnvironmentView::can_request),
    required<Bool>("canResume", &EnvironmentView::can_resume),
    required<Bool>("canReconcile", &EnvironmentView::can_reconcile));

}  // namespace caldermoss::imports::environment_forms
