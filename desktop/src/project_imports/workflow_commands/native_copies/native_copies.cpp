/*
 * Answers the workflow commands' questions about source imports from the native copy manager, and
 * hands other work to a second NativeImports implementation. Running and reconciling a source go
 * through a worker client built from the snapshot's supervisor and generation, and both turn a
 * local failure, the worker's refusal or a usable reply into one outcome value. The status queries
 * and stop go straight to the shared copies_, so they see the same manager that those runs and
 * reconciliations work on. Environment handling, copy verification and suspension go to rest_, as
 * does running a source when no run services were given.
 */
#include "project_imports/workflow_commands/native_copies/native_copies.hpp"

#include <nlohmann/json.hpp>

#include "boot_identity/boot_identity.hpp"
#include "project_imports/source_completion/source_completion.hpp"
#include "project_imports/source_copy_lifecycle/source_copy_lifecycle.hpp"
#include "project_imports/source_copy_manager/source_recovery/source_recovery.hpp"
#include "project_imports/source_copy_scratch/activation/activation.hpp"
#include "project_imports/source_review_types/source_review_types.hpp"
#include "project_imports/source_worker_http/source_worker_http.hpp"

namespace caldermoss::project_imports::workflow_commands::native_copies {
namespace {

namespace recovery = source_copy_manager::source_recovery;

// Pairs the supervisor with the generation from the same snapshot. A null supervisor passes
// through unchecked, so callers test for it first, as run_source and reconcile_source do.
source_worker_http::NativeImportHttp client_of(const exchange::Snapshot& snapshot) {
  // The client only sends through the supervisor; the command's snapshot holds it as const.
  return source_worker_http::NativeImportHttp(
      std::const_pointer_cast<sidecar::SidecarSupervisor>(snapshot.supervisor),
      snapshot.generation);
}

}  // namespace

// rest must not be null, because the forwarding methods dereference it without a test. runtime and
// runs may be empty: without runs, run_source falls back to rest, and without runtime,
// after_activation does nothing.
CopyServiceImports::CopyServiceImports(source_copy_manager::NativeCopyImports copies,
                                       std::shared_ptr<NativeImports> rest,
                                       std::shared_ptr<async_runtime::Runtime> runtime,
                                       std::optional<source_run_task::RunServices> runs)
    : copies_(std::move(copies)),
      rest_(std::move(rest)),
      runtime_(std::move(runtime)),
      runs_(std::move(runs)) {}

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
  // An inspection that does not read as a SourceInspection record counts as unavailable rather
  // than as an error.
  auto read = types::JsonRecord<source_review_types::SourceInspection>::read(inspection);
  if (!read)
    return false;
  const auto shown = read->binding();
  // The caller's import_ref is passed beside the one named inside the inspection, so the two can
  // be compared. Of the GitHub version, just its presence is handed over, not its value.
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
    const json::Value& environment, const std::optional<std::string>& generation) {
  return rest_->project_environment_sources(environment, generation);
}

void CopyServiceImports::stop(std::string_view import_ref) {
  copies_.stop(import_ref);
}

SourceRunOutcome CopyServiceImports::run_source(const action::WorkflowAction& action,
                                                const exchange::Snapshot& snapshot) {
  // This test comes before the supervisor check, so the fallback receives the snapshot even when
  // it holds no supervisor.
  if (!runs_)
    return rest_->run_source(action, snapshot);
  if (!snapshot.supervisor)
    return std::string(source_worker_http::kUnreachable);
  const source_actions::SourceAction step{action.import_ref,        action.operation_id,
                                          action.expected_revision, action.action,
                                          action.parameters,        action.destination()};
  auto ran = source_run_task::run_source(copies_, *runs_, client_of(snapshot), step);
  if (!ran)
    return std::move(ran.error());
  // A completed exchange can still carry the worker's refusal. It must be ruled out before
  // result() is dereferenced below, and it is returned by value because ran ends with this call.
  if (const types::SafeError* refused = ran->reply.error())
    return *refused;
  // The workflow as the commands show it, read from the very reply the completion was checked on.
  auto reply = contract::read_reply(ran->reply.result()->raw);
  // The run has already returned by now, so a reply that is unreadable or fails its own validity
  // test is reported as unconfirmed.
  if (!reply || !reply->valid())
    return std::string(exchange::kUnconfirmed);
  return SourceRun{std::move(*reply), ran->follow_up};
}

ReconcileOutcome CopyServiceImports::reconcile_source(std::string_view import_ref,
                                                      const exchange::Snapshot& snapshot) {
  if (!snapshot.supervisor)
    return std::string(source_worker_http::kUnreachable);
  const source_worker_http::NativeImportHttp client = client_of(snapshot);
  const recovery::CompletionPort completions = source_completion::completion_port(copies_);
  recovery::ReconcileInputs inputs;
  // The inputs hold plain pointers to these two locals, so both must stay alive until
  // reconcile_source has returned.
  inputs.client = &client;
  inputs.completions = &completions;
  inputs.current_boot = [] { return boot_identity::current(); };
  inputs.labelled_work_gone = [](const std::filesystem::path& label) {
    return recovery::labelled_work_gone(label);
  };
  recovery::Outcome settled = recovery::reconcile_source(copies_, import_ref, inputs);
  // The order matters: an error wins, then a missing reply means there was nothing to settle, and
  // after that the reply can be opened for a refusal or a result.
  if (settled.error)
    return std::move(*settled.error);
  if (!settled.reply)
    return NothingToSettle{};
  if (const types::SafeError* refused = settled.reply->error())
    return *refused;
  // The workflow goes on from the settled source; it reads the rest of the workflow again.
  contract::WorkflowReply reply;
  // No other field is filled here, unlike in run_source, which returns a whole checked workflow.
  reply.source = settled.reply->result()->source;
  return reply;
}

// The verdict of rest_ is returned unchanged, so the caller can still tell Busy from a
// SourceFault.
std::expected<void, std::variant<NativeImports::Busy, source_fault::SourceFault>>
CopyServiceImports::verify_copy(const action::WorkflowAction& action, const json::Value& copy) {
  return rest_->verify_copy(action, copy);
}

void CopyServiceImports::after_activation(const action::WorkflowAction& action,
                                          const contract::WorkflowReply& reply) {
  if (runtime_)
    source_copy_scratch::activation::after_activation(copies_, *runtime_, action, reply);
}

EnvironmentOutcome CopyServiceImports::project_environment(const json::Value& environment) {
  return rest_->project_environment(environment);
}

std::expected<void, std::string> CopyServiceImports::suspend_import(std::string_view import_ref) {
  return rest_->suspend_import(import_ref);
}

}  // namespace caldermoss::project_imports::workflow_commands::native_copies
