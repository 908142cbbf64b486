#pragma once

// The on-disk record of one guarded launch, the launch claims of jobs, boot stamps and the
// recovery that settles guards left by processes that are gone.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "file_access/directory.hpp"
#include "file_access/private_records.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "imports/source/guard/guard_records.hpp"

namespace caldermoss::imports::source_guard {

using file_access::SourceDirectory;
using file_access::private_records::DirectoryIdentity;
using source_fs::SourceFault;

// Reads the current boot identifier, its failures already mapped to faults. Empty means the
// running kernel's; tests pass their own to play an earlier or later boot.
using BootReader = std::function<std::expected<std::string, SourceFault>()>;
std::expected<std::string, SourceFault> current_boot(const BootReader& reader);

// Whether an entry exists (a link as the link), looked at in the data folder this process holds
// where the path lies in it: a folder put at the path since is not this copy's. A failing look is
// not taken as absence.
std::expected<bool, SourceFault> entry_exists(const std::filesystem::path& p);

struct GuardCreateFailure;

// The durable steps of creating a guard, in order; a progress callback hears each once done.
enum class CreateStep {
  directory_made,
  intent_written,
  payload_made,
  payload_owner_written,
  boot_stamped
};
using CreateProgress = std::function<void(CreateStep)>;

// How long settling a guard as stopped waits, unless told otherwise, for what the guarded program
// left to end.
inline constexpr std::chrono::nanoseconds kGroupEndGrace = std::chrono::seconds(10);

class GuardDirectory {
 public:
  GuardDirectory(GuardDirectory&&) noexcept = default;
  GuardDirectory& operator=(GuardDirectory&&) noexcept = default;
  GuardDirectory(const GuardDirectory&) = delete;
  GuardDirectory& operator=(const GuardDirectory&) = delete;

  static std::expected<GuardDirectory, GuardCreateFailure> create(
      const std::filesystem::path& root, GuardBinding binding, NativeImportRuntime runtime,
      BootReader boot = {}, const CreateProgress& progress = {});
  static std::expected<GuardDirectory, SourceFault> load(const std::filesystem::path& path,
                                                         const GuardBinding& expected,
                                                         BootReader boot = {});

  const std::filesystem::path& path() const { return path_; }
  const GuardIntent& intent() const { return intent_; }
  const GuardBinding& binding() const { return intent_.binding; }
  const DirectoryIdentity& identity() const { return identity_; }
  const BootReader& boot_reader() const { return boot_; }

  std::expected<void, SourceFault> revalidate() const;
  std::expected<std::filesystem::path, SourceFault> payload() const;
  std::expected<SourceDirectory, SourceFault> held_payload() const;
  std::expected<DirectoryPair, SourceFault> payload_identity() const;
  std::expected<void, SourceFault> cleanup_payload() const;
  std::expected<void, SourceFault> validate_settlement(const GuardSettlement& settlement,
                                                       std::uint64_t marker_device,
                                                       std::uint64_t marker_inode) const;
  std::expected<std::optional<GuardSettlement>, SourceFault> read_settlement(
      bool maintenance) const;
  // Both end what the guard's records name first, waiting at most `grace` for it.
  std::expected<GuardSettlement, SourceFault> confirm_settlement(
      bool cleanup_confirmed, std::chrono::nanoseconds grace = kGroupEndGrace) const;
  std::expected<GuardSettlement, SourceFault> finish_stopped(
      std::chrono::nanoseconds grace = kGroupEndGrace) const;
  // Records that the guard child was seen to end (killed, crashed or by itself) without settling
  // the guard, so that a later run of the application in the same boot knows to settle it as
  // stopped: no guard child is left to do so. Recording it again changes nothing.
  std::expected<void, SourceFault> record_stopped_child() const;
  std::expected<bool, SourceFault> stopped_child_recorded() const;
  std::expected<GuardSettlement, SourceFault> retry_cleanup() const;
  std::expected<bool, SourceFault> completed_for_maintenance() const;
  // Finishes a creation that stopped before "payload-owner.json": makes "payload" when it is
  // missing and records it. Only for guards of an earlier boot, whose creator is gone.
  std::expected<void, SourceFault> complete_payload_owner() const;

 private:
  GuardDirectory(std::filesystem::path path, GuardIntent intent, DirectoryIdentity identity,
                 BootReader boot)
      : path_(std::move(path)),
        intent_(std::move(intent)),
        identity_(identity),
        home_{identity.device, identity.inode},
        boot_(std::move(boot)) {}

  void take_home();
  std::expected<DirectoryPair, SourceFault> payload_here() const;
  std::expected<DirectoryPair, SourceFault> checked_payload() const;
  std::expected<void, SourceFault> remove_payload(std::optional<DirectoryPair> expected) const;

  std::filesystem::path path_;
  GuardIntent intent_;
  DirectoryIdentity identity_;
  // The guard directory as its records name it. Another pair than `identity_` means the folder
  // was copied, restored or mounted again since they were written: the records are then read as
  // of this folder, and "payload" as it was found at load stands for the one they name.
  DirectoryPair home_;
  bool moved_ = false;
  std::optional<DirectoryPair> payload_at_load_;
  BootReader boot_;
};

struct GuardCreateFailure {
  SourceFault fault;
  // Present once the guard directory was made and identified, so the caller can remove it.
  std::optional<GuardDirectory> directory;
  // A directory was made at the guard path but the private-directory check refused it.
  bool unverified = false;
};

// Boot stamps.
std::expected<void, SourceFault> stamp(const GuardDirectory& guard);
std::expected<void, SourceFault> stamp_for_boot(const GuardDirectory& guard,
                                                const std::string& boot_id);
std::expected<bool, SourceFault> previous_boot(const GuardDirectory& guard);
std::expected<void, SourceFault> require_current_boot(const GuardDirectory& guard);

// Launch claims under "<root>/claims/<jobRef>".
namespace claims {
std::expected<void, SourceFault> prepare(const std::filesystem::path& root,
                                         const std::string& job_ref,
                                         const std::string& native_generation);
std::expected<void, SourceFault> reservation(const std::filesystem::path& claim_directory,
                                             const std::string& job_ref,
                                             const std::string& native_generation);
std::expected<std::filesystem::path, SourceFault> path(const std::filesystem::path& root,
                                                       const GuardBinding& binding);
std::expected<void, SourceFault> seal_launch(const std::filesystem::path& root,
                                             const GuardBinding& binding);
// The settlement reference of a never-launched decision, or absent when the claim was sealed as
// launched (the guard directory then settles the job).
std::expected<std::optional<std::string>, SourceFault> never_launched(
    const std::filesystem::path& root, const GuardBinding& binding);
// Removes the claim of `job_ref` when another run of the application reserved it (its native
// generation is not `current`) and no process of that run can still hold it: nothing was
// decided, the command never launched, or its guard is missing or completely settled. True when
// it was removed, so this run can reserve the job anew. A claim of this run, or one whose guard
// may still be running, is left alone.
std::expected<bool, SourceFault> release_stale(const std::filesystem::path& root,
                                               const std::string& job_ref,
                                               const std::string& current, BootReader boot = {});
}  // namespace claims

// Recovery.
std::expected<void, SourceFault> recover(const GuardDirectory& guard,
                                         const std::string& current_boot_id);
std::expected<bool, SourceFault> recover_current(const GuardDirectory& guard);
std::expected<void, SourceFault> sweep(const std::filesystem::path& root, BootReader boot = {});
std::expected<bool, SourceFault> maintenance_settled(const std::filesystem::path& root,
                                                     BootReader boot = {});

}  // namespace caldermoss::imports::source_guard
