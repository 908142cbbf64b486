#include "imports/process/settlement/process_settlement.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "file_access/directory.hpp"
#include "file_access/private_records.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_settlement {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using source_guard::GuardBinding;
using source_guard::GuardDirectory;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

bool whole_run(const GuardSettlement& s) {
  return s.scope == source_guard::GuardSettlementScope::owned_process_group_v1 &&
         s.shutdownConfirmed && s.cleanupConfirmed;
}

// The most guards one processes directory is read for.
constexpr std::uint64_t kMaxGuards = 65536;

bool reference(const std::string& text) {
  return text.size() == 36 && safe_text::uuid(text);
}

bool child_record(std::string_view name) {
  return name.size() > 5 && name.starts_with("child-") && name.ends_with(".json");
}

// A child guard that never had its intent written was never spawned: settling it as stopped
// cannot hide a live process, and waiting would hold the run unsettled until the next boot.
std::expected<GuardSettlement, SourceFault> settle_child(const GuardDirectory& child,
                                                         std::chrono::nanoseconds grace) {
  CALDERMOSS_TRY(settled, child.read_settlement(false));
  if (!settled) {
    CALDERMOSS_TRY(started,
                   source_guard::entry_exists(child.path() / guard_stream_entry::kIntentFile));
    if (!started)
      return child.finish_stopped(grace);
  }
  return child.retry_cleanup();
}

// What is left until `until`, and nothing once it has passed.
std::chrono::nanoseconds left_until(std::chrono::steady_clock::time_point until) {
  return std::max(until - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration::zero());
}

std::expected<json::Value, SourceFault> read_json(const fs::path& directory,
                                                  std::string_view name) {
  CALDERMOSS_TRY(bytes, records::read_record_bytes(directory, name));
  json::ReadOptions options;
  options.max_bytes = records::kMaxRecordBytes;
  auto value = json::parse(bytes, options);
  if (!value)
    return fault(Kind::EvidenceIncomplete);
  return std::move(*value);
}

std::optional<std::string> string_member(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return std::nullopt;
  auto at = object.find(name);
  if (at == object.end() || !at->is_string())
    return std::nullopt;
  return at->get<std::string>();
}

// Hands each child guard of a run, from the run's own records of them, to `visit` in the order
// they are listed, until it answers false; true when every one was visited.
using ChildVisit = std::function<std::expected<bool, SourceFault>(const GuardDirectory&)>;
std::expected<bool, SourceFault> each_child(const GuardDirectory& owner,
                                            const source_fault::InspectionControl& control,
                                            const ChildVisit& visit) {
  CALDERMOSS_TRY(held, file_access::SourceDirectory::open_place(owner.path()));
  CALDERMOSS_TRY(names, held.names(1000, control));
  for (const auto& name : names) {
    if (!child_record(name))
      continue;
    CALDERMOSS_TRY(binding, records::read_record<GuardBinding>(owner.path(), name));
    const GuardBinding& own = owner.binding();
    if (binding.jobRef != own.jobRef || binding.effectOperationId != own.effectOperationId ||
        binding.processGrant.nonce != own.processGrant.nonce)
      return fault(Kind::EvidenceIncomplete);
    CALDERMOSS_TRY(payload, owner.payload());
    CALDERMOSS_TRY(child, GuardDirectory::load(payload / process_launch::kChildGuards /
                                                   binding.processGrant.markerRef,
                                               binding, owner.boot_reader()));
    CALDERMOSS_TRY(go_on, visit(child));
    if (!go_on)
      return false;
  }
  return true;
}

// Whether a child of the run was seen to end without a settlement and is not settled since.
std::expected<bool, SourceFault> has_stopped_child(const GuardDirectory& owner,
                                                   const source_fault::InspectionControl& control) {
  bool stopped = false;
  CALDERMOSS_CHECK(each_child(owner, control,
                              [&](const GuardDirectory& child) -> std::expected<bool, SourceFault> {
                                CALDERMOSS_TRY(settled, child.read_settlement(false));
                                if (settled && whole_run(*settled))
                                  return true;
                                auto recorded = child.stopped_child_recorded();
                                if (!recorded)
                                  return std::unexpected(recorded.error());
                                stopped = *recorded;
                                return !stopped;
                              }));
  return stopped;
}

