/*
 * Manages guard directories on disk, each a private folder named by a marker UUID whose records
 * account for one launch, from creation to confirmed cleanup. GuardDirectory::create lays down
 * intent, payload folder, payload owner and boot stamp in that order, and later calls judge from
 * those records how far things got. Settlement has two steps, shutdown and then cleanup, and the
 * second is recorded only once the payload is gone. The claims functions record per job whether a
 * launch was sealed or ruled out. sweep repairs leftovers through recover, and maintenance_settled
 * checks guards and claims against each other.
 */
#include "project_imports/source_guard/guard_directory.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>

#include "boot_identity/boot_identity.hpp"
#include "project_imports/source_fs/source_owned_directory.hpp"
#include "project_imports/source_fs/source_path.hpp"
#include "project_imports/types/safe_text.hpp"

namespace caldermoss::project_imports::source_guard {
namespace {

namespace faults = source_fs::faults;
namespace records = source_fs::private_records;
namespace fs = std::filesystem;

// Unwraps an expected into a new local, or returns its error from the enclosing function. It
// expands to several statements, so under an if it needs braces, and both var and var_result must
// be unused names in the scope.
#define GUARD_TRY(var, expr)                      \
  auto var##_result = (expr);                     \
  if (!var##_result)                              \
    return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
// The do/while wrapper makes this one statement, so unlike GUARD_TRY it can be the body of an
// unbraced if. A value carried by the expression is dropped.
#define GUARD_CHECK(expr)                           \
  do {                                              \
    auto guard_check_ = (expr);                     \
    if (!guard_check_) {                            \
      return std::unexpected(guard_check_.error()); \
    }                                               \
  } while (0)

// Whether an entry exists, without following a final link.
std::expected<bool, SourceFault> entry_exists(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0)
    return true;
  // Only ENOENT counts as absent. Any other failure becomes a fault, so callers do not take an
  // unreadable entry for a missing one and go on to create or skip something.
  if (errno == ENOENT)
    return false;
  return std::unexpected(faults::access_denied());
}

std::expected<std::string, SourceFault> fresh_ref() {
  auto ref = types::prepare_operation();
  if (!ref)
    return std::unexpected(faults::dependency_unavailable());
  return std::move(*ref);
}

// Keeps just device and inode, the form in which payload owner and settlement records store an
// identity.
DirectoryPair pair_of(const DirectoryIdentity& id) {
  return {id.device, id.inode};
}

// The shape of a UUID is not enough here, because the all-zero and all-f values identify no
// particular boot. previous_boot relies on this before it takes a differing id as proof of a
// restart.
bool trusted_boot_id(std::string_view id) {
  if (!types::uuid(id))
    return false;
  if (id == "00000000-0000-0000-0000-000000000000")
    return false;
  // The first character that is neither a dash nor an f settles it: in
  // "ffffffff-ffff-4fff-ffff-ffffffffffff" the 4 returns true at once.
  for (char c : id) {
    if (c != '-' && c != 'f' && c != 'F')
      return true;
  }
  return false;  // all f
}

// Folds ASCII A to Z only and ignores the locale, which is enough for hexadecimal ids: "AB-1"
// equals "ab-1", while "ab" and "ab-1" differ by length before any character is read.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// Keeps malformed boot data (evidence_incomplete) apart from every other kind of read error
// (policy_unavailable).
std::expected<std::string, SourceFault> system_boot() {
  auto id = boot_identity::read();
  if (id)
    return std::move(*id);
  return std::unexpected(id.error().kind == boot_identity::ErrorKind::invalid_data
                             ? faults::evidence_incomplete()
                             : faults::policy_unavailable());
}

// The names in a directory, in the order the system lists them.
std::expected<std::vector<std::string>, SourceFault> list(const fs::path& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> stream(::opendir(dir.c_str()));
  if (!stream)
    return std::unexpected(faults::access_denied());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno has to be cleared before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(faults::access_denied());
      return names;
    }
    // The name belongs to the stream and may be overwritten by the next readdir, so the vector
    // stores its own copy.
    std::string_view name(entry->d_name);
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
}

// Guard directories are named by their marker reference, which has to be a UUID. sweep and
// maintenance_settled pass over other names in the root.
bool guard_name(std::string_view name) {
  return types::uuid(name);
}

// The expected binding comes from the entry's own intent, so load's comparison with that record
// can only differ if the file changes between the two reads. What load really adds here is that
// the directory name must equal the marker reference in the binding.
std::expected<GuardDirectory, SourceFault> load_entry(const fs::path& root, const std::string& name,
                                                      const BootReader& boot) {
  const fs::path entry = root / name;
  GUARD_TRY(intent, records::read_record<GuardIntent>(entry, kIntentFile));
  return GuardDirectory::load(entry, intent.binding, boot);
}

// Builds a new control for each removal, so no cancel flag or limit state carries over from one
// guard to the next during a sweep.
std::expected<source_fs::InspectionControl, SourceFault> removal_control() {
  return source_fs::InspectionControl::create(
      source_fault::make_cancel_flag(), source_fault::InspectionLimits::with_times(
                                            std::chrono::seconds(120), std::chrono::seconds(10)));
}

// A guard directory whose creation stopped before "intent.json" was published holds at most our
// temporary files: no child was ever started for it. It is removed (through handles) so that it
// cannot fail every later sweep. True when it was such a directory.
std::expected<bool, SourceFault> remove_if_unfinished(const fs::path& root,
                                                      const std::string& name) {
  const fs::path entry = root / name;
  // The intent is the first record create writes. Once it exists, the guard has to go through load
  // and recover instead.
  GUARD_TRY(has_intent, entry_exists(entry / kIntentFile));
  if (has_intent)
    return false;
  GUARD_CHECK(records::private_directory(entry));
  GUARD_TRY(children, list(entry));
  // One name that does not start with ".tmp" leaves the directory untouched; load_entry then fails
  // on the absent intent and sweep reports it. An empty directory passes the loop and is removed.
  for (const auto& child : children) {
    if (!child.starts_with(".tmp"))
      return false;
  }
  GUARD_TRY(root_dir, SourceDirectory::open_matching(root, source_fs::identities_equal));
  GUARD_TRY(guard_dir, root_dir.directory(name));
  GUARD_TRY(control, removal_control());
  GUARD_CHECK(source_fs::owned_directory::remove_contents(guard_dir, control));
  // unlink works by name, so the name is looked up again after emptying. If another directory
  // stands there by now, its inode differs and it is left alone.
  GUARD_TRY(again, root_dir.metadata(name));
  if (!again || !source_fs::owned_directory::same_inode(*again, guard_dir.identity())) {
    return std::unexpected(faults::source_changed());
  }
  GUARD_CHECK(source_fs::owned_directory::unlink(root_dir, name, true));
  return true;
}

}  // namespace

