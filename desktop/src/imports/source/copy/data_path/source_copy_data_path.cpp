/*
 * Connects the copy worker's callbacks to the code that builds, resumes, checks and discards owned
 * copies. Each callback that needs a plan takes the raw JSON out of the worker's plan fields, and
 * finished copies go back as shared JSON records. Review holdings are cast to the interface a
 * callback needs, and a holding without it gives a fault or no value. The only state kept in the
 * table is the runtime source, which the resume callback owns.
 */
#include "imports/source/copy/data_path/source_copy_data_path.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "imports/source/copy/recovery/source_copy_recovery.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_copy_data_path {
namespace {

using source_copy_worker::CopyGrant;
using source_copy_worker::CopyPlanFields;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using Kind = SourceFault::Kind;
using OwnedRecord = std::expected<std::shared_ptr<const json::Value>, SourceFault>;

// The grant's plan was read when the grant was; one that is missing here was never handed out.
std::expected<const json::Value*, SourceFault> raw_plan(const CopyPlanFields& plan) {
  // The result is a borrowed pointer, good only while the plan fields keep their JSON alive.
  if (!plan.raw)
    return std::unexpected(Kind::EvidenceIncomplete);
  return plan.raw.get();
}

OwnedRecord as_record(const source_copy_types::OwnedImportCopy& copy) {
  // A copy that cannot be written as JSON becomes a fault, so a successful result always points to
  // a record.
  auto written = copy.to_json();
  if (!written)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::make_shared<const json::Value>(std::move(*written));
}

}  // namespace

std::expected<source_copy_acquire::AcquisitionGrant, SourceFault> acquisition_grant(
    const CopyGrant& grant, const source_worker_http::NativeImportHttp& client) {
  CALDERMOSS_TRY(raw, raw_plan(grant.plan));
  auto plan = source_copy_types::CopyPlan::from_json(*raw);
  if (!plan)
    return std::unexpected(Kind::EvidenceIncomplete);
  source_copy_acquire::AcquisitionGrant out;
  out.plan = std::move(*plan);
  out.native_generation = grant.native_generation;
  out.nonce = grant.nonce;
  out.review_ref = grant.review_ref;
  // Without a selection, `selection_ref` stays empty, and acquire() accepts that only if the
  // stored source has none either.
  if (grant.source.selection)
    out.selection_ref = grant.source.selection->selection_ref;
  out.stop_requested = grant.stop_requested;
  out.cancelled = grant.cancelled;
  out.recovery = grant.recovery;
  // Captures the grant and the client by reference, so the returned value must not outlive either.
  // In the acquire callback below both are parameters that last for the whole call.
  out.history = [&grant, &client](const json::Value& request) {
    return grant.history(client, request);
  };
  return out;
}

source_copy_worker::CopyDataPath copy_data_path(RuntimeSource runtime) {
  source_copy_worker::CopyDataPath data;
  data.acquire = [](const CopyGrant& grant, source_copy_manager::ReviewHolding& holding,
                    const source_worker_http::NativeImportHttp& client,
                    const InspectionControl& control) -> OwnedRecord {
    // The holding's own type does not offer the review interface, so it is looked up at run time.
    // A pointer cast gives null on a mismatch, where a reference cast would throw.
    auto* review = dynamic_cast<source_copy_acquire::ApprovedReview*>(&holding);
    if (!review)
      return std::unexpected(Kind::DependencyUnavailable);
    CALDERMOSS_TRY(acquisition, acquisition_grant(grant, client));
    CALDERMOSS_TRY(copy, source_copy_acquire::acquire(acquisition, *review, control));
    return as_record(copy);
  };
  data.capture_environment = [](source_copy_manager::ReviewHolding& holding,
                                const std::string& native_generation)
      -> std::optional<source_copy_manager::EnvironmentSources> {
    // A holding that is not a copyable review has no environment to offer; that is an empty answer
    // here, not a fault.
    const auto* review = dynamic_cast<const CopyableReview*>(&holding);
    if (!review)
      return std::nullopt;
    return review->environment_sources(native_generation);
  };
  // The validation's Git runs in the import's source-process slot, so a stop reaches them.
  data.resume_completed = [runtime = std::move(runtime)](
                              const CopyGrant& grant, const std::filesystem::path& root,
                              source_git_process::GitProcess& process,
                              const InspectionControl& control) -> OwnedRecord {
    // An empty runtime source is reported before the plan is read, since calling it would throw.
    if (!runtime)
      return std::unexpected(Kind::DependencyUnavailable);
    CALDERMOSS_TRY(raw, raw_plan(grant.plan));
    auto plan = source_copy_types::CopyPlan::from_json(*raw);
    if (!plan || !plan->valid())
      return std::unexpected(Kind::EvidenceIncomplete);
    // The runtime is fetched on each resume and not when the table is built, so a failure to get
    // it affects only that call.
    CALDERMOSS_TRY(captured, runtime());
    CALDERMOSS_TRY(copy,
                   source_copy_recovery::resume_completed(*plan, captured, root, process, control));
    return as_record(copy);
  };
  // A missing plan is a fault and not "false", which keeps it apart from a copy that simply has
  // not completed.
  data.owned.completed = [](const CopyPlanFields& plan,
                            const InspectionControl& control) -> std::expected<bool, SourceFault> {
    CALDERMOSS_TRY(raw, raw_plan(plan));
    return source_copy_acquire::owned_completed(*raw, control);
  };
  data.owned.discard = [](const CopyPlanFields& plan,
                          const InspectionControl& control) -> std::expected<void, SourceFault> {
    // `raw` points into the caller's plan fields, which is enough because the discard finishes
    // before this callback returns.
    CALDERMOSS_TRY(raw, raw_plan(plan));
    return source_copy_acquire::owned_discard(*raw, control);
  };
  return data;
}

}  // namespace caldermoss::imports::source_copy_data_path