// One run's guard of an earlier run of this boot, whose application is gone: false while a
// child seen stopped is not yet confirmed. Once no child is open the run's own guard is settled
// too, also when every child settled itself (a guard child that ended its job when its input
// closed): nobody is left to settle it otherwise. A launched child with neither a settlement nor
// a stop record was left by a run that could not record it (its guard child killed with the
// application): it is recorded and settled the same way, so what it left is ended, or reported
// while it runs; one never started, or settled but not cleaned, is finished. A child whose job this
// process cannot see (another pid namespace, another /proc) is left as it is, unconfirmed, with its
// records, for a run that can. One whose guard child and application still live is another
// run's, and is left to it untouched.
std::expected<bool, SourceFault> settle_stopped_run(const GuardDirectory& owner,
                                                    const source_fault::InspectionControl& control,
                                                    std::chrono::steady_clock::time_point until) {
  bool open = false;
  bool confirmed = true;
  CALDERMOSS_CHECK(each_child(
      owner, control, [&](const GuardDirectory& child) -> std::expected<bool, SourceFault> {
        CALDERMOSS_TRY(settled, child.read_settlement(false));
        if (settled && whole_run(*settled))
          return true;
        if (!settled) {
          CALDERMOSS_TRY(seen, guard_stream_entry::sees_job_of(child));
          if (!seen) {
            open = true;
            confirmed = false;
            return true;
          }
        }
        // Its guard child and that child's application live (the folder is a copy, or another
        // profile opened a restored one): the job is that run's, which settles it itself.
        if (!settled) {
          auto lives = guard_stream_driver::run_lives(child);
          if (!lives) {
            open = true;
            confirmed = false;
            return true;
          }
          if (*lives) {
            open = true;
            return true;
          }
        }
        CALDERMOSS_TRY(recorded, child.stopped_child_recorded());
        if (!recorded && !settled) {
          CALDERMOSS_TRY(
              launched, source_guard::entry_exists(child.path() / guard_stream_entry::kIntentFile));
          if (launched) {
            if (auto noted = child.record_stopped_child(); !noted)
              return std::unexpected(noted.error());
            recorded = true;
          }
        }
        // Never started, or settled by its guard child without its cleanup: nothing of it can
        // run, and nothing else would finish it.
        if (!recorded) {
          auto done = settle_child(child, left_until(until));
          if (!done || !whole_run(*done))
            open = true;
          return true;
        }
        // Its guard child, while it is there, may start more of the job: it is ended first, and
        // one that cannot be keeps the guard open. What its job runs is ended all the same.
        auto remains = guard_stream_driver::recorded_child_remains(
            child, std::min(std::chrono::ceil<std::chrono::milliseconds>(left_until(until)),
                            guard_stream_driver::kKilledChildWait));
        if (!remains || *remains) {
          (void)guard_stream_driver::end_job(child, left_until(until));
          open = true;
          confirmed = false;
          return true;
        }
        auto again = child.finish_stopped(left_until(until));
        if (!again || !whole_run(*again)) {
          open = true;
          confirmed = false;
        }
        return true;
      }));
  if (open)
    return confirmed;
  CALDERMOSS_TRY(finished, owner.finish_stopped(left_until(until)));
  return whole_run(finished);
}

}  // namespace

std::expected<StoppedRuns, SourceFault> settle_stopped(
    const fs::path& processes_root, const std::optional<std::string>& current_generation,
    std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  CALDERMOSS_TRY(present, source_guard::entry_exists(processes_root));
  if (!present)
    return StoppedRuns::confirmed;
  CALDERMOSS_CHECK(records::private_directory(processes_root));
  CALDERMOSS_TRY(control, source_fault::InspectionControl::create(
                              std::stop_token{}, source_fault::InspectionLimits{}));
  CALDERMOSS_TRY(held, file_access::SourceDirectory::open_place(processes_root));
  CALDERMOSS_TRY(names, held.names(kMaxGuards, control));
  bool confirmed = true;
  bool unknown = false;
  for (const auto& name : names) {
    if (!reference(name))
      continue;
    // Guards that cannot be read, belong to another boot or are settled are not what this
    // looks for: the sweep and the run's own recovery take them.
    auto intent = records::read_record<source_guard::GuardIntent>(processes_root / name,
                                                                  source_guard::kIntentFile);
    if (!intent || intent->binding.nativeGeneration == current_generation)
      continue;
    auto owner = GuardDirectory::load(processes_root / name, intent->binding);
    if (!owner || !source_guard::require_current_boot(*owner))
      continue;
    auto settled = owner->read_settlement(false);
    if (!settled || *settled)
      continue;
    if (!current_generation) {
      // It may be a run of this very application, whose guard children are still its own to
      // settle; one that cannot be read cannot be told apart either.
      auto stopped = has_stopped_child(*owner, control);
      if (!stopped || *stopped)
        unknown = true;
      continue;
    }
    // What cannot be read of such a run cannot be vouched for either.
    auto run = settle_stopped_run(*owner, control, until);
    if (!run || !*run)
      confirmed = false;
  }
  if (unknown)
    return StoppedRuns::unknown_generation;
  return confirmed ? StoppedRuns::confirmed : StoppedRuns::unconfirmed;
}