// An empty reader means the system's own boot id. A reader that is set replaces it in every boot
// comparison made for a guard that carries it.
std::expected<std::string, SourceFault> current_boot(const BootReader& reader) {
  return reader ? reader() : system_boot();
}

// Failures come in three forms. Until the guard directory is made, there is a fault alone. If it
// was made but could not be identified, the flag is true and no guard is given. After that the
// failure carries the guard itself, so the caller still has a hold on what was left on disk.
std::expected<GuardDirectory, GuardCreateFailure> GuardDirectory::create(
    const fs::path& root, GuardBinding binding, NativeImportRuntime runtime, BootReader boot,
    const CreateProgress& progress) {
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
  if (!*root_exists) {
    if (auto made = records::create_directory(root); !made)
      return fail(made.error());
  }
  if (auto ok = records::private_directory(root); !ok)
    return fail(ok.error());

  // The path must be computed before binding is moved into the intent below.
  const fs::path guard_path = root / binding.processGrant.markerRef;
  // The exclusive step: whoever makes this directory owns the launch.
  if (auto made = records::create_directory(guard_path); !made)
    return fail(made.error());
  // This identity stays the reference for the life of the object: later checks compare the path
  // with it to notice a directory that was replaced under the same name.
  auto identity = records::private_directory(guard_path);
  if (!identity) {
    return std::unexpected(GuardCreateFailure{identity.error(), std::nullopt, true});
  }
  GuardDirectory guard(guard_path, GuardIntent{std::move(binding), std::move(runtime)}, *identity,
                       std::move(boot));
  done_step(CreateStep::directory_made);

  // A lambda lets GUARD_TRY return early while the outer function still wraps the fault together
  // with the guard.
  auto steps = [&]() -> std::expected<void, SourceFault> {
    GUARD_TRY(again, records::private_directory(guard_path));
    if (again != guard.identity_)
      return std::unexpected(faults::source_changed());
    // The intent goes first because remove_if_unfinished may delete a directory without it, and
    // load cannot open one. From here on an interrupted creation is left to recover.
    GUARD_CHECK(records::write_record_new(guard_path, kIntentFile, guard.intent_));
    done_step(CreateStep::intent_written);
    const fs::path payload = guard_path / kPayloadDirectory;
    GUARD_CHECK(records::create_directory(payload));
    done_step(CreateStep::payload_made);
    GUARD_TRY(payload_identity, records::private_directory(payload));
    GUARD_TRY(still, records::private_directory(guard_path));
    if (still != guard.identity_)
      return std::unexpected(faults::source_changed());
    GUARD_CHECK(records::write_record_new(
        guard_path, kPayloadOwnerFile, PayloadOwner{guard.binding(), pair_of(payload_identity)}));
    done_step(CreateStep::payload_owner_written);
    // The stamp is the last record, so its absence tells recover that creation did not get this
    // far.
    GUARD_CHECK(stamp(guard));
    done_step(CreateStep::boot_stamped);
    return records::sync_directory(guard_path);
  };
  if (auto done = steps(); !done) {
    return std::unexpected(GuardCreateFailure{done.error(), std::move(guard), false});
  }
  return guard;
}

