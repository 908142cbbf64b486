#include <map>

#include "imports/source/guard/guard_detail.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_guard {

namespace faults = source_fs::faults;
namespace records = file_access::private_records;
// The shared file-system steps of the guard code.
using namespace detail;

namespace {

bool guard_name(std::string_view name) {
  return safe_text::uuid(name);
}

std::expected<GuardDirectory, SourceFault> load_entry(const std::filesystem::path& root,
                                                      const std::string& name,
                                                      const BootReader& boot) {
  const std::filesystem::path entry = root / name;
  CALDERMOSS_TRY(intent, records::read_record<GuardIntent>(entry, kIntentFile));
  return GuardDirectory::load(entry, intent.binding, boot);
}

// A guard directory whose creation stopped before "intent.json" was published holds at most our
// temporary files: no child was ever started for it. It is removed (through handles) so that it
// cannot fail every later sweep. True when it was such a directory. Only called while no creator
// is at work under the root.
std::expected<bool, SourceFault> remove_if_unfinished(const std::filesystem::path& root,
                                                      const std::string& name) {
  const std::filesystem::path entry = root / name;
  CALDERMOSS_TRY(has_intent, entry_exists(entry / kIntentFile));
  if (has_intent)
    return false;
  CALDERMOSS_CHECK(records::private_directory(entry));
  CALDERMOSS_TRY(children, list(entry));
  for (const auto& child : children) {
    if (!child.starts_with(".tmp"))
      return false;
  }
  CALDERMOSS_CHECK(remove_tree(root, name));
  return true;
}

// One entry of a sweep. A guard that is not yet stamped may be one whose creator is still
// writing it, so it is touched only while no creator holds the root; otherwise it waits for a
// later sweep.
std::expected<void, SourceFault> sweep_entry(const std::filesystem::path& root,
                                             const std::string& name, const std::string& current,
                                             const BootReader& boot) {
  const std::filesystem::path entry = root / name;
  CALDERMOSS_TRY(stamped, entry_exists(entry / kBootOwnerFile));
  std::optional<detail::RootLock> alone;
  if (!stamped) {
    CALDERMOSS_TRY_ASSIGN(alone, detail::RootLock::exclusive_if_free(root));
    if (!alone)
      return {};
    CALDERMOSS_TRY(removed, remove_if_unfinished(root, name));
    if (removed)
      return {};
  }
  CALDERMOSS_TRY(guard, load_entry(root, name, boot));
  return recover(guard, current);
}

}  // namespace

std::expected<void, SourceFault> recover(const GuardDirectory& guard,
                                         const std::string& current_boot_id) {
  CALDERMOSS_CHECK(guard.revalidate());
  CALDERMOSS_TRY(settlement, guard.read_settlement(false));
  if (settlement) {
    if (settlement->cleanupConfirmed)
      return {};
    CALDERMOSS_CHECK(guard.retry_cleanup());
    return {};
  }
  CALDERMOSS_TRY(stamped, entry_exists(guard.path() / kBootOwnerFile));
  if (!stamped) {
    // Creation stopped before its last step: from now on the guard belongs to this boot.
    return stamp_for_boot(guard, current_boot_id);
  }
  CALDERMOSS_TRY(owner, records::read_record<BootOwner>(guard.path(), kBootOwnerFile));
  if (owner.binding != guard.binding() || !safe_text::uuid(owner.boot_id)) {
    return std::unexpected(faults::evidence_incomplete());
  }
  if (owner.boot_id == current_boot_id)
    return {};  // its guard child of this boot owns it
  // A creation cut short by a crash never got to start a child; finish its records so the
  // guard can be settled like any other.
  CALDERMOSS_CHECK(guard.complete_payload_owner());
  CALDERMOSS_CHECK(guard.finish_stopped());
  return {};
}

std::expected<bool, SourceFault> recover_current(const GuardDirectory& guard) {
  CALDERMOSS_TRY(boot, current_boot(guard.boot_reader()));
  CALDERMOSS_CHECK(recover(guard, boot));
  CALDERMOSS_TRY(settlement, guard.read_settlement(false));
  if (!settlement)
    return false;
  return settlement->scope == GuardSettlementScope::owned_process_group_v1 &&
         settlement->shutdownConfirmed && settlement->cleanupConfirmed;
}

std::expected<void, SourceFault> sweep(const std::filesystem::path& root, BootReader boot) {
  CALDERMOSS_TRY(root_exists, entry_exists(root));
  if (!root_exists)
    return {};
  CALDERMOSS_CHECK(records::private_directory(root));
  CALDERMOSS_TRY(current, current_boot(boot));
  CALDERMOSS_TRY(names, list(root));
  bool failed = false;
  for (const auto& name : names) {
    if (!guard_name(name))
      continue;
    if (!sweep_entry(root, name, current, boot))
      failed = true;
  }
  if (failed)
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

std::expected<bool, SourceFault> maintenance_settled(const std::filesystem::path& root,
                                                     BootReader boot) {
  CALDERMOSS_TRY(root_exists, entry_exists(root));
  if (!root_exists)
    return true;
  CALDERMOSS_CHECK(records::private_directory(root));
  CALDERMOSS_TRY(names, list(root));
  std::map<std::string, GuardBinding> completed;
  for (const auto& name : names) {
    if (!guard_name(name))
      continue;
    CALDERMOSS_TRY(guard, load_entry(root, name, boot));
    CALDERMOSS_TRY(done, guard.completed_for_maintenance());
    if (!done)
      return false;
    completed.emplace(guard.binding().processGrant.markerRef, guard.binding());
  }
  const std::filesystem::path claims_dir = root / kClaimsDirectory;
  CALDERMOSS_TRY(claims_exist, entry_exists(claims_dir));
  if (!claims_exist)
    return true;
  CALDERMOSS_CHECK(records::private_directory(claims_dir));
  CALDERMOSS_TRY(claim_names, list(claims_dir));
  for (const auto& name : claim_names) {
    const std::filesystem::path claim = claims_dir / name;
    CALDERMOSS_CHECK(records::private_directory(claim));
    CALDERMOSS_TRY(reserved, records::read_record<ClaimReservation>(claim, kReservationFile));
    if (!safe_text::uuid(reserved.jobRef) || name != reserved.jobRef)
      return false;
    CALDERMOSS_TRY(decided, entry_exists(claim / kDecisionFile));
    if (!decided)
      continue;
    CALDERMOSS_TRY(decision, records::read_record<ClaimDecision>(claim, kDecisionFile));
    if (decision.kind == ClaimDecision::Kind::Launched) {
      // A launch sealed without a guard that accounts for it stays unsettled.
      auto found = completed.find(decision.binding.processGrant.markerRef);
      if (found == completed.end() || found->second != decision.binding)
        return false;
    } else if (!safe_text::uuid(decision.settlement_ref)) {
      return false;
    }
    if (decision.binding.jobRef != reserved.jobRef ||
        decision.binding.nativeGeneration != reserved.nativeGeneration) {
      return false;
    }
  }
  return true;
}

}  // namespace caldermoss::imports::source_guard
