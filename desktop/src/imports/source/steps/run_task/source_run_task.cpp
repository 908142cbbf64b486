/*
 * Runs one source action from the claim on its entry to the service's reply. A journal is created
 * before the service hears of the step, the action runs on the pool with the claim in its hands,
 * and its result becomes a completion that is journaled, when everything has stopped, and then
 * submitted. Whether the stop is confirmed decides if the journal may be settled and retired and
 * if a reserved copy may be cleaned up. The entry's reconciliation flag goes up once the journal
 * exists and comes down only after it is retired, so the early returns between leave it up.
 */
#include "imports/source/steps/run_task/source_run_task.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "file_access/directory.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/copy/data_path/source_copy_data_path.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_run_task {
namespace {

namespace http = source_worker_http;
namespace journal = source_check_journal;
namespace lifecycle = source_copy_lifecycle;
using source_actions::ActionResult;
using source_actions::EntryReview;
using source_completion::EnvironmentFiles;
using source_completion::SourceCompletion;
using source_completion::Submitted;
using source_copy_manager::CopyEntry;
using source_review_types::SourceInspection;
using Kind = SourceFault::Kind;
using Outcome = std::expected<SourceRun, std::string>;
using ActionOutcome = std::expected<ActionResult, SourceFault>;

Outcome text(std::string_view t) {
  return std::unexpected(std::string(t));
}
Outcome fault_text(const SourceFault& fault) {
  return std::unexpected(fault.user_text());
}

// Opened anew for each use, since creating the journal takes the directory over.
std::expected<file_access::SourceDirectory, SourceFault> open_root(
    const NativeCopyImports& service) {
  auto root = service.private_root();
  if (!root)
    return std::unexpected(root.error());
  return file_access::SourceDirectory::open_place(*root);
}

json::Value begin_body(const SourceAction& action, const journal::SourceOwner& owner) {
  json::Value body = json::Value::object();
  body["importRef"] = action.import_ref;
  body["expectedRevision"] = action.expected_revision;
  body["operationId"] = action.operation_id;
  journal::write_owner(owner, body["owner"]);
  body["action"] = action.action;
  // Only an object payload is searched. In every other case, and when the member is missing,
  // inspectionRef is sent as null, so the body has the same members for each action.
  const auto shown =
      action.payload.is_object() ? action.payload.find("inspectionRef") : action.payload.end();
  body["inspectionRef"] = shown != action.payload.end() ? *shown : json::Value();
  if (action.destination)
    source_acquisition_types::ReviewedDestinationForm::write(*action.destination,
                                                             body["destination"]);
  else
    body["destination"] = nullptr;
  return body;
}

// No process of the step is left unconfirmed in the review or the GitHub check.
bool settled(CopyEntry& entry) {
  // Both locks are held together, so the answer describes one moment. An empty slot counts as
  // idle.
  std::lock_guard review(entry.review.mutex);
  std::lock_guard check(entry.github_check.mutex);
  return (!entry.review.value || entry.review.value->process_idle()) &&
         (!entry.github_check.value || entry.github_check.value->process_idle());
}

EnvironmentFiles environment_files(CopyEntry& entry) {
  std::lock_guard review(entry.review.mutex);
  // The lock stays held while the review is read, because the entry owns it. An empty slot, a
  // value of another type or a name outside the table all give unknown.
  const auto* held = dynamic_cast<const EntryReview*>(entry.review.value.get());
  if (held == nullptr)
    return EnvironmentFiles::unknown;
  const auto named = named_enum::from_string<EnvironmentFiles>(
      source_actions::environment_file_candidates(held->review()));
  return named.value_or(EnvironmentFiles::unknown);
}

// The blocked inspection of a fault, with a committed-only boundary offered where the review
// allows one.
std::expected<SourceInspection, SourceFault> blocked_inspection(
    CopyEntry& entry, const source_types::StoredSource& begin, const SourceFault& fault,
    bool offer_boundary) {
  auto blocked = source_actions::blocked(begin, fault);
  // The boundary is an extra: when it is not wanted or the review has none, the plain blocked
  // inspection is returned as it is.
  if (!blocked || !offer_boundary)
    return blocked;
  std::lock_guard review(entry.review.mutex);
  const auto* held = dynamic_cast<const EntryReview*>(entry.review.value.get());
  if (held == nullptr)
    return blocked;
  if (auto boundary = held->review().commit_only_boundary(fault)) {
    auto inspection = *blocked->blocked();
    inspection.boundary = std::move(*boundary);
    return SourceInspection(std::move(inspection));
  }
  return blocked;
}

// The GitHub reservation the entry's review holds, as the copy-claim body; none without one.
std::optional<json::Value> reserved_copy(CopyEntry& entry) {
  std::lock_guard review(entry.review.mutex);
  const auto* held = dynamic_cast<const EntryReview*>(entry.review.value.get());
  // The body is filled in while the review is locked, so both members come from the same
  // reservation.
  if (held == nullptr || !held->github_copy())
    return std::nullopt;
  json::Value body = json::Value::object();
  body["operationRef"] = held->github_copy()->operation_ref;
  body["nativeGeneration"] = held->github_copy()->native_generation;
  return body;
}

}  // namespace