// Refuses a guard unless folder name, expected binding and stored intent agree. The identity is
// taken from disk as it is now, so it proves sameness from this call on and says nothing about
// earlier runs.
std::expected<GuardDirectory, SourceFault> GuardDirectory::load(const fs::path& guard_path,
                                                                const GuardBinding& expected,
                                                                BootReader boot) {
  if (!expected.valid() || guard_path.filename().native() != expected.processGrant.markerRef) {
    return std::unexpected(faults::evidence_incomplete());
  }
  GUARD_TRY(identity, records::private_directory(guard_path));
  GUARD_TRY(intent, records::read_record<GuardIntent>(guard_path, kIntentFile));
  if (intent.binding != expected)
    return std::unexpected(faults::evidence_incomplete());
  return GuardDirectory(guard_path, std::move(intent), identity, std::move(boot));
}

// Checks that the path still leads to the directory this object was made for and that its intent
// is unchanged. A replaced directory gives source_changed, a differing intent evidence_incomplete.
std::expected<void, SourceFault> GuardDirectory::revalidate() const {
  GUARD_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  GUARD_TRY(intent, records::read_record<GuardIntent>(path_, kIntentFile));
  if (intent.binding != intent_.binding || intent.runtime != intent_.runtime) {
    return std::unexpected(faults::evidence_incomplete());
  }
  return {};
}

// Matches the payload's present identity with the owner record and returns a plain path. The match
// holds for the moment of the call only; held_payload returns a SourceDirectory for callers that
// go on to work inside.
std::expected<fs::path, SourceFault> GuardDirectory::payload() const {
  GUARD_CHECK(revalidate());
  const fs::path payload_path = path_ / kPayloadDirectory;
  GUARD_TRY(identity, records::private_directory(payload_path));
  GUARD_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return std::unexpected(faults::evidence_incomplete());
  if (owner.identity != pair_of(identity))
    return std::unexpected(faults::source_changed());
  return payload_path;
}

std::expected<SourceDirectory, SourceFault> GuardDirectory::held_payload() const {
  GUARD_CHECK(revalidate());
  GUARD_TRY(guard, SourceDirectory::open_matching(path_, source_fs::identities_equal));
  // The path may have changed since revalidate, so the opened directory itself is compared with
  // the remembered path, device and inode.
  if (!source_fs::same_components(guard.path(), path_) ||
      guard.identity().device != identity_.device || guard.identity().inode != identity_.inode) {
    return std::unexpected(faults::source_changed());
  }
  GUARD_TRY(payload_dir, guard.directory(kPayloadDirectory));
  GUARD_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return std::unexpected(faults::evidence_incomplete());
  if (owner.identity !=
      DirectoryPair{payload_dir.identity().device, payload_dir.identity().inode}) {
    return std::unexpected(faults::source_changed());
  }
  // Path and handle are both checked again at the end, so that a swap made while the owner record
  // was being read is reported instead of handed on.
  GUARD_CHECK(revalidate());
  GUARD_CHECK(guard.revalidate());
  return payload_dir;
}

// Returns the recorded identity, not the present one, so it still works after the payload has been
// deleted. read_settlement uses its device number when it looks for a restart.
std::expected<DirectoryPair, SourceFault> GuardDirectory::payload_identity() const {
  GUARD_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return std::unexpected(faults::evidence_incomplete());
  return owner.identity;
}

