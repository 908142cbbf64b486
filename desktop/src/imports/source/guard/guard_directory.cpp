/*
 * Creates guard directories, reopens them, and takes them through settlement and cleanup by way of
 * small record files. Creation writes the intent, makes the payload, then records the payload's
 * owner and the boot; loading reads these back and works out whether the folder has been moved or
 * restored. A stopped guard first gets a settlement, then loses its payload, then gets a second
 * settlement that confirms the cleanup. Between steps the directory is compared with the identity
 * taken when the object was made, so that a replaced folder stops the work.
 */
#include "imports/source/guard/guard_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "data_folder/data_folder.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "imports/source/guard/guard_detail.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "text/ascii.hpp"

namespace caldermoss::imports::source_guard {

namespace faults = source_fs::faults;
namespace records = file_access::private_records;
using detail::fresh_ref;
using detail::pair_of;
using detail::removal_control;

namespace {

// An id that was read but is malformed counts as incomplete evidence; any other failure to read it
// means the boot policy can't be applied.
std::expected<std::string, SourceFault> system_boot() {
  auto id = boot_identity::read();
  if (id)
    return std::move(*id);
  return std::unexpected(id.error().kind == boot_identity::ErrorKind::invalid_data
                             ? faults::evidence_incomplete()
                             : faults::policy_unavailable());
}
}  // namespace

std::expected<std::string, SourceFault> current_boot(const BootReader& reader) {
  return reader ? reader() : system_boot();
}

// False only when the entry, or the way to it, is reported missing (ENOENT); any other error is a
// fault, so "could not look" is not mistaken for "absent". Links are not followed, so a dangling
// link counts as present.
std::expected<bool, SourceFault> entry_exists(const std::filesystem::path& p) {
  const auto entry = data_folder::open_entry(p);
  if (!entry && entry.error() == ENOENT)
    return false;
  if (!entry)
    return std::unexpected(faults::access_denied());
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return std::unexpected(faults::access_denied());
}

// The failure tells the caller what was left behind. No guard and false: this call got no guard
// directory of its own. No guard and true: the directory was made but its identity could not be
// read. A guard and false: the directory is known, but a later step failed and it is incomplete.
std::expected<GuardDirectory, GuardCreateFailure> GuardDirectory::create(
    const std::filesystem::path& root, GuardBinding binding, NativeImportRuntime runtime,
    BootReader boot, const CreateProgress& progress) {
  auto done_step = [&](CreateStep step) {
    if (progress)
      progress(step);
  };
  auto fail = [](SourceFault fault) {
    return std::unexpected(GuardCreateFailure{std::move(fault), std::nullopt, false});
  };
  if (!root.is_absolute() || !binding.valid())
    return fail(faults::evidence_incomplete());
  auto root_exists = entry_exists(root);
  if (!root_exists)
    return fail(root_exists.error());
  // The root has to exist before the lock below, because the lock is taken on the root directory
  // itself.
  if (!*root_exists) {
    if (auto made = records::create_directory(root); !made)
      return fail(made.error());
  }
  if (auto ok = records::private_directory(root); !ok)
    return fail(ok.error());
  // Held until creation returns, so that a sweep leaves this guard alone while it is incomplete.
  auto creating = detail::RootLock::shared(root);
  if (!creating)
    return fail(creating.error());

  const std::filesystem::path guard_path = root / binding.processGrant.markerRef;
  // The exclusive step: whoever makes this directory owns the launch.
  if (auto made = records::create_directory(guard_path); !made)
    return fail(made.error());
  auto identity = records::private_directory(guard_path);
  if (!identity) {
    return std::unexpected(GuardCreateFailure{identity.error(), std::nullopt, true});
  }
  // From here on the guard object exists, so a failing step can hand it back for the caller to
  // deal with.
  GuardDirectory guard(guard_path, GuardIntent{std::move(binding), std::move(runtime)}, *identity,
                       std::move(boot));
  done_step(CreateStep::directory_made);

  auto steps = [&]() -> std::expected<void, SourceFault> {
    // The path is looked up afresh and must still lead to the directory just made; otherwise the
    // intent would be written into another folder.
    CALDERMOSS_TRY(again, records::private_directory(guard_path));
    if (again != guard.identity_)
      return std::unexpected(faults::source_changed());
    CALDERMOSS_CHECK(records::write_record_new(guard_path, kIntentFile, guard.intent_));
    done_step(CreateStep::intent_written);
    const std::filesystem::path payload = guard_path / kPayloadDirectory;
    CALDERMOSS_CHECK(records::create_directory(payload));
    done_step(CreateStep::payload_made);
    CALDERMOSS_TRY(payload_identity, records::private_directory(payload));
    // Checked again after the payload was made, so that the owner record does not tie this guard
    // to a payload in a replaced folder.
    CALDERMOSS_TRY(still, records::private_directory(guard_path));
    if (still != guard.identity_)
      return std::unexpected(faults::source_changed());
    // Records the payload's device and inode as well as the guard folder's own. take_home compares
    // both with what it finds, to tell a moved or restored guard from an unchanged one.
    CALDERMOSS_CHECK(records::write_record_new(
        guard_path, kPayloadOwnerFile,
        PayloadOwner{guard.binding(), pair_of(payload_identity), guard.home_}));
    done_step(CreateStep::payload_owner_written);
    // The stamp is the last record: with it, the guard holds what previous_boot and
    // require_current_boot read.
    CALDERMOSS_CHECK(stamp(guard));
    done_step(CreateStep::boot_stamped);
    return records::sync_directory(guard_path);
  };
  if (auto done = steps(); !done) {
    return std::unexpected(GuardCreateFailure{done.error(), std::move(guard), false});
  }
  return guard;
}

// The folder must bear the marker reference create named it by, and its intent must hold exactly
// the expected binding. The identity is read before the intent, and later calls to revalidate hold
// the folder to it.
std::expected<GuardDirectory, SourceFault> GuardDirectory::load(
    const std::filesystem::path& guard_path, const GuardBinding& expected, BootReader boot) {
  if (!expected.valid() || guard_path.filename().native() != expected.processGrant.markerRef) {
    return std::unexpected(faults::evidence_incomplete());
  }
  CALDERMOSS_TRY(identity, records::private_directory(guard_path));
  CALDERMOSS_TRY(intent, records::read_record<GuardIntent>(guard_path, kIntentFile));
  if (intent.binding != expected)
    return std::unexpected(faults::evidence_incomplete());
  GuardDirectory guard(guard_path, std::move(intent), identity, std::move(boot));
  guard.take_home();
  return guard;
}

// A copy or a remount changes every device and inode number of the folder at once; a payload
// swapped under the guard leaves the guard directory the one its records name. Records that do
// not hold together are left for the operations to refuse.
void GuardDirectory::take_home() {
  const DirectoryPair here = pair_of(identity_);
  auto owner = records::read_record<PayloadOwner>(path_, kPayloadOwnerFile);
  // Returning here leaves moved_ and home_ as they were, so the payload is still held to the
  // recorded identity.
  if (!owner || owner->binding != binding())
    return;
  // Stays empty when there is no payload or it is not a private directory; a moved guard then has
  // no payload that payload_here would accept.
  std::optional<DirectoryPair> payload_now;
  if (auto found = records::private_directory(path_ / kPayloadDirectory))
    payload_now = pair_of(*found);
  // The owner record is the first source for the original folder. Without a folder there, a
  // settlement of the same binding supplies it; failing that, only a change of the payload's
  // device can show a move.
  if (owner->folder) {
    home_ = *owner->folder;
  } else if (auto settled = records::read_record<GuardSettlement>(path_, kSettlementFile);
             settled && settled->binding == binding() && settled->markerIdentity) {
    home_ = *settled->markerIdentity;
  } else if (payload_now && payload_now->device != owner->identity.device) {
    // An earlier version named the folder nowhere: a payload on another device came back with
    // its mount.
    moved_ = true;
  }
  // For example, a folder recorded as device 5, inode 100 and now found as device 9, inode 42 is
  // moved. home_ keeps {5, 100}, because the settlements name that pair.
  moved_ = moved_ || home_ != here;
  // A restore into the folder that holds it (rsync, tar and most backup tools write into the
  // folders that exist) brings its payload back as a new directory under the same guard: it is
  // the guard's content all the same, settled with it once nothing of its job runs.
  if (!moved_ && payload_now && *payload_now != owner->identity)
    moved_ = true;
  // Pins the payload found at load, so that a moved guard accepts this one directory and not
  // whatever may take its place later.
  if (moved_)
    payload_at_load_ = payload_now;
}

// Compares the folder's identity and also rereads the intent, so a folder with the right inode but
// a changed binding or runtime is refused as well.
std::expected<void, SourceFault> GuardDirectory::revalidate() const {
  CALDERMOSS_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  CALDERMOSS_TRY(intent, records::read_record<GuardIntent>(path_, kIntentFile));
  if (intent.binding != intent_.binding || intent.runtime != intent_.runtime) {
    return std::unexpected(faults::evidence_incomplete());
  }
  return {};
}

// The identity "payload" must have now: the recorded one, or in a moved folder the one found at
// load.
std::expected<DirectoryPair, SourceFault> GuardDirectory::payload_here() const {
  // The owner record is read even for a moved guard, so a missing record or one of another binding
  // fails before the identity found at load is used.
  CALDERMOSS_TRY(recorded, payload_identity());
  if (!moved_)
    return recorded;
  if (!payload_at_load_)
    return std::unexpected(faults::source_changed());
  return *payload_at_load_;
}

// "payload" as it is now: a private directory, the very one "payload-owner.json" records.
std::expected<DirectoryPair, SourceFault> GuardDirectory::checked_payload() const {
  CALDERMOSS_TRY(identity, records::private_directory(path_ / kPayloadDirectory));
  CALDERMOSS_TRY(expected, payload_here());
  if (expected != pair_of(identity))
    return std::unexpected(faults::source_changed());
  return expected;
}

// Returns a path, checked as of this call; held_payload returns an open directory instead.
std::expected<std::filesystem::path, SourceFault> GuardDirectory::payload() const {
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_CHECK(checked_payload());
  return path_ / kPayloadDirectory;
}

// Opens the payload from the guard's own handle rather than by its full path, and compares both
// handles with the known identities. The checks after the opening catch a folder exchanged while
// it was going on.
std::expected<SourceDirectory, SourceFault> GuardDirectory::held_payload() const {
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_TRY(guard, SourceDirectory::open_place(path_));
  if (!file_access::same_components(guard.path(), path_) ||
      guard.identity().device != identity_.device || guard.identity().inode != identity_.inode) {
    return std::unexpected(faults::source_changed());
  }
  CALDERMOSS_TRY(payload_dir, guard.directory(kPayloadDirectory));
  CALDERMOSS_TRY(expected, payload_here());
  if (expected != DirectoryPair{payload_dir.identity().device, payload_dir.identity().inode})
    return std::unexpected(faults::source_changed());
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_CHECK(guard.revalidate());
  return payload_dir;
}

// The identity as recorded at creation, not the one on disk. Settlements are written with it and
// checked against it, so they stay valid after a move and after the payload is gone.
std::expected<DirectoryPair, SourceFault> GuardDirectory::payload_identity() const {
  CALDERMOSS_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return std::unexpected(faults::evidence_incomplete());
  return owner.identity;
}

// A missing payload is a fault here; retry_cleanup looks first and calls this only when there is
// something to remove. The identity just checked is passed on, so the removal refuses a directory
// swapped in since.
std::expected<void, SourceFault> GuardDirectory::cleanup_payload() const {
  CALDERMOSS_CHECK(revalidate());
  const std::filesystem::path payload_path = path_ / kPayloadDirectory;
  CALDERMOSS_TRY(present, entry_exists(payload_path));
  if (!present)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_TRY(recorded, checked_payload());
  return remove_payload(recorded);
}

// Removes "payload" (the one `expected` names, where given) through handles only: a process that
// escaped into the payload must not be able to steer it elsewhere by swapping a directory for a
// link.
std::expected<void, SourceFault> GuardDirectory::remove_payload(
    std::optional<DirectoryPair> expected) const {
  // The steps run in a lambda so that their various faults, from a changed identity to a failed
  // unlink, come out as one: incomplete evidence.
  auto removed = [&]() -> std::expected<void, SourceFault> {
    CALDERMOSS_TRY(guard, SourceDirectory::open_place(path_));
    if (guard.identity().device != identity_.device || guard.identity().inode != identity_.inode) {
      return std::unexpected(faults::source_changed());
    }
    CALDERMOSS_TRY(payload_dir, guard.directory(kPayloadDirectory));
    // Without an expected identity, any directory that the guard's handle opens under the payload
    // name is accepted; read_settlement relies on this for a restored payload, whose inode is new.
    if (expected &&
        DirectoryPair{payload_dir.identity().device, payload_dir.identity().inode} != *expected) {
      return std::unexpected(faults::source_changed());
    }
    CALDERMOSS_TRY(control, removal_control());
    CALDERMOSS_CHECK(file_access::owned_directory::remove_contents(payload_dir, control));
    // Emptying can take a while, so the name is looked up again before the unlink: it must still
    // stand for the directory that was emptied.
    CALDERMOSS_TRY(again, guard.metadata(kPayloadDirectory));
    if (!again || !file_access::owned_directory::same_inode(*again, payload_dir.identity())) {
      return std::unexpected(faults::source_changed());
    }
    return file_access::owned_directory::unlink(guard, kPayloadDirectory, true);
  }();
  if (!removed)
    return std::unexpected(faults::evidence_incomplete());

  // Failing to find out counts the same as finding the payload still there; only a definite
  // absence lets the removal succeed.
  if (const auto left = entry_exists(path_ / kPayloadDirectory); !left || *left)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_CHECK(revalidate());
  return records::sync_directory(path_);
}

// The marker pair comes from the caller, while the payload pair is compared with the owner record.
// The payload itself need not exist, so a settlement can be validated after cleanup too.
std::expected<void, SourceFault> GuardDirectory::validate_settlement(
    const GuardSettlement& settlement, std::uint64_t marker_device,
    std::uint64_t marker_inode) const {
  const auto incomplete = std::unexpected(faults::evidence_incomplete());
  if (settlement.binding != binding() || !settlement.shutdownConfirmed)
    return incomplete;
  if (!safe_text::uuid(settlement.settlementRef))
    return incomplete;
  if (!settlement.markerIdentity ||
      *settlement.markerIdentity != DirectoryPair{marker_device, marker_inode}) {
    return incomplete;
  }
  CALDERMOSS_TRY(payload, payload_identity());
  if (!settlement.payloadIdentity || *settlement.payloadIdentity != payload) {
    return incomplete;
  }
  return {};
}

// Empty when no settlement was written. Otherwise the cleanup settlement, if there is one, takes
// the place of the first, but only after the first has been validated. This is more than a read: a
// payload found under a confirmed cleanup is removed before returning.
std::expected<std::optional<GuardSettlement>, SourceFault> GuardDirectory::read_settlement(
    bool maintenance) const {
  using Result = std::optional<GuardSettlement>;
  const auto incomplete = std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_TRY(settled, entry_exists(path_ / kSettlementFile));
  if (!settled)
    return Result{};
  CALDERMOSS_TRY(first, records::read_record<GuardSettlement>(path_, kSettlementFile));
  if (!first.markerIdentity)
    return incomplete;
  // Written for this very folder, wherever it has been copied or mounted since.
  const DirectoryPair marker = *first.markerIdentity;
  // Compared with the original folder, not the present one. A guard recorded as {5, 100} and now
  // at {9, 42} still accepts a settlement for {5, 100}.
  if (marker != home_)
    return incomplete;
  CALDERMOSS_CHECK(validate_settlement(first, marker.device, marker.inode));
  CALDERMOSS_TRY(cleaned, entry_exists(path_ / kCleanupSettlementFile));
  GuardSettlement candidate = first;
  if (cleaned) {
    CALDERMOSS_TRY(cleanup, records::read_record<GuardSettlement>(path_, kCleanupSettlementFile));
    // A cleanup record must confirm the cleanup. Maintenance also demands the scope of the first
    // settlement, because completed_for_maintenance decides by scope.
    if (!cleanup.cleanupConfirmed || (maintenance && cleanup.scope != first.scope)) {
      return incomplete;
    }
    candidate = std::move(cleanup);
  }
  // The cleanup settlement has to name the same marker, binding and payload as the first, so one
  // from another guard can't stand in for it.
  CALDERMOSS_CHECK(validate_settlement(candidate, marker.device, marker.inode));
  if (candidate.cleanupConfirmed) {
    const auto present = entry_exists(path_ / kPayloadDirectory);
    if (!present)
      return incomplete;
    // A payload under a guard whose cleanup was confirmed came back with a restore: its job
    // ended before the cleanup, so it is removed as the guard's own.
    if (*present && !remove_payload(std::nullopt))
      return incomplete;
  }
  return Result{std::move(candidate)};
}

// Writes the first settlement, always with shutdownConfirmed set, so nothing is written unless
// ending the recorded groups succeeded. It names home_ and the recorded payload rather than what
// is on disk now, which is what read_settlement and validate_settlement compare with in a moved
// guard.
std::expected<GuardSettlement, SourceFault> GuardDirectory::confirm_settlement(
    bool cleanup_confirmed, std::chrono::nanoseconds grace) const {
  // The settlement says the guarded program's group is gone; a guard child that was killed left
  // it running, so whatever it recorded is ended first.
  CALDERMOSS_CHECK(started_groups::end_all(path_ / started_groups::kDirectory, grace));
  CALDERMOSS_TRY(ref, fresh_ref());
  CALDERMOSS_TRY(payload, payload_identity());
  GuardSettlement settlement{GuardSettlementScope::owned_process_group_v1,
                             std::move(ref),
                             binding(),
                             true,
                             cleanup_confirmed,
                             home_,
                             payload};
  // Ending the groups can use up the grace period, so the folder's identity is checked again just
  // before the write.
  CALDERMOSS_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  CALDERMOSS_CHECK(records::write_record_new(path_, kSettlementFile, settlement));
  return settlement;
}

// Can be called again after an interruption: an existing settlement is kept and the groups are not
// ended a second time, and the work goes on with the cleanup.
std::expected<GuardSettlement, SourceFault> GuardDirectory::finish_stopped(
    std::chrono::nanoseconds grace) const {
  CALDERMOSS_TRY(existing, read_settlement(false));
  // False because the payload has not been removed yet; retry_cleanup confirms that in a record of
  // its own.
  if (!existing)
    CALDERMOSS_CHECK(confirm_settlement(false, grace));
  return retry_cleanup();
}

// Repeating the call is harmless: a marker already written for this binding counts as success,
// while one of another binding is a fault and is not overwritten.
std::expected<void, SourceFault> GuardDirectory::record_stopped_child() const {
  CALDERMOSS_TRY(recorded, stopped_child_recorded());
  if (recorded)
    return {};
  return records::write_record_new(path_, kStoppedChildFile, binding());
}

// The marker's content is the binding itself, so its mere presence is not enough; it must belong
// to this guard.
std::expected<bool, SourceFault> GuardDirectory::stopped_child_recorded() const {
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_TRY(present, entry_exists(path_ / kStoppedChildFile));
  if (!present)
    return false;
  CALDERMOSS_TRY(recorded, records::read_record<GuardBinding>(path_, kStoppedChildFile));
  if (recorded != binding())
    return std::unexpected(faults::evidence_incomplete());
  return true;
}

// Needs a settlement first, since a payload may only be removed once the shutdown is confirmed. A
// cleanup that is already confirmed is returned as it stands, without a new record.
std::expected<GuardSettlement, SourceFault> GuardDirectory::retry_cleanup() const {
  CALDERMOSS_TRY(settlement, read_settlement(false));
  if (!settlement)
    return std::unexpected(faults::shutdown_unconfirmed());
  if (settlement->cleanupConfirmed)
    return std::move(*settlement);
  // An absent payload is no error: an earlier attempt may have removed it and stopped before
  // writing the record. The removal comes before the record, so a failed removal leaves the
  // cleanup unconfirmed and open to another try.
  CALDERMOSS_TRY(payload_present, entry_exists(path_ / kPayloadDirectory));
  if (payload_present)
    CALDERMOSS_CHECK(cleanup_payload());
  CALDERMOSS_TRY(ref, fresh_ref());
  // Only the reference and the cleanup flag differ from the first settlement; binding, scope and
  // identities are carried over because read_settlement checks them.
  GuardSettlement cleanup = *settlement;
  cleanup.settlementRef = std::move(ref);
  cleanup.cleanupConfirmed = true;
  CALDERMOSS_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  CALDERMOSS_CHECK(records::write_record_new(path_, kCleanupSettlementFile, cleanup));
  // Read back rather than returned from memory, so the caller gets a settlement that passed the
  // same checks a later reader will apply.
  CALDERMOSS_TRY(final_settlement, read_settlement(false));
  if (!final_settlement)
    return std::unexpected(faults::evidence_incomplete());
  return std::move(*final_settlement);
}

// False means not finished yet; records that contradict each other are a fault. A process-group
// settlement with a confirmed cleanup is enough by itself. Under any other scope the guard counts
// as complete only once the machine has started again since it was stamped.
std::expected<bool, SourceFault> GuardDirectory::completed_for_maintenance() const {
  CALDERMOSS_TRY(settlement, read_settlement(true));
  if (!settlement || !settlement->cleanupConfirmed)
    return false;
  if (settlement->scope == GuardSettlementScope::owned_process_group_v1 &&
      settlement->shutdownConfirmed) {
    return true;
  }
  return previous_boot(*this);
}

// Finishes a creation that stopped before the owner record was written, making the payload too if
// it is missing. With an owner record in place nothing is changed, even if the payload is gone,
// because the recorded identity is what settlements refer to.
std::expected<void, SourceFault> GuardDirectory::complete_payload_owner() const {
  CALDERMOSS_CHECK(revalidate());
  CALDERMOSS_TRY(owned, entry_exists(path_ / kPayloadOwnerFile));
  if (owned)
    return {};
  const std::filesystem::path payload_path = path_ / kPayloadDirectory;
  CALDERMOSS_TRY(present, entry_exists(payload_path));
  if (!present)
    CALDERMOSS_CHECK(records::create_directory(payload_path));
  CALDERMOSS_TRY(payload_identity, records::private_directory(payload_path));
  // Checked after the payload was made or found, so that the owner record goes into the same
  // folder the guard was opened on.
  CALDERMOSS_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  return records::write_record_new(path_, kPayloadOwnerFile,
                                   PayloadOwner{binding(), pair_of(payload_identity), home_});
}

// ---- boot stamps ----

std::expected<void, SourceFault> stamp(const GuardDirectory& guard) {
  CALDERMOSS_TRY(boot, current_boot(guard.boot_reader()));
  return stamp_for_boot(guard, boot);
}

// Takes the boot id from the caller, where stamp reads the current one. Revalidating first keeps
// the stamp out of a folder that was replaced or whose intent changed.
std::expected<void, SourceFault> stamp_for_boot(const GuardDirectory& guard,
                                                const std::string& boot_id) {
  CALDERMOSS_CHECK(guard.revalidate());
  return records::write_record_new(guard.path(), kBootOwnerFile,
                                   BootOwner{guard.binding(), boot_id});
}

// True when the stamp names another boot than the running one. The stored id must be well formed,
// because a damaged one would differ from the current id and pass for an earlier boot. Letter case
// is ignored for the same reason: a mere difference in case is not a restart.
std::expected<bool, SourceFault> previous_boot(const GuardDirectory& guard) {
  CALDERMOSS_TRY(owner, records::read_record<BootOwner>(guard.path(), kBootOwnerFile));
  if (owner.binding != guard.binding() || !boot_identity::valid(owner.boot_id)) {
    return std::unexpected(faults::evidence_incomplete());
  }
  CALDERMOSS_TRY(current, current_boot(guard.boot_reader()));
  return !text::ascii_iequals(owner.boot_id, current);
}

// A gate rather than a question: a missing stamp, one of another binding and one whose id is not
// exactly the current one are all faults, so a caller goes on only within the boot that stamped
// the guard.
std::expected<void, SourceFault> require_current_boot(const GuardDirectory& guard) {
  CALDERMOSS_TRY(owner, records::read_record<BootOwner>(guard.path(), kBootOwnerFile));
  if (owner.binding != guard.binding())
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_TRY(current, current_boot(guard.boot_reader()));
  if (owner.boot_id != current)
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

}  // namespace caldermoss::imports::source_guard
