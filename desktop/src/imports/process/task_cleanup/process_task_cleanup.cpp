/*
 * Scans the guard directories under a processes root and reports those coding-agent runs of one
 * project whose guards are all confirmed as settled. recover_task_owners obtains the current
 * generation if asked to, takes the lock, calls recover_scoped and turns its faults into fixed
 * texts. recover_scoped groups guards by run id and merges their job refs; one unproven or
 * contradictory guard drops the whole run from the result. recover_stopped_payloads sweeps the
 * same kind of root under a lock that must be shared with the scans to keep the two apart.
 */
#include "imports/process/task_cleanup/process_task_cleanup.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "imports/process/settlement/process_settlement.hpp"
#include "imports/process/target/process_target.hpp"
#include "imports/process/types/process_types.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_task_cleanup {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using source_guard::GuardDirectory;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// An absent member and one that is not a string both give an empty optional. That compares unequal
// to any string, so the checks in recover_scoped treat a missing field as a mismatch.
std::optional<std::string> member(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return std::nullopt;
  auto at = object.find(name);
  if (at == object.end() || !at->is_string())
    return std::nullopt;
  return at->get<std::string>();
}

// The pointer refers into the object passed in, so that object must outlive its use.
const json::Value* child(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  auto at = object.find(name);
  return at == object.end() ? nullptr : &*at;
}

std::expected<json::Value, SourceFault> read_binding(const fs::path& guard) {
  CALDERMOSS_TRY(bytes, records::read_record_bytes(guard, process_settlement::kProcessBindingFile));
  json::ReadOptions options;
  options.max_bytes = records::kMaxRecordBytes;
  auto value = json::parse(bytes, options);
  if (!value)
    return fault(Kind::EvidenceIncomplete);
  return std::move(*value);
}

// import_ref comes from the first guard seen for the run. An empty record means the run is known
// but not proven, and it stays empty for the rest of the scan.
struct RunState {
  std::string import_ref;
  std::optional<TaskProcessSettlement> record;
};

}  // namespace

json::Value TaskProcessSettlement::to_json() const {
  json::Value out = json::Value::object();
  out["runId"] = runId;
  out["taskId"] = taskId;
  out["worktreeId"] = worktreeId;
  out["workspacePath"] = workspacePath;
  out["deviceId"] = deviceId;
  out["fileId"] = fileId;
  out["settlementRef"] = settlementRef;
  out["jobRefs"] = jobRefs;
  return out;
}

