#include "previews/docker/recovery/docker_recovery.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "file_access/directory.hpp"
#include "file_access/identity.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "file_access/private_records.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "previews/docker/platform/docker_platform.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "previews/workspace_cleanup/workspace_cleanup.hpp"
#include "result/try.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"
#include "text/text.hpp"

namespace caldermoss::previews::docker_recovery {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace registry = docker_registry;
using docker_contract::DockerGrant;
using docker_ownership::DockerOwner;
using file_access::FileIdentity;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::InspectionLimits;
using source_git_process::GitProcess;
using Kind = SourceFault::Kind;

namespace {

constexpr auto kCleanupDeadline = std::chrono::seconds(60);
constexpr auto kCleanupStopGrace = std::chrono::seconds(10);
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
// Far more than a job directory's own records and the homes of its recoveries.
constexpr std::uint64_t kMaxJobEntries = 4096;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The stored grant, checked; a job without one has none to give.
std::expected<DockerGrant, SourceFault> valid_grant(const fs::path& job) {
  CALDERMOSS_TRY(grant, registry::read_scope(job));
  if (!grant)
    return fault(Kind::AccessDenied);
  CALDERMOSS_CHECK(grant->validate());
  return std::move(*grant);
}

std::expected<void, SourceFault> wait_until_stopped(GitProcess& slot) {
  for (;;) {
    CALDERMOSS_TRY(stopped, slot.observe_stop());
    if (stopped)
      return {};
    std::this_thread::sleep_for(kSettlePoll);
  }
}

// Its own cancel flag: a cancelled application still gets its job cleaned up, within the minute.
std::expected<InspectionControl, SourceFault> cleanup_control() {
  return InspectionControl::create(
      std::stop_token{}, InspectionLimits::with_times(kCleanupDeadline, kCleanupStopGrace));
}

// Removes the cleanup homes of the job: the one named, or with an empty name every one. Only the
// holder of the owner lock calls it, once no command of a recovery runs in them.
std::expected<void, SourceFault> remove_homes(const fs::path& job, const std::string& only) {
  CALDERMOSS_TRY(control, cleanup_control());
  CALDERMOSS_TRY(directory, SourceDirectory::open_place(job));
  CALDERMOSS_TRY(names, directory.names(kMaxJobEntries, control));
  for (const auto& name : names) {
    if (only.empty() ? !name.starts_with(kCleanupHomePrefix) : name != only)
      continue;
    CALDERMOSS_TRY(examined, directory.metadata(name));
    if (!examined || !examined->is_directory())
      continue;
    CALDERMOSS_CHECK(file_access::owned_directory::remove_tree(directory, name, control));
  }
  return {};
}

// Removes what the ownership record names, under a budget of its own: a cancelled application
// still gets its job cleaned up, within the minute.
std::expected<void, SourceFault> clean_up(const fs::path& job, std::string_view project_id) {
  CALDERMOSS_TRY(grant, valid_grant(job));
  CALDERMOSS_TRY(owner,
                 private_records::read_record<DockerOwner>(job, docker_ownership::kOwnerRecord));
  auto digest = docker_types::configuration_digest(grant.configuration);
  if (!digest)
    return fault(Kind::EvidenceIncomplete);
  const std::string name = job.filename().string();
  if (grant.projectId != project_id || grant.jobRef != name ||
      owner.owner != docker_contract::owner_id(grant.jobRef) ||
      owner.configuration_digest != *digest) {
    return fault(Kind::EvidenceIncomplete);
  }

  // The client may have been updated in place since the job ran: its identity is taken anew,
  // while the daemon still has to be the recorded one.
  auto executable = file_access::canonicalize(owner.executable);
  if (!executable)
    return fault(Kind::DependencyUnavailable);
  CALDERMOSS_TRY(identity, FileIdentity::at(*executable));
  const docker_platform::DockerDaemon daemon{*executable, identity, owner.host, owner.daemon_id};

  CALDERMOSS_TRY(reference, source_fault::new_ref());
  const std::string home_name = std::string(kCleanupHomePrefix) + reference;
  CALDERMOSS_CHECK(private_records::create_directory(job / home_name));
  // Cleared while a command may still run in the home, which then stays.
  bool idle = true;
  auto cleaned = [&]() -> std::expected<void, SourceFault> {
    CALDERMOSS_TRY(home, SourceDirectory::open_place(job / home_name));
    CALDERMOSS_TRY(cli, docker_platform::DockerCli::capture(home, daemon));
    CALDERMOSS_TRY(control, cleanup_control());
    GitProcess slot(started_groups::recorder(job / started_groups::kDirectory));
    idle = false;
    auto result = owner.cleanup(job, cli, slot, control);
    CALDERMOSS_CHECK(wait_until_stopped(slot));
    // Whatever the cleanup's own commands left goes too, and with it the job's last records.
    CALDERMOSS_CHECK(started_groups::end_all(job / started_groups::kDirectory, kCleanupStopGrace));
    idle = true;
    return result;
  }();
  // Housekeeping only: a home that cannot go now goes with the next recovery of the job.
  if (idle)
    (void)remove_homes(job, home_name);
  return cleaned;
}

std::expected<DockerEvent, SourceFault> recovery_result(const fs::path& job, bool cancelled) {
  DockerEvent::Finished finished;
  finished.cleanupConfirmed = true;
  finished.trackedUnchanged = false;
  finished.result = cancelled ? "stopped" : "failed";
  if (!cancelled) {
    CALDERMOSS_TRY(prelaunch, registry::prelaunch_failed(job));
    finished.reason =
        prelaunch ? std::string(registry::kDockerUnavailable) : std::string("runtime_failed");
  }
  CALDERMOSS_TRY_ASSIGN(finished.receiptRef, source_fault::new_ref());
  DockerEvent event{std::move(finished)};
  CALDERMOSS_CHECK(private_records::write_record_new(job, registry::kRecoveryResultFile, event));
  return event;
}

}  // namespace

std::expected<DockerEvent, SourceFault> recover(const fs::path& job, std::string_view project_id) {
  CALDERMOSS_TRY(request, registry::read_request(job));
  const std::string name = job.filename().string();
  if (request.projectId != project_id || !text::is_valid_utf8(name) || name != request.jobRef)
    return fault(Kind::EvidenceIncomplete);

  auto was_cancelled = docker_ownership::record_exists(job, registry::kCancelledFile);
  if (!was_cancelled)
    return fault(Kind::AccessDenied);
  // From here on the job counts as cancelled, whatever happens next.
  CALDERMOSS_CHECK(registry::cancel(job));
  // While the owner child lives it holds the lock, and this fails.
  CALDERMOSS_TRY(lock, docker_ownership::lock(job));
  // A killed owner (or an earlier recovery) leaves its commands running: a `compose up` would
  // bring back what the cleanup removes, and a pull or build would run on after the job is
  // settled. They are ended first, whatever the job's saved state says.
  CALDERMOSS_CHECK(started_groups::end_all(job / started_groups::kDirectory, kCleanupStopGrace));
  // Homes an earlier recovery left when it was stopped mid-way; with the lock held here, that
  // recovery is over. Housekeeping only, like the removal of each recovery's own home.
  (void)remove_homes(job, "");

  CALDERMOSS_TRY(saved, registry::result(job));
  if (saved && saved->finished() != nullptr && saved->finished()->cleanupConfirmed) {
    CALDERMOSS_TRY(settled, docker_ownership::settled(job));
    if (settled) {
      CALDERMOSS_CHECK(lock.release());
      return std::move(*saved);
    }
  }

  // An ownership record that cannot be looked for may stand for running containers: that is a
  // fault, never a job that owned nothing.
  auto owned = docker_ownership::record_exists(job, docker_ownership::kOwnerRecord);
  if (!owned)
    return fault(Kind::EvidenceIncomplete);
  if (*owned) {
    CALDERMOSS_CHECK(clean_up(job, project_id));
  }

  CALDERMOSS_TRY(event, recovery_result(job, *was_cancelled));
  CALDERMOSS_CHECK(lock.release());
  return event;
}

std::expected<DockerEvent, SourceFault> recover_and_retire(const fs::path& job,
                                                           std::string_view project_id) {
  CALDERMOSS_TRY(event, recover(job, project_id));
  // Without a grant there was never a checkout to retire.
  auto has_scope = docker_ownership::record_exists(job, registry::kScopeFile);
  if (!has_scope || !*has_scope)
    return event;
  CALDERMOSS_TRY(grant, valid_grant(job));
  const fs::path root = job.parent_path().parent_path();
  if (job.parent_path().empty() || root.empty() || job.parent_path() == job.root_path())
    return fault(Kind::UnsafePath);
  CALDERMOSS_CHECK(workspace_cleanup::retire(grant.workspace.path,
                                             grant.workspace.identity.deviceId,
                                             grant.workspace.identity.fileId, root));
  return event;
}

std::expected<bool, SourceFault> maintenance_settled(const fs::path& root) {
  CALDERMOSS_TRY(jobs, registry::pending(root, docker_ownership::settled));
  for (const auto& request : jobs) {
    const fs::path job = root / request.jobRef;
    CALDERMOSS_TRY(saved, registry::result(job));
    if (!saved || saved->finished() == nullptr || !saved->finished()->cleanupConfirmed)
      return false;
    CALDERMOSS_TRY(settled, docker_ownership::settled(job));
    if (!settled)
      return false;
    CALDERMOSS_TRY(grant, valid_grant(job));
    if (grant.jobRef != request.jobRef || grant.projectId != request.projectId ||
        grant.previewId != request.previewId) {
      return fault(Kind::EvidenceIncomplete);
    }
    const fs::path data_root = root.parent_path();
    if (data_root.empty() || root == root.root_path())
      return fault(Kind::UnsafePath);
    auto canonical = file_access::canonicalize(data_root);
    if (!canonical)
      return fault(Kind::AccessDenied);
    CALDERMOSS_CHECK(workspace_cleanup::verified_checkout(
        grant.workspace.path, grant.workspace.identity.deviceId, grant.workspace.identity.fileId,
        *canonical));
  }
  return true;
}

}  // namespace caldermoss::previews::docker_recovery