// Deletes the payload and keeps the guard's records. The payload must exist, so retry_cleanup
// tests for it first. The owner record is matched by path and then again through the handle before
// anything is removed.
std::expected<void, SourceFault> GuardDirectory::cleanup_payload() const {
  GUARD_CHECK(revalidate());
  const fs::path payload_path = path_ / kPayloadDirectory;
  GUARD_TRY(present, entry_exists(payload_path));
  if (!present)
    return std::unexpected(faults::evidence_incomplete());
  GUARD_TRY(identity, records::private_directory(payload_path));
  GUARD_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return std::unexpected(faults::evidence_incomplete());
  if (owner.identity != pair_of(identity))
    return std::unexpected(faults::source_changed());

  // Removal goes through handles only: a process that escaped into the payload must not be able
  // to steer it elsewhere by swapping a directory for a link.
  auto removed = [&]() -> std::expected<void, SourceFault> {
    GUARD_TRY(guard, SourceDirectory::open_matching(path_, source_fs::identities_equal));
    if (guard.identity().device != identity_.device || guard.identity().inode != identity_.inode) {
      return std::unexpected(faults::source_changed());
    }
    GUARD_TRY(payload_dir, guard.directory(kPayloadDirectory));
    if (DirectoryPair{payload_dir.identity().device, payload_dir.identity().inode} !=
        owner.identity) {
      return std::unexpected(faults::source_changed());
    }
    GUARD_TRY(control, removal_control());
    // A directory must be empty before it can be unlinked. The metadata check in between makes
    // sure the name still leads to the directory that was just emptied.
    GUARD_CHECK(source_fs::owned_directory::remove_contents(payload_dir, control));
    GUARD_TRY(again, guard.metadata(kPayloadDirectory));
    if (!again || !source_fs::owned_directory::same_inode(*again, payload_dir.identity())) {
      return std::unexpected(faults::source_changed());
    }
    return source_fs::owned_directory::unlink(guard, kPayloadDirectory, true);
  }();
  // Whatever went wrong in the lambda, the caller sees evidence_incomplete.
  if (!removed)
    return std::unexpected(faults::evidence_incomplete());

  struct stat st {};
  if (::lstat(payload_path.c_str(), &st) == 0)
    return std::unexpected(faults::evidence_incomplete());
  // The removal is synced here, before retry_cleanup writes the record that claims it.
  GUARD_CHECK(revalidate());
  return records::sync_directory(path_);
}

// The marker pair is passed in and not taken from identity_, because after a restart the recorded
// device number can differ from the present one. Every settlement must confirm shutdown; what
// cleanupConfirmed implies is left to read_settlement.
std::expected<void, SourceFault> GuardDirectory::validate_settlement(
    const GuardSettlement& settlement, std::uint64_t marker_device,
    std::uint64_t marker_inode) const {
  const auto incomplete = std::unexpected(faults::evidence_incomplete());
  if (settlement.binding != binding() || !settlement.shutdownConfirmed)
    return incomplete;
  if (!types::uuid(settlement.settlementRef))
    return incomplete;
  if (!settlement.markerIdentity ||
      *settlement.markerIdentity != DirectoryPair{marker_device, marker_inode}) {
    return incomplete;
  }
  GUARD_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return incomplete;
  // An empty pair is refused like a differing one, although the record format allows null.
  if (!settlement.payloadIdentity || *settlement.payloadIdentity != owner.identity) {
    return incomplete;
  }
  return {};
}

