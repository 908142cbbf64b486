/*
 * Winds up a copy that failed, with finish_copy_failure driving the other functions in a fixed
 * order. It fetches the grant again, stops the review and source processes, asks the import
 * service to settle, then looks for leftover work in the process list. Only when all of that is
 * quiet and the fresh grant allows cleanup does discard_copy run. The outcome goes to the service
 * as two separate confirmations, shutdown and cleanup. discard_copy does not check for running
 * processes itself, so a caller must have done that first.
 */
#include "imports/source/owned_cleanup/source_owned_cleanup.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "file_access/directory.hpp"
#include "imports/types/fault_error.hpp"
#include "result/try.hpp"
#include "source_git_process/source_git_process.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_owned_cleanup {

namespace http = source_worker_http;
using K = SourceFault::Kind;

namespace {

// Given to the review stop and the source stop separately, one after the other, so the two graces
// add up to 20 seconds.
constexpr std::chrono::seconds kStopGrace{10};

types::SafeError ownership_pending() {
  types::SafeError error;
  error.code = types::ErrorCode::vault_unconfirmed;
  error.message = std::string(kOwnershipPending);
  error.next_action = types::NextAction::resolve_blocker;
  return error;
}

// The grant again, as the import service holds it now; none unless it is still this very grant.
std::optional<CopyGrant> reread_grant(const CopyGrant& grant,
                                      const http::NativeImportHttp& client) {
  // The nonce is not sent; it is compared in the reply instead.
  json::Value body = json::Value::object();
  body["nativeGeneration"] = grant.native_generation;
  body["operationRef"] = grant.operation_ref;
  auto reply =
      client.post<types::NullableForm<source_copy_worker::CopyGrantForm>>(http::kCopyClaim, body);
  // No reply, a refusal and a successful reply holding null all mean that there is no grant to act
  // on.
  if (!reply || !reply->is_success() || !*reply->result())
    return std::nullopt;
  const CopyGrant& fresh = **reply->result();
  // The same operation and generation with another nonce is a different grant, and cleaning up
  // under it could remove a copy this caller does not hold.
  if (fresh.operation_ref != grant.operation_ref ||
      fresh.native_generation != grant.native_generation || fresh.nonce != grant.nonce) {
    return std::nullopt;
  }
  // The fresh grant is returned because cleanup_allowed, cancelled and discard may have changed
  // since the caller's was issued.
  return fresh;
}

std::string utf8_name(const std::filesystem::path& path) {
  return path.filename().string();
}

}  // namespace

// A failed request, a refusal and an unconfirmed shutdown all give the same false, which the
// caller treats as a reason not to remove anything.
bool sidecar_stopped(const CopyGrant& grant, const http::NativeImportHttp& client) {
  auto reply = client.post<http::SettlementForm>(http::kCopySettlement, grant.body());
  return reply && reply->is_success() && reply->result()->shutdown_confirmed;
}

// Looks for a label directly followed by the path, so "/w/op1" is sought as
// "caldermoss-mobile-qa:/w/op1" and again with the read label. One hit anywhere in the listing is
// enough.
bool listing_shows_work_in(std::string_view listing, std::string_view operation_path) {
  for (std::string_view label : {kMobileQaLabel, source_git_process::kReadLabel}) {
    std::string needle(label);
    needle += operation_path;
    if (listing.find(needle) != std::string_view::npos)
      return true;
  }
  return false;
}

std::expected<bool, SourceFault> copy_processes_stopped(const CopyPlanFields& plan,
                                                        const InspectionControl& control) {
  // A bare name such as "op" has an empty parent and "/" is its own parent; neither leaves a
  // directory above the operation to run from. Using the parent also means the operation directory
  // need not exist any more.
  const auto parent = plan.operation_path.parent_path();
  if (parent.empty() || parent == plan.operation_path)
    return std::unexpected(SourceFault(K::UnsafePath));
  source_git_process::Command ps("/bin/ps");
  // Lists the full command line of every process, with or without a terminal, and the trailing "="
  // drops the header line.
  ps.args({"-axo", "command="}).env_clear().env("PATH", "/usr/bin:/bin").current_dir(parent);
  CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(ps), parent));
  source_git_process::GitProcess slot;
  auto run = source_sensitive_process::run_sensitive_inner(
      slot, std::move(supervised.command), {4194304, 65536, std::chrono::seconds(2)}, control,
      std::nullopt);
  // Released after the run has ended but before its result is examined, so a failed run releases
  // it too.
  supervised.watch.reset();
  if (!run)
    return std::unexpected(run.error());
  // A listing that failed or cannot be read as text proves nothing, so it becomes an error and not
  // a "stopped".
  if (run->status != 0 || !text::is_valid_utf8(run->out()))
    return std::unexpected(SourceFault(K::ShutdownUnconfirmed));
  return !listing_shows_work_in(run->out(), plan.operation_path.string());
}