std::expected<GuardSettlement, SourceFault> cleanup(VerificationProcesses& processes,
                                                    std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  if (!processes.retained.empty())
    return fault(Kind::ShutdownUnconfirmed);
  const GuardDirectory& owner = processes.owner;
  CALDERMOSS_TRY(settled, owner.read_settlement(false));
  if (settled) {
    if (settled->cleanupConfirmed)
      return std::move(*settled);
    return owner.retry_cleanup();
  }
  for (const auto& binding : processes.children) {
    CALDERMOSS_TRY(payload, owner.payload());
    CALDERMOSS_TRY(child, GuardDirectory::load(payload / process_launch::kChildGuards /
                                                   binding.processGrant.markerRef,
                                               binding, owner.boot_reader()));
    CALDERMOSS_CHECK(settle_child(child, left_until(until)));
  }
  return owner.finish_stopped(left_until(until));
}

std::expected<bool, SourceFault> settle_preview(const fs::path& processes_root,
                                                const std::string& job_ref,
                                                const std::string& preview_id,
                                                const std::string& native_generation) {
  if (!reference(job_ref) || !reference(preview_id))
    return fault(Kind::EvidenceIncomplete);
  const fs::path claim = processes_root / source_guard::kClaimsDirectory / job_ref;
  CALDERMOSS_TRY(claimed, source_guard::entry_exists(claim));
  if (!claimed)
    return true;
  CALDERMOSS_TRY(reserved, records::read_record<source_guard::ClaimReservation>(
                               claim, source_guard::kReservationFile));
  if (reserved.jobRef.size() != 36 || reserved.jobRef != job_ref)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(decided, source_guard::entry_exists(claim / source_guard::kDecisionFile));
  // Undecided: a reservation of the current generation may still launch.
  if (!decided)
    return reserved.nativeGeneration != native_generation;
  CALDERMOSS_TRY(decision, records::read_record<source_guard::ClaimDecision>(
                               claim, source_guard::kDecisionFile));
  const GuardBinding& binding = decision.binding;
  CALDERMOSS_CHECK(
      source_guard::claims::reservation(claim, binding.jobRef, binding.nativeGeneration));
  if (decision.kind == source_guard::ClaimDecision::Kind::NeverLaunched)
    return reference(binding.jobRef) && binding.jobRef == job_ref &&
           safe_text::uuid(decision.settlement_ref);

  CALDERMOSS_TRY(guard,
                 GuardDirectory::load(processes_root / binding.processGrant.markerRef, binding));
  CALDERMOSS_TRY(process_binding, read_json(guard.path(), kProcessBindingFile));
  const auto bound_job = string_member(process_binding, "jobRef");
  const json::Value* target = process_binding.is_object() && process_binding.contains("target")
                                  ? &process_binding["target"]
                                  : nullptr;
  const auto kind = target ? string_member(*target, "kind") : std::nullopt;
  if (!bound_job || bound_job->size() != 36 || *bound_job != job_ref || !target ||
      string_member(*target, "previewId") != preview_id ||
      (kind != "preview_checkout" && kind != "preview_qa"))
    return fault(Kind::EvidenceIncomplete);

  CALDERMOSS_TRY(settled, guard.read_settlement(false));
  if (settled) {
    if (settled->cleanupConfirmed)
      return true;
    CALDERMOSS_TRY(again, guard.retry_cleanup());
    return whole_run(again);
  }
  CALDERMOSS_TRY(control, source_fault::InspectionControl::create(
                              std::stop_token{}, source_fault::InspectionLimits{}));
  CALDERMOSS_TRY(all_settled, each_child(guard, control, [](const GuardDirectory& child) {
                   return std::expected<bool, SourceFault>(
                       settle_child(child, source_guard::kGroupEndGrace).has_value());
                 }));
  if (!all_settled)
    return false;
  CALDERMOSS_TRY(stopped, guard.finish_stopped());
  return whole_run(stopped);
}

}  // namespace caldermoss::imports::process_settlement
