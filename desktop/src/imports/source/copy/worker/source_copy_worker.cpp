/*
 * Chooses between resuming and copying from the grant, and turns either result into a completion
 * post or a call to finish_copy_failure. run() first builds the control that carries the stop
 * tokens and time limits, then hands it to recover() or copy(). The entry's review, source-process
 * and environment slots each have their own mutex, and the two branches hold different ones while
 * the data path works.
 */
#include "imports/source/copy/worker/source_copy_worker.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::imports::source_copy_worker {

namespace http = source_worker_http;
using K = SourceFault::Kind;

namespace {

std::expected<InspectionControl, SourceFault> worker_control(const WorkerInputs& in) {
  const bool recovery = in.grant.recovery;
  auto limits = source_fault::InspectionLimits::with_times(
      recovery ? kRecoveryDeadline : kCopyDeadline, std::chrono::seconds(10));
  CALDERMOSS_TRY(control,
                 InspectionControl::create(recovery ? in.cancellation->recovery_stop.get_token()
                                                    : in.cancellation->copy_stop.get_token(),
                                           limits, *in.clock));
  // Ties the control to the entry's own stop token as well as to the copy or recovery token chosen
  // above.
  control.attach_parent(in.entry->stop.token());
  return control;
}

std::expected<std::shared_ptr<const json::Value>, SourceFault> recover(
    const WorkerInputs& in, const InspectionControl& control) {
  if (in.grant.cancelled || in.grant.discard || control.cancel_requested())
    return std::unexpected(SourceFault(K::Cancelled));
  // Counted in whole milliseconds, and reaching the deadline already fails: 119,999 ms goes on,
  // 120,000 ms is reported as exceeded.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(control.now() - control.start());
  if (elapsed >= kRecoveryDeadline) {
    return std::unexpected(SourceFault::bound_exceeded(
        source_fault::SourceLimit::ElapsedMillis,
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRecoveryDeadline).count()),
        static_cast<std::uint64_t>(elapsed.count())));
  }
  // The review lock is dropped before the process lock is taken, so this branch never holds both.
  // An entry without a review counts as quiet.
  bool review_quiet = false;
  {
    std::lock_guard review(in.entry->review.mutex);
    review_quiet = !in.entry->review.value || in.entry->review.value->process_idle();
  }
  // Stays held until return, because resume_completed is given this slot and nobody else may start
  // a process in it meanwhile.
  std::lock_guard process(in.entry->source_process.mutex);
  if (!review_quiet || !in.entry->source_process.value.empty() ||
      !source_owned_cleanup::sidecar_stopped(in.grant, in.client)) {
    return std::unexpected(SourceFault(K::ShutdownUnconfirmed));
  }
  CALDERMOSS_TRY(stopped, source_owned_cleanup::copy_processes_stopped(in.grant.plan, control));
  if (!stopped)
    return std::unexpected(SourceFault(K::ShutdownUnconfirmed));
  if (!in.root)
    return std::unexpected(SourceFault(K::PolicyUnavailable));
  if (!in.data->resume_completed)
    return std::unexpected(SourceFault(K::DependencyUnavailable));
  return in.data->resume_completed(in.grant, *in.root, in.entry->source_process.value, control);
}

std::expected<std::shared_ptr<const json::Value>, SourceFault> copy(
    const WorkerInputs& in, const InspectionControl& control) {
  if (in.grant.cancelled || in.grant.discard)
    return std::unexpected(SourceFault(K::Cancelled));
  // Held through acquire and capture_environment, since both receive the review by reference.
  std::lock_guard review(in.entry->review.mutex);
  if (!in.entry->review.value)
    return std::unexpected(SourceFault(K::SourceChanged));
  if (!in.data->acquire)
    return std::unexpected(SourceFault(K::DependencyUnavailable));
  CALDERMOSS_TRY(owned, in.data->acquire(in.grant, *in.entry->review.value, in.client, control));
  if (in.data->capture_environment) {
    auto captured =
        in.data->capture_environment(*in.entry->review.value, in.grant.native_generation);
    // Nested inside the review lock, so code that needs both must take the review first or risk a
    // deadlock. An empty result also replaces what the slot held.
    std::lock_guard environment(in.entry->environment_sources.mutex);
    in.entry->environment_sources.value = std::move(captured);
  }
  return owned;
}

}  // namespace

void run(WorkerInputs in) {
  // With no data path given, the empty functions in this one make copy() and recover() answer
  // DependencyUnavailable instead of dereferencing null.
  static const CopyDataPath kNoDataPath;
  if (in.data == nullptr)
    in.data = &kNoDataPath;
  std::expected<std::shared_ptr<const json::Value>, SourceFault> outcome =
      std::unexpected(SourceFault(K::Cancelled));
  if (auto control = worker_control(in)) {
    outcome = in.grant.recovery ? recover(in, *control) : copy(in, *control);
  } else {
    outcome = std::unexpected(control.error());
  }
  if (outcome) {
    json::Value body = in.grant.body();
    // A copy record that cannot be carried is no copy to report.
    if (!*outcome) {
      outcome = std::unexpected(SourceFault(K::EvidenceIncomplete));
      source_owned_cleanup::finish_copy_failure(in.grant, in.entry, in.client,
                                                std::move(outcome.error()), in.data->owned);
      return;
    }
    body["source"] = **outcome;
    body["shutdownConfirmed"] = true;
    body["cleanupConfirmed"] = false;
    body["error"] = nullptr;
    auto reply = in.client.post<http::AcceptedForm>(http::kCopyComplete, sorted_members(body));
    // No usable answer, or a refusal: the promoted copy stays and nothing more is sent.
    if (!reply || !reply->is_success())
      return;
    // A successful answer that does not accept the copy falls through to the cleanup as Cancelled.
    if (reply->result()->accepted) {
      // The release store makes this thread's earlier writes visible to a thread that sees the
      // flag through an acquire load.
      in.entry->terminal.store(true, std::memory_order_release);
      return;
    }
    outcome = std::unexpected(SourceFault(K::Cancelled));
  }
  source_owned_cleanup::finish_copy_failure(in.grant, in.entry, in.client,
                                            std::move(outcome.error()), in.data->owned);
}

}  // namespace caldermoss::imports::source_copy_worker