// The order of the checks matters: already gone, registered, completed, then removal. force skips
// only the completion question; a registered project is kept even with force.
std::expected<bool, SourceFault> discard_copy(const CopyPlanFields& plan,
                                              const InspectionControl& control, bool force,
                                              const OwnedCopyAccess& access) {
  const auto root_path = plan.project_path.parent_path();
  if (root_path.empty() || !plan.project_path.has_filename())
    return std::unexpected(SourceFault(K::UnsafePath));
  CALDERMOSS_TRY(root, file_access::SourceDirectory::open_place(root_path));
  // A different path after opening means that a link was followed, and removal would then act
  // somewhere other than the plan says.
  if (root.path() != root_path)
    return std::unexpected(SourceFault(K::UnsafePath));
  const std::string operation_name = utf8_name(plan.operation_path);
  if (!text::is_valid_utf8(operation_name))
    return std::unexpected(SourceFault(K::UnsafePath));
  CALDERMOSS_TRY(operation, root.metadata(operation_name));
  if (!operation) {
    const std::string project_name = utf8_name(plan.project_path);
    if (!text::is_valid_utf8(project_name))
      return std::unexpected(SourceFault(K::UnsafePath));
    CALDERMOSS_TRY(project, root.metadata(project_name));
    // A project directory without its operation directory is not ours to remove.
    if (project)
      return std::unexpected(SourceFault(K::EvidenceIncomplete));
    // Neither directory is there, so repeating a finished removal succeeds without calling access.
    return true;
  }
  // Once the project is registered its directory holds the user's work, whatever the grant says.
  if (plan.registered())
    return false;
  // Calling an empty std::function throws, so both are checked before either is used.
  if (!access.completed || !access.discard)
    return std::unexpected(SourceFault(K::DependencyUnavailable));
  if (!force) {
    // An error here ends the call, so a copy whose completion cannot be determined is not removed.
    CALDERMOSS_TRY(completed, access.completed(plan, control));
    if (completed)
      return false;
  }
  CALDERMOSS_CHECK(access.discard(plan, control));
  return true;
}

void finish_copy_failure(const CopyGrant& current, const source_copy_manager::EntryHandle& entry,
                         const http::NativeImportHttp& client, SourceFault fault,
                         const OwnedCopyAccess& access) {
  auto fresh = reread_grant(current, client);
  if (!fresh)
    return;
  const CopyGrant& grant = *fresh;

  // Starts as true because an entry without a review has nothing to stop.
  bool review_stopped = true;
  {
    std::lock_guard lock(entry->review.mutex);
    if (entry->review.value)
      review_stopped = entry->review.value->stop_process(kStopGrace).has_value();
  }
  const bool settled = sidecar_stopped(grant, client);
  auto control = source_copy_worker::cleanup_control();
  if (!control)
    return;
  bool source_stopped = false;
  {
    std::lock_guard lock(entry->source_process.mutex);
    source_stopped = entry->source_process.value.stop(kStopGrace).has_value();
  }

  bool shutdown_confirmed = false;
  bool cleanup_confirmed = false;
  types::SafeError error;
  // One unconfirmed stop is enough to skip both the process list and the removal.
  if (!settled || !source_stopped || !review_stopped) {
    error = grant.cleanup_allowed ? types::safe_error(K::ShutdownUnconfirmed) : ownership_pending();
  } else {
    auto stopped = copy_processes_stopped(grant.plan, *control);
    // A listing that failed counts the same as one that shows work.
    const bool quiet = stopped && *stopped;
    // Without permission the shutdown may still be confirmed, but the copy stays and cleanup is
    // reported as unconfirmed.
    if (!grant.cleanup_allowed) {
      shutdown_confirmed = quiet;
      error = ownership_pending();
    } else if (quiet) {
      // Cancelling or discarding forces removal of even a completed copy. If the copy is kept or
      // removal fails, only cleanupConfirmed turns false; the reported error remains the original
      // fault.
      auto removed = discard_copy(grant.plan, *control, grant.cancelled || grant.discard, access);
      shutdown_confirmed = true;
      cleanup_confirmed = removed && *removed;
      error = types::safe_error(fault);
    } else {
      error = types::safe_error(K::ShutdownUnconfirmed);
    }
  }

  json::Value report = grant.body();
  report["source"] = nullptr;
  report["shutdownConfirmed"] = shutdown_confirmed;
  report["cleanupConfirmed"] = cleanup_confirmed;
  types::SafeErrorForm::write(error, report["error"]);
  // Whatever the service answers, nothing further is done here.
  (void)client.post<http::AcceptedForm>(http::kCopyComplete,
                                        source_copy_worker::sorted_members(report));
}

}  // namespace caldermoss::imports::source_owned_cleanup