// Returns the latest settlement, nullopt if none was written, or a fault if the records contradict
// each other or the disk. With maintenance set it also accepts a marker whose device number
// changed across a restart; recovery passes false and gets no such leeway.
std::expected<std::optional<GuardSettlement>, SourceFault> GuardDirectory::read_settlement(
    bool maintenance) const {
  using Result = std::optional<GuardSettlement>;
  const auto incomplete = std::unexpected(faults::evidence_incomplete());
  GUARD_CHECK(revalidate());
  GUARD_TRY(settled, entry_exists(path_ / kSettlementFile));
  if (!settled)
    return Result{};
  GUARD_TRY(first, records::read_record<GuardSettlement>(path_, kSettlementFile));
  if (!first.markerIdentity)
    return incomplete;
  const DirectoryPair marker = *first.markerIdentity;
  if (marker != pair_of(identity_)) {
    if (!maintenance)
      return incomplete;
    // After a restart the device number may differ while the inode stays.
    if (marker.inode != identity_.inode)
      return incomplete;
    // Say the record holds device 40, inode 7 and the directory is now device 41, inode 7. That
    // passes if the payload owner also recorded device 40 and the stamp names an earlier boot.
    // With inode 8, or a stamp from this boot, it is refused.
    GUARD_TRY(payload_pair, payload_identity());
    if (payload_pair.device != marker.device)
      return incomplete;
    GUARD_TRY(earlier, previous_boot(*this));
    if (!earlier)
      return incomplete;
  }
  // The shutdown record has to hold up by itself even when a cleanup record replaces it below.
  GUARD_CHECK(validate_settlement(first, marker.device, marker.inode));
  GUARD_TRY(cleaned, entry_exists(path_ / kCleanupSettlementFile));
  GuardSettlement candidate = first;
  if (cleaned) {
    GUARD_TRY(cleanup, records::read_record<GuardSettlement>(path_, kCleanupSettlementFile));
    // A cleanup record that does not confirm cleanup contradicts itself. Under maintenance its
    // scope must also equal the first record's, so it cannot claim more than the shutdown record
    // did.
    if (!cleanup.cleanupConfirmed || (maintenance && cleanup.scope != first.scope)) {
      return incomplete;
    }
    candidate = std::move(cleanup);
  }
  GUARD_CHECK(validate_settlement(candidate, marker.device, marker.inode));
  // Recorded cleanup is believed only if the payload is really absent: a successful lstat and any
  // error other than ENOENT both count against it.
  if (candidate.cleanupConfirmed) {
    struct stat st {};
    if (::lstat((path_ / kPayloadDirectory).c_str(), &st) == 0 || errno != ENOENT) {
      return incomplete;
    }
  }
  return Result{std::move(candidate)};
}

// Writes the shutdown record without looking for any process, so the caller must already know that
// the launch has stopped. shutdownConfirmed is set to true regardless; only the cleanup flag comes
// from the argument.
std::expected<GuardSettlement, SourceFault> GuardDirectory::confirm_settlement(
    bool cleanup_confirmed) const {
  GUARD_TRY(ref, fresh_ref());
  GUARD_TRY(owner, records::read_record<PayloadOwner>(path_, kPayloadOwnerFile));
  if (owner.binding != binding())
    return std::unexpected(faults::evidence_incomplete());
  GuardSettlement settlement{GuardSettlementScope::owned_process_group_v1,
                             std::move(ref),
                             binding(),
                             true,
                             cleanup_confirmed,
                             pair_of(identity_),
                             owner.identity};
  GUARD_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  GUARD_CHECK(records::write_record_new(path_, kSettlementFile, settlement));
  return settlement;
}

// Can be repeated after an interruption: an existing settlement is kept and retry_cleanup goes on
// from there. The new record says false for cleanup because the payload has not been removed yet.
std::expected<GuardSettlement, SourceFault> GuardDirectory::finish_stopped() const {
  GUARD_TRY(existing, read_settlement(false));
  if (!existing)
    GUARD_CHECK(confirm_settlement(false));
  return retry_cleanup();
}

// Takes a guard from confirmed shutdown to confirmed cleanup. Without a shutdown record it
// refuses, as the payload may still be in use; if cleanup is already confirmed it returns that
// settlement and writes nothing.
std::expected<GuardSettlement, SourceFault> GuardDirectory::retry_cleanup() const {
  GUARD_TRY(settlement, read_settlement(false));
  if (!settlement)
    return std::unexpected(faults::shutdown_unconfirmed());
  if (settlement->cleanupConfirmed)
    return std::move(*settlement);
  // A missing payload is no error: an earlier run may have deleted it and stopped before writing
  // the cleanup record, which is then all that is left to do.
  GUARD_TRY(payload_present, entry_exists(path_ / kPayloadDirectory));
  if (payload_present)
    GUARD_CHECK(cleanup_payload());
  GUARD_TRY(ref, fresh_ref());
  GuardSettlement cleanup = *settlement;
  cleanup.settlementRef = std::move(ref);
  cleanup.cleanupConfirmed = true;
  GUARD_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  GUARD_CHECK(records::write_record_new(path_, kCleanupSettlementFile, cleanup));
  // Reading back puts the new record through all the checks, including the payload's absence,
  // before it is reported as done.
  GUARD_TRY(final_settlement, read_settlement(false));
  if (!final_settlement)
    return std::unexpected(faults::evidence_incomplete());
  return std::move(*final_settlement);
}