Outcome run_source(const NativeCopyImports& service, const RunServices& services,
                   const http::NativeImportHttp& client, const SourceAction& action) {
  // Preparation: the claim, the owner stamp and the journal's first record.
  auto found = service.entry(action.import_ref);
  if (!found)
    return fault_text(found.error());
  const source_copy_manager::EntryHandle entry = *found;
  auto claimed = lifecycle::claim(service, entry);
  if (!claimed)
    return text(claimed.error());
  // Optional because the claim is moved into a pool task and put back after the join.
  std::optional<lifecycle::Busy> busy(std::move(*claimed));
  // Done only once the claim is held, so a call that is refused the claim leaves the stop state of
  // the running action alone.
  entry->stop.renew();

  // The runtime, the generation and the boot are all obtained before the journal is created, so a
  // failure in any of them leaves no record behind and no step open at the service.
  if (!services.capture_runtime)
    return fault_text(Kind::DependencyUnavailable);
  auto runtime = services.capture_runtime();
  if (!runtime)
    return fault_text(runtime.error());
  if (!service.selections())
    return fault_text(Kind::PolicyUnavailable);
  auto generation = service.selections()->current_generation();
  if (!generation)
    return fault_text(generation.error());
  const auto boot = services.boot ? services.boot() : std::nullopt;
  if (!boot)
    return text(kOwnershipNotRecorded);
  const journal::SourceOwner owner{std::move(*generation), *boot};
  auto root = open_root(service);
  if (!root)
    return fault_text(root.error());
  // Created before the begin request, so a step the service accepts has a local record even if its
  // reply is lost.
  auto created = journal::CheckJournal::create(std::move(*root), action.import_ref,
                                               action.operation_id, owner);
  if (!created)
    return fault_text(created.error());
  journal::CheckJournal check = std::move(*created);
  entry->reconciliation_needed.store(true, std::memory_order_release);

  // Begin: the service accepts the step and names the source it works on.
  auto begun =
      client.post<source_types::StoredSourceForm>(http::kSourceBegin, begin_body(action, owner));
  // The service may have accepted the step although the exchange failed, so the journal and the
  // reconciliation flag stay.
  if (!begun)
    return std::unexpected(std::move(begun.error()));
  // A refusal is definite: no step was opened, so the journal is retired first and only then is
  // the flag lowered.
  if (const types::SafeError* refused = begun->error()) {
    auto directory = open_root(service);
    if (!directory)
      return fault_text(directory.error());
    if (auto retired = journal::CheckJournal::retire_completed(*directory, action.operation_id);
        !retired)
      return fault_text(retired.error());
    entry->reconciliation_needed.store(false, std::memory_order_release);
    return SourceRun{Submitted::failure(*refused), false};
  }
  const source_types::StoredSource begin = *begun->result();
  {
    // The block ends the lock before the action starts.
    std::lock_guard lock(entry->source_operation.mutex);
    entry->source_operation.value = action.operation_id;
  }

  // The action, on the blocking pool; the claim goes with it and comes back.
  ActionOutcome result = std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  // If the start cannot be recorded, the action does not run. The fault becomes its result and is
  // still submitted below as a blocked inspection, which closes the step the service has opened.
  if (auto started = check.mark(journal::kStarted, "started"); !started) {
    result = std::unexpected(started.error());
  } else {
    if (!services.pool)
      return text(kShutdownUnconfirmed);
    // The task holds its own copies of what it uses, because it may outlast this call when the
    // join below gives up.
    auto task = services.pool->spawn([service, entry, actions = services.actions, begin, action,
                                      runtime = std::move(*runtime), client,
                                      held = std::move(*busy)]() mutable {
      auto done = source_actions::perform_source_action(service, *entry, actions, begin, action,
                                                        std::move(runtime), client);
      return std::make_pair(std::move(held), std::move(done));
    });
    // What is left here after the move is an empty shell; the claim itself is now with the task.
    busy.reset();
    auto joined = task.join(
        async_runtime::Deadline::after(async_runtime::steady_clock(), services.action_wait));
    // The action may still be running, so nothing is submitted and the claim is not taken back.
    // The journal and the flag remain for reconciliation.
    if (!joined)
      return text(kShutdownUnconfirmed);
    busy.emplace(std::move(joined->first));
    result = std::move(joined->second);
  }
  // A stop that came while the action ran outweighs its result.
  if (result && entry->stop.stop_requested())
    result = std::unexpected(SourceFault(Kind::Cancelled));
  // Two things must hold: the result does not itself report an unconfirmed shutdown, and the
  // review and GitHub check are idle. A Cancelled result with both idle gives true, while
  // ShutdownUnconfirmed gives false even then.
  const bool stopped =
      !(!result && result.error().kind() == Kind::ShutdownUnconfirmed) && settled(*entry);

  // Outcome.
  SourceCompletion completion;
  completion.import_ref = begin.import_ref;
  completion.expected_revision = begin.revision;
  completion.operation_id = action.operation_id;
  completion.source_revision = begin.source_revision;
  completion.shutdown_confirmed = stopped;
  if (result) {
    completion.inspection = std::move(result->inspection);
    completion.review = std::move(result->receipt);
  } else {
    // A boundary is offered only after a confirmed stop, and not for an approval.
    const bool offer = stopped && action.action != "approve_source";
    auto inspection = blocked_inspection(*entry, begin, result.error(), offer);
    if (!inspection)
      return fault_text(inspection.error());
    completion.inspection = std::move(*inspection);
  }
  // A failed approval has no receipt, so its destination is left out too.
  if (completion.review)
    completion.destination = action.destination;
  completion.environment_file_candidates = environment_files(*entry);

  // The completion is written to the journal before it is sent, so that it can be delivered again
  // if the reply is lost. Without a confirmed stop neither record is written, and the journal does
  // not claim that the step ended.
  if (stopped) {
    if (auto marked = check.mark(journal::kSettled, "settled"); !marked)
      return fault_text(marked.error());
    auto bytes = completion.compact();
    if (!bytes)
      return text(kCompletionNotRecorded);
    if (auto marked = check.mark(journal::kStopped, *bytes); !marked)
      return fault_text(marked.error());
  }

  // Submission.
  auto submitted = source_completion::submit_source_completion(completion, *entry, client);
  // The journal still holds the completion of a stopped step here, and the flag is still up.
  if (!submitted)
    return std::unexpected(std::move(submitted.error()));
  // Only a successful reply reconciles the entry and retires the journal; when the service refuses
  // the completion, both are left as they are.
  if (const auto* reply = submitted->result()) {
    lifecycle::reconcile_terminal(service, reply->state.view, reply->state.has_copy);
    // An acknowledged completion is not enough to retire the journal: while a process may still
    // run, its record and the flag are kept.
    if (stopped) {
      auto directory = open_root(service);
      if (!directory)
        return fault_text(directory.error());
      if (auto retired = journal::CheckJournal::retire_completed(*directory, action.operation_id);
          !retired)
        return fault_text(retired.error());
      entry->reconciliation_needed.store(false, std::memory_order_release);
    }
  }
  std::optional<SourceFault> final_fault;
  // The stop is asked about a second time because one may have come during the submission. The
  // completion already sent does not show it, but the run then ends as cancelled.
  if (!result)
    final_fault = result.error();
  else if (entry->stop.stop_requested())
    final_fault = SourceFault(Kind::Cancelled);
  // The second member is true for any final fault and also for a good result whose processes were
  // not all confirmed idle.
  SourceRun run{std::move(*submitted), final_fault.has_value() || !stopped};

  // A failed GitHub approval may have left a reserved copy: the service says whether it is still
  // ours to clean up, and the clean-up keeps the import claimed until it is done.
  if (!final_fault || !stopped)
    return run;
  // Reached only with a fault and a confirmed stop, so no process of the step should still be
  // using the copy.
  const auto body = reserved_copy(*entry);
  if (!body)
    return run;
  auto claimed_copy =
      client.post<types::NullableForm<source_copy_worker::CopyGrantForm>>(http::kCopyClaim, *body);
  if (!claimed_copy)
    return std::unexpected(std::move(claimed_copy.error()));
  // A refusal or a null grant means the copy is not ours to remove, so the run is returned as it
  // stands.
  if (!claimed_copy->is_success() || !*claimed_copy->result())
    return run;
  if (!services.pool)
    return text(kCleanupUnconfirmed);
  // The services may supply their own value; otherwise the one of the default copy data path is
  // used.
  auto owned = services.owned ? *services.owned : source_copy_data_path::copy_data_path().owned;
  auto cleanup =
      services.pool->spawn([grant = **claimed_copy->result(), entry, client, fault = *final_fault,
                            owned = std::move(owned), held = std::move(*busy)]() mutable {
        // The claim is released inside the task and after the clean-up, so a join that gives up
        // below does not free the entry early.
        source_owned_cleanup::finish_copy_failure(grant, entry, client, std::move(fault), owned);
        held.release();
        return true;
      });
  busy.reset();
  // On a timeout the caller gets this message in place of the run, although the completion has
  // already been submitted.
  if (!cleanup.join(
          async_runtime::Deadline::after(async_runtime::steady_clock(), services.cleanup_wait)))
    return text(kCleanupUnconfirmed);
  return run;
}

}  // namespace caldermoss::imports::source_run_task
