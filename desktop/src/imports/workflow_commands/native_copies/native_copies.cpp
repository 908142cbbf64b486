/*
 * Connects the workflow commands to the native copies this application holds. Most calls pass
 * straight to copies_, while environment work, and source runs when no run services were given, go
 * to rest_. Running, reconciling and verifying do more: they gather what the native step needs,
 * run it, and sort its result into the outcome variants of NativeImports. Requests to the agent
 * service use the supervisor and generation of the command's snapshot.
 */
#include "imports/workflow_commands/native_copies/native_copies.hpp"

#include <nlohmann/json.hpp>

#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/source_recovery/source_recovery.hpp"
#include "imports/source/copy/originals/source_copy_originals.hpp"
#include "imports/source/copy/recovery/source_copy_recovery.hpp"
#include "imports/source/copy/scratch/activation/activation.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "imports/source/steps/completion/source_completion.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"
#include "shared/boot_identity/boot_identity.hpp"

namespace caldermoss::imports::workflow_commands::native_copies {
namespace {

namespace recovery = source_copy_manager::source_recovery;
namespace completed_copy = source_copy_recovery;

// The job ends by its own deadline; the wait for it allows for the stop of a last Git child.
constexpr std::chrono::seconds kJoinMargin{30};

// Carries the snapshot's generation along, so native work stays bound to the same service instance
// as the rest of the command.
source_worker_http::NativeImportHttp client_of(const exchange::Snapshot& snapshot) {
  // The client only sends through the supervisor; the command's snapshot holds it as const.
  return source_worker_http::NativeImportHttp(
      std::const_pointer_cast<sidecar::SidecarSupervisor>(snapshot.supervisor),
      snapshot.generation);
}

}  // namespace

// rest must not be null, because it is called without a test. runtime, runs and the members of
// verification may be empty: after_activation then does nothing, run_source falls back to rest,
// and verify_copy reports DependencyUnavailable.
CopyServiceImports::CopyServiceImports(source_copy_manager::NativeCopyImports copies,
                                       std::shared_ptr<NativeImports> rest,
                                       std::shared_ptr<async_runtime::Runtime> runtime,
                                       std::optional<source_run_task::RunServices> runs,
                                       CopyVerification verification)
    : copies_(std::move(copies)),
      rest_(std::move(rest)),
      runtime_(std::move(runtime)),
      runs_(std::move(runs)),
      verification_(std::move(verification)) {}

void CopyServiceImports::reconcile_terminal(const contract::WorkflowReply& reply, bool has_copy) {
  // A reply that carries the copy has nothing left for the copy's native work to do.
  source_copy_lifecycle::reconcile_terminal(copies_, reply.view.status, has_copy);
}

bool CopyServiceImports::is_checking(std::string_view import_ref) const {
  return copies_.cancellations()->is_checking(import_ref);
}

bool CopyServiceImports::source_check_active(std::string_view import_ref) const {
  return copies_.source_check_active(import_ref);
}

bool CopyServiceImports::source_reconciliation_needed(std::string_view import_ref) const {
  return copies_.source_reconciliation_needed(import_ref);
}

void CopyServiceImports::note_source_reconciliation(std::string_view import_ref) {
  copies_.note_source_reconciliation(import_ref);
}

bool CopyServiceImports::inspection_available(std::string_view import_ref,
                                              const json::Value& inspection) const {
  // An inspection that cannot be read counts as not available rather than as an error.
  auto read = source_review_types::SourceInspectionForm::read(inspection);
  if (!read)
    return false;
  // The import asked about and the binding found inside the inspection are both handed over, along
  // with whether a GitHub version is present.
  const auto shown = read->binding();
  return copies_.inspection_available(
      import_ref, {std::string(shown.import_ref), shown.source_revision,
                   std::string(shown.inspection_ref), read->github_version() != nullptr});
}

bool CopyServiceImports::source_stop_requested(std::string_view import_ref) const {
  return copies_.source_stop_requested(import_ref);
}

std::expected<bool, std::string> CopyServiceImports::has_current_review(
    std::string_view import_ref) const {
  return copies_.has_current_review(import_ref);
}

std::expected<void, std::string> CopyServiceImports::project_environment_sources(
    json::Value& environment, const std::optional<std::string>& generation) {
  // Original files are promised only while a copy of this run holds them for the view's source.
  if (environment.is_object()) {
    const auto candidates = environment.find("environmentFileCandidates");
    const auto import_ref = environment.find("importRef");
    const auto revision = environment.find("sourceRevision");
    // The end() tests come before the dereferences and must stay there. Just the value "present"
    // is reconsidered; a missing member, or a revision that is negative, fractional or text,
    // leaves the document as it came.
    if (candidates != environment.end() && *candidates == "present" &&
        import_ref != environment.end() && import_ref->is_string() &&
        revision != environment.end() && revision->is_number_unsigned()) {
      *candidates = std::string(named_enum::to_string(source_copy_originals::original_candidates(
          copies_, import_ref->get<std::string>(), revision->get<std::uint64_t>(), generation)));
    }
  }
  // Runs after the correction above, so rest_ works on the corrected environment; its result is
  // the result of the whole call.
  return rest_->project_environment_sources(environment, generation);
}

void CopyServiceImports::stop(std::string_view import_ref) {
  copies_.stop(import_ref);
}

SourceRunOutcome CopyServiceImports::run_source(const action::WorkflowAction& action,
                                                const exchange::Snapshot& snapshot) {
  if (!runs_)
    return rest_->run_source(action, snapshot);
  // client_of would otherwise build a client around a null supervisor.
  if (!snapshot.supervisor)
    return std::string(source_worker_http::kUnreachable);
  const source_actions::SourceAction step{action.import_ref,        action.operation_id,
                                          action.expected_revision, action.action,
                                          action.parameters,        action.destination()};
  // Three things can go wrong from here, each with its own exit: the run fails, the service
  // refuses the step, or the reply does not hold up as a workflow.
  auto ran = source_run_task::run_source(copies_, *runs_, client_of(snapshot), step);
  if (!ran)
    return std::move(ran.error());
  if (const types::SafeError* refused = ran->reply.error())
    return *refused;
  // The workflow as the commands show it, read from the very reply the completion was checked on.
  auto reply = contract::read_reply(ran->reply.result()->raw);
  if (!reply || !reply->valid())
    return std::string(exchange::kUnconfirmed);
  // follow_up becomes reread, which tells the caller to show a freshly read workflow instead of
  // this reply.
  return SourceRun{std::move(*reply), ran->follow_up};
}

ReconcileOutcome CopyServiceImports::reconcile_source(std::string_view import_ref,
                                                      const exchange::Snapshot& snapshot) {
  if (!snapshot.supervisor)
    return std::string(source_worker_http::kUnreachable);
  const source_worker_http::NativeImportHttp client = client_of(snapshot);
  const recovery::CompletionPort completions = source_completion::completion_port(copies_);
  recovery::ReconcileInputs inputs;
  // inputs stores plain pointers to client and completions, so both locals must live until
  // reconcile_source returns.
  inputs.client = &client;
  inputs.completions = &completions;
  inputs.current_boot = [] { return boot_identity::current(); };
  inputs.labelled_work_gone = [](const std::filesystem::path& label) {
    return recovery::labelled_work_gone(label);
  };
  recovery::Outcome settled = recovery::reconcile_source(copies_, import_ref, inputs);
  // Order matters: an error wins even if a reply is also set, and a missing reply means there was
  // nothing to settle, not a failure.
  if (settled.error)
    return std::move(*settled.error);
  if (!settled.reply)
    return NothingToSettle{};
  if (const types::SafeError* refused = settled.reply->error())
    return *refused;
  // The workflow goes on from the settled source; it reads the rest of the workflow again.
  contract::WorkflowReply reply;
  // Just the source is filled in. The view stays default-constructed, so a caller must not take
  // the import's reference or revision from it.
  reply.source = settled.reply->result()->source;
  return reply;
}

std::expected<void, std::variant<NativeImports::Busy, source_fault::SourceFault>>
CopyServiceImports::verify_copy(const action::WorkflowAction& action, const json::Value& copy) {
  using Failure = std::variant<Busy, source_fault::SourceFault>;
  using Kind = source_fault::SourceFault::Kind;
  // Wraps a fault in the Failure variant; a bare Kind converts to a SourceFault, so either can be
  // passed.
  const auto fault = [](source_fault::SourceFault f) { return std::unexpected(Failure(f)); };
  auto record = source_copy_types::OwnedImportCopy::from_json(copy);
  // A record that is not this import's copy proves nothing about it.
  if (!record || !record->valid() || record->importRef != action.import_ref)
    return fault(Kind::EvidenceIncomplete);
  // The kind picked decides what verification_failure tells the user: DependencyUnavailable leads
  // to retry_stage, while EvidenceIncomplete above leads to resolve_blocker.
  if (!verification_.runtime || !verification_.pool)
    return fault(Kind::DependencyUnavailable);
  auto runtime = verification_.runtime();
  if (!runtime)
    return fault(runtime.error());
  auto root = copies_.private_root();
  if (!root)
    return fault(root.error());
  auto entry = copies_.entry(action.import_ref);
  if (!entry)
    return fault(entry.error());
  // Claimed last, after the record, runtime, root and entry are in hand, so an early failure
  // leaves the import unclaimed. A refused claim is Busy, not a fault.
  auto busy = source_copy_lifecycle::claim(copies_, *entry);
  if (!busy)
    return std::unexpected(Failure(Busy{}));

  // The check has its own cancellation: a stop request already on the entry stays as it was.
  completed_copy::CopyCheck check{std::move(*record), std::move(*runtime), std::move(*root)};
  // The claim moves into the job along with the check, so it is tied to the work on disk and not
  // to this call. The lambda is mutable because it moves the claim on into check_copy.
  auto job =
      verification_.pool->spawn([check = std::move(check), busy = std::move(*busy)]() mutable {
        return completed_copy::check_copy(check, std::move(busy));
      });
  // Two results are nested here: joined says whether the job came back in time, and *joined holds
  // the verdict of the check. With the margin, a check that uses its full deadline still has 30
  // seconds to deliver its own fault before the wait gives up.
  auto joined = job.join(async_runtime::Deadline::after(
      async_runtime::steady_clock(), completed_copy::kCheckDeadline + kJoinMargin));
  if (!joined)
    return fault(Kind::DependencyUnavailable);
  if (!*joined)
    return fault(std::move(joined->error()));
  return {};
}

void CopyServiceImports::after_activation(const action::WorkflowAction& action,
                                          const contract::WorkflowReply& reply) {
  // Without a runtime the follow-up work is skipped silently; the caller gets no sign of it, as
  // nothing is returned.
  if (runtime_)
    source_copy_scratch::activation::after_activation(copies_, *runtime_, action, reply);
}

// Environment state is not kept here, so this and suspend_import leave the answer entirely to
// rest_.
EnvironmentOutcome CopyServiceImports::project_environment(const json::Value& environment) {
  return rest_->project_environment(environment);
}

std::expected<void, std::string> CopyServiceImports::suspend_import(std::string_view import_ref) {
  return rest_->suspend_import(import_ref);
}

}  // namespace caldermoss::imports::workflow_commands::native_copies