// A cleaned-up settlement with the process group scope counts at once. One without that scope
// counts only if the stamp shows an earlier boot, since a restart ends every process left from
// then.
std::expected<bool, SourceFault> GuardDirectory::completed_for_maintenance() const {
  GUARD_TRY(settlement, read_settlement(true));
  if (!settlement || !settlement->cleanupConfirmed)
    return false;
  if (settlement->scope == GuardSettlementScope::owned_process_group_v1 &&
      settlement->shutdownConfirmed) {
    return true;
  }
  return previous_boot(*this);
}

// Fills in what create did not reach: the payload directory if missing, then its owner record. An
// existing payload is adopted with its present identity, and an existing owner record is left as
// it is.
std::expected<void, SourceFault> GuardDirectory::complete_payload_owner() const {
  GUARD_CHECK(revalidate());
  GUARD_TRY(owned, entry_exists(path_ / kPayloadOwnerFile));
  if (owned)
    return {};
  const fs::path payload_path = path_ / kPayloadDirectory;
  GUARD_TRY(present, entry_exists(payload_path));
  if (!present)
    GUARD_CHECK(records::create_directory(payload_path));
  GUARD_TRY(payload_identity, records::private_directory(payload_path));
  GUARD_TRY(identity, records::private_directory(path_));
  if (identity != identity_)
    return std::unexpected(faults::source_changed());
  return records::write_record_new(path_, kPayloadOwnerFile,
                                   PayloadOwner{binding(), pair_of(payload_identity)});
}

// ---- boot stamps ----

std::expected<void, SourceFault> stamp(const GuardDirectory& guard) {
  GUARD_TRY(boot, current_boot(guard.boot_reader()));
  return stamp_for_boot(guard, boot);
}

// Takes the id as an argument, which lets recover stamp with the value its caller read, the same
// one for all guards in a sweep.
std::expected<void, SourceFault> stamp_for_boot(const GuardDirectory& guard,
                                                const std::string& boot_id) {
  GUARD_CHECK(guard.revalidate());
  return records::write_record_new(guard.path(), kBootOwnerFile,
                                   BootOwner{guard.binding(), boot_id});
}

// True means the stamp names another boot than the running one. A stamp with a foreign binding or
// a placeholder id is a fault and not false, so doubtful evidence does not pass for an answer.
std::expected<bool, SourceFault> previous_boot(const GuardDirectory& guard) {
  GUARD_TRY(owner, records::read_record<BootOwner>(guard.path(), kBootOwnerFile));
  if (owner.binding != guard.binding() || !trusted_boot_id(owner.boot_id)) {
    return std::unexpected(faults::evidence_incomplete());
  }
  GUARD_TRY(current, current_boot(guard.boot_reader()));
  return !equal_ignoring_case(owner.boot_id, current);
}