// A missing root means no guards and gives an empty list. A guard in scope that contradicts its
// own records fails the whole scan, not just its run. Runs are returned in the order in which
// their first guard was met.
std::expected<std::vector<TaskProcessSettlement>, SourceFault> recover_scoped(
    const fs::path& root, const std::string& project, const std::optional<std::string>& task,
    const std::optional<std::string>& current_generation, const std::optional<std::string>& run) {
  if (!safe_text::uuid(project) || (task && !safe_text::uuid(*task)))
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(present, source_guard::entry_exists(root));
  if (!present)
    return std::vector<TaskProcessSettlement>{};
  CALDERMOSS_CHECK(records::private_directory(root));

  std::vector<std::string> order;
  std::map<std::string, RunState> runs;
  std::set<std::string> unresolved;
  // The guards as the data folder this process holds has them.
  const auto listed = data_folder::open_folder(root);
  if (!listed)
    return fault(Kind::AccessDenied);
  for (const auto& name : owned_files::names_in(listed->get())) {
    const fs::path path = root / name;
    // Entries whose names are not UUIDs are not treated as guards and are passed over.
    if (!text::is_valid_utf8(name) || !safe_text::uuid(name))
      continue;
    CALDERMOSS_CHECK(records::private_directory(path));
    CALDERMOSS_TRY(
        intent, records::read_record<source_guard::GuardIntent>(path, source_guard::kIntentFile));
    CALDERMOSS_TRY(guard, GuardDirectory::load(path, intent.binding));
    const auto& binding = guard.binding();

    auto bound = read_binding(path);
    // Without a readable binding the guard can't be tied to a project or run. Its import ref is
    // kept, and runs recorded under that import are dropped after the loop, so it doesn't matter
    // which guard is listed first.
    if (!bound) {
      unresolved.insert(binding.importRef);
      continue;
    }
    const json::Value* authority = child(*bound, "authority");
    const json::Value* environment = authority ? child(*authority, "projectEnvironment") : nullptr;
    // Another project's guard is skipped before the consistency checks, so a mismatch in its
    // binding does not fail this scan.
    if (!environment || member(*environment, "projectId") != project)
      continue;
    // The binding file and the guard must name the same job, import and both generations;
    // otherwise the settlement could be credited to the wrong job.
    if (member(*bound, "jobRef") != binding.jobRef ||
        member(*bound, "importRef") != binding.importRef ||
        member(*bound, "nativeGeneration") != binding.nativeGeneration ||
        member(*bound, "sidecarGeneration") != binding.sidecarGeneration)
      return fault(Kind::EvidenceIncomplete);
    const json::Value* target_json = child(*bound, "target");
    if (!target_json)
      return fault(Kind::EvidenceIncomplete);
    auto target = process_types::ProcessTarget::from_json(*target_json);
    if (!target)
      return fault(Kind::EvidenceIncomplete);
    const auto* provider = std::get_if<process_types::TaskProviderTarget>(&target->value);
    if (!provider)
      continue;
    if ((task && provider->taskId != *task) || (run && provider->runId != *run))
      continue;
    if (!safe_text::uuid(provider->taskId) || !safe_text::uuid(provider->worktreeId) ||
        !process_target::valid_run_id(provider->runId) ||
        (provider->provider != "claude_code_cli" && provider->provider != "codex_cli") ||
        !provider->workspace.identity.valid())
      return fault(Kind::EvidenceIncomplete);
    // The data directory is two levels above the root: /d/a/b gives /d. A relative a/b gives an
    // empty path, and /a stops at "/", where the parent equals itself; both are refused.
    const fs::path data = root.parent_path().parent_path();
    if (data.empty() || data == root.parent_path())
      return fault(Kind::UnsafePath);
    if (fs::path(provider->workspace.path) !=
        data / "task-worktrees" / project / provider->worktreeId)
      return fault(Kind::UnsafePath);
    // Has to come before read_settlement, which then sees the guard as recovery left it. Without a
    // current generation, guards of earlier ones are read as they stand.
    if (current_generation && binding.nativeGeneration != *current_generation)
      CALDERMOSS_CHECK(source_guard::recover_current(guard));

    CALDERMOSS_TRY(settlement, guard.read_settlement(false));
    // Stays empty when the settlement is missing, has another scope, or lacks either confirmation.
    // All of these count as not proven.
    std::optional<TaskProcessSettlement> candidate;
    if (settlement &&
        settlement->scope == source_guard::GuardSettlementScope::owned_process_group_v1 &&
        settlement->shutdownConfirmed && settlement->cleanupConfirmed) {
      candidate = TaskProcessSettlement{provider->runId,
                                        provider->taskId,
                                        provider->worktreeId,
                                        provider->workspace.path,
                                        provider->workspace.identity.deviceId,
                                        provider->workspace.identity.fileId,
                                        settlement->settlementRef,
                                        {binding.jobRef}};
    }
    auto known = runs.find(provider->runId);
    // The first guard creates the entry even with an empty candidate. A later settled guard then
    // finds the run already unproven and can't bring it back.
    if (known == runs.end()) {
      order.push_back(provider->runId);
      runs.emplace(provider->runId, RunState{binding.importRef, std::move(candidate)});
      continue;
    }
    auto& stored = known->second.record;
    // Proof must hold for each guard of the run. Guards settled for jobs j1 and j2 give the refs
    // {j1, j2}; an unsettled third resets the record, and a settled fourth leaves it empty. The
    // settlementRef remains that of the first guard.
    if (!stored || !candidate)
      stored.reset();
    else if (stored->taskId == candidate->taskId && stored->worktreeId == candidate->worktreeId &&
             stored->fileId == candidate->fileId && stored->deviceId == candidate->deviceId)
      stored->jobRefs.push_back(candidate->jobRefs.front());
    else
      stored.reset();
  }

  std::vector<TaskProcessSettlement> out;
  for (const auto& id : order) {
    auto& state = runs.at(id);
    if (state.record && !unresolved.contains(state.import_ref))
      out.push_back(std::move(*state.record));
  }
  return out;
}

std::expected<std::vector<TaskProcessSettlement>, std::string> recover_task_owners(
    const ScopedOwners& owners, const std::string& project, const std::optional<std::string>& task,
    const std::optional<std::string>& run, bool settle_stale_generations) {
  // No root means there is nothing to recover, which is a success with an empty list even if the
  // lock or generation callback is missing.
  if (!owners.root)
    return std::vector<TaskProcessSettlement>{};
  std::optional<std::string> current;
  // The generation is asked for before the lock is taken. When it isn't wanted, current stays
  // empty and recover_scoped recovers no guard.
  if (settle_stale_generations) {
    auto generation = owners.current_generation ? owners.current_generation()
                                                : fault(Kind::DependencyUnavailable);
    if (!generation)
      return std::unexpected(std::string(kCleanupUnavailable));
    current = std::move(*generation);
  }
  if (!owners.lock)
    return std::unexpected(std::string(kCleanupUnchecked));
  std::expected<std::vector<TaskProcessSettlement>, SourceFault> scanned;
  try {
    // Held for the whole scan, including the recovery of older guards, and released on return as
    // well as on a throw.
    std::lock_guard hold(*owners.lock);
    scanned = recover_scoped(*owners.root, project, task, current, run);
  } catch (...) {
    // A scan that ended abnormally proves nothing either way.
    return std::unexpected(std::string(kCleanupUnchecked));
  }
  if (!scanned)
    return std::unexpected(std::string(kCleanupUnverified));
  return std::move(*scanned);
}

// The mutex must be the one in ScopedOwners::lock for scan and sweep to exclude each other, and
// the caller must not already hold it. Unlike recover_task_owners, the fault is passed on
// unchanged.
std::expected<void, SourceFault> recover_stopped_payloads(const fs::path& root, std::mutex& lock) {
  std::lock_guard hold(lock);
  return source_guard::sweep(root);
}

}  // namespace caldermoss::imports::process_task_cleanup