// Succeeds only for a guard stamped in the running boot. Ids are compared byte for byte here, so
// letter case counts, unlike in previous_boot.
std::expected<void, SourceFault> require_current_boot(const GuardDirectory& guard) {
  GUARD_TRY(owner, records::read_record<BootOwner>(guard.path(), kBootOwnerFile));
  if (owner.binding != guard.binding())
    return std::unexpected(faults::evidence_incomplete());
  GUARD_TRY(current, current_boot(guard.boot_reader()));
  if (owner.boot_id != current)
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

// ---- launch claims ----

namespace claims {

// A claim belongs to one job and one generation together. The same job under another generation is
// refused.
std::expected<void, SourceFault> reservation(const fs::path& claim_directory,
                                             const std::string& job_ref,
                                             const std::string& native_generation) {
  GUARD_CHECK(records::private_directory(claim_directory));
  GUARD_TRY(reserved, records::read_record<ClaimReservation>(claim_directory, kReservationFile));
  if (reserved.jobRef != job_ref || reserved.nativeGeneration != native_generation) {
    return std::unexpected(faults::evidence_incomplete());
  }
  return {};
}

// Creates root, claims folder and claim as needed, then records the reservation. Repeating the
// call with the same references succeeds without writing, because an existing claim is only
// compared.
std::expected<void, SourceFault> prepare(const fs::path& root, const std::string& job_ref,
                                         const std::string& native_generation) {
  if (!root.is_absolute())
    return std::unexpected(faults::policy_unavailable());
  if (!types::uuid(job_ref) || !types::uuid(native_generation)) {
    return std::unexpected(faults::evidence_incomplete());
  }
  GUARD_TRY(root_exists, entry_exists(root));
  if (!root_exists)
    GUARD_CHECK(records::create_directory(root));
  GUARD_CHECK(records::private_directory(root));
  const fs::path claims_dir = root / kClaimsDirectory;
  GUARD_TRY(claims_exist, entry_exists(claims_dir));
  if (!claims_exist)
    GUARD_CHECK(records::create_directory(claims_dir));
  GUARD_CHECK(records::private_directory(claims_dir));
  const fs::path claim = claims_dir / job_ref;
  GUARD_TRY(claim_exists, entry_exists(claim));
  if (claim_exists)
    return reservation(claim, job_ref, native_generation);
  GUARD_CHECK(records::create_directory(claim));
  return records::write_record_new(claim, kReservationFile,
                                   ClaimReservation{job_ref, native_generation});
}

// The reservation is checked before the path is handed out, so seal_launch and never_launched
// cannot decide a job that was not prepared under this generation.
std::expected<fs::path, SourceFault> path(const fs::path& root, const GuardBinding& binding) {
  if (!binding.valid())
    return std::unexpected(faults::evidence_incomplete());
  GUARD_CHECK(records::private_directory(root));
  const fs::path claim = root / kClaimsDirectory / binding.jobRef;
  GUARD_CHECK(reservation(claim, binding.jobRef, binding.nativeGeneration));
  return claim;
}

std::expected<void, SourceFault> seal_launch(const fs::path& root, const GuardBinding& binding) {
  GUARD_TRY(claim, path(root, binding));
  return records::write_record_new(claim, kDecisionFile, ClaimDecision::launched(binding));
}

// Yields a settlement reference if the claim was decided as never launched, and nullopt if a
// launch was sealed. The answer is taken from the file and not from the fresh reference, so
// repeated calls return the reference stored first.
std::expected<std::optional<std::string>, SourceFault> never_launched(const fs::path& root,
                                                                      const GuardBinding& binding) {
  using Result = std::optional<std::string>;
  GUARD_TRY(claim, path(root, binding));
  GUARD_TRY(decided, entry_exists(claim / kDecisionFile));
  if (!decided) {
    GUARD_TRY(ref, fresh_ref());
    auto written = records::write_record_new(claim, kDecisionFile,
                                             ClaimDecision::never_launched(binding, ref));
    if (!written) {
      // Another writer may have decided first; adopt its decision when it is compatible.
      GUARD_TRY(now_decided, entry_exists(claim / kDecisionFile));
      if (!now_decided)
        return std::unexpected(faults::evidence_incomplete());
    }
  }
  GUARD_TRY(decision, records::read_record<ClaimDecision>(claim, kDecisionFile));
  if (decision.binding != binding)
    return std::unexpected(faults::evidence_incomplete());
  if (decision.kind == ClaimDecision::Kind::Launched)
    return Result{};
  if (!types::uuid(decision.settlement_ref))
    return std::unexpected(faults::evidence_incomplete());
  return Result{decision.settlement_ref};
}

}  // namespace claims

// ---- recovery ----

std::expected<void, SourceFault> recover(const GuardDirectory& guard,
                                         const std::string& current_boot_id) {
  GUARD_CHECK(guard.revalidate());
  GUARD_TRY(settlement, guard.read_settlement(false));
  // With a settlement present at most the cleanup is left to do. The boot stamp matters only while
  // there is none.
  if (settlement) {
    if (settlement->cleanupConfirmed)
      return {};
    GUARD_CHECK(guard.retry_cleanup());
    return {};
  }
  GUARD_TRY(stamped, entry_exists(guard.path() / kBootOwnerFile));
  if (!stamped) {
    // Creation stopped before its last step: from now on the guard belongs to this boot.
    return stamp_for_boot(guard, current_boot_id);
  }
  GUARD_TRY(owner, records::read_record<BootOwner>(guard.path(), kBootOwnerFile));
  if (owner.binding != guard.binding() || !types::uuid(owner.boot_id)) {
    return std::unexpected(faults::evidence_incomplete());
  }
  if (owner.boot_id == current_boot_id)
    return {};  // its guard child of this boot owns it
  // A creation cut short by a crash never got to start a child; finish its records so the
  // guard can be settled like any other.
  GUARD_CHECK(guard.complete_payload_owner());
  // finish_stopped records shutdown without a check. That is justified here because the stamp
  // names another boot, and no process outlives a restart.
  GUARD_CHECK(guard.finish_stopped());
  return {};
}

// Recovers the guard, then reports from disk whether it is fully settled. False covers a guard
// still owned by the running boot and a settlement without the process group scope.
std::expected<bool, SourceFault> recover_current(const GuardDirectory& guard) {
  GUARD_TRY(boot, current_boot(guard.boot_reader()));
  GUARD_CHECK(recover(guard, boot));
  GUARD_TRY(settlement, guard.read_settlement(false));
  if (!settlement)
    return false;
  return settlement->scope == GuardSettlementScope::owned_process_group_v1 &&
         settlement->shutdownConfirmed && settlement->cleanupConfirmed;
}

// One bad entry does not stop the rest: the fault is noted, the loop goes on, and the call ends in
// evidence_incomplete. A missing root means there is nothing to do.
std::expected<void, SourceFault> sweep(const fs::path& root, BootReader boot) {
  GUARD_TRY(root_exists, entry_exists(root));
  if (!root_exists)
    return {};
  GUARD_CHECK(records::private_directory(root));
  GUARD_TRY(current, current_boot(boot));
  // The names are collected before the loop, since the loop deletes directories from the same
  // root.
  GUARD_TRY(names, list(root));
  bool failed = false;
  for (const auto& name : names) {
    if (!guard_name(name))
      continue;
    auto unfinished = remove_if_unfinished(root, name);
    if (!unfinished) {
      failed = true;
      continue;
    }
    if (*unfinished)
      continue;
    auto guard = load_entry(root, name, boot);
    if (!guard || !recover(*guard, current))
      failed = true;
  }
  if (failed)
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

// Only inspects, in contrast to sweep, and stops at the first guard or claim that is still open.
// False means unsettled; a fault means the records could not be judged.
std::expected<bool, SourceFault> maintenance_settled(const fs::path& root, BootReader boot) {
  GUARD_TRY(root_exists, entry_exists(root));
  if (!root_exists)
    return true;
  GUARD_CHECK(records::private_directory(root));
  GUARD_TRY(names, list(root));
  // load ties each directory name to its marker reference, so the keys are unique and a launched
  // claim can be matched to its guard.
  std::map<std::string, GuardBinding> completed;
  for (const auto& name : names) {
    if (!guard_name(name))
      continue;
    GUARD_TRY(guard, load_entry(root, name, boot));
    GUARD_TRY(done, guard.completed_for_maintenance());
    if (!done)
      return false;
    completed.emplace(guard.binding().processGrant.markerRef, guard.binding());
  }
  const fs::path claims_dir = root / kClaimsDirectory;
  GUARD_TRY(claims_exist, entry_exists(claims_dir));
  if (!claims_exist)
    return true;
  GUARD_CHECK(records::private_directory(claims_dir));
  GUARD_TRY(claim_names, list(claims_dir));
  for (const auto& name : claim_names) {
    const fs::path claim = claims_dir / name;
    GUARD_CHECK(records::private_directory(claim));
    GUARD_TRY(reserved, records::read_record<ClaimReservation>(claim, kReservationFile));
    if (!types::uuid(reserved.jobRef) || name != reserved.jobRef)
      return false;
    GUARD_TRY(decided, entry_exists(claim / kDecisionFile));
    // Reserved but never decided: no launch was sealed, so there is none to account for.
    if (!decided)
      continue;
    GUARD_TRY(decision, records::read_record<ClaimDecision>(claim, kDecisionFile));
    if (decision.kind == ClaimDecision::Kind::Launched) {
      // A launch sealed without a guard that accounts for it stays unsettled.
      auto found = completed.find(decision.binding.processGrant.markerRef);
      // An equal marker is not enough. The whole binding has to match, or a guard could vouch for
      // a launch it was not made for.
      if (found == completed.end() || found->second != decision.binding)
        return false;
    } else if (!types::uuid(decision.settlement_ref)) {
      return false;
    }
    if (decision.binding.jobRef != reserved.jobRef ||
        decision.binding.nativeGeneration != reserved.nativeGeneration) {
      return false;
    }
  }
  return true;
}

}  // namespace caldermoss::project_imports::source_guard
