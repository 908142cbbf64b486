/*
 * Links restarts and hand-offs to the services that own running work. It looks each service up in
 * the application, collects the gates through which new work enters, asks in a fixed order whether
 * anything still runs, and at the end shuts the services down. It keeps no state of its own, so an
 * answer depends on which services are registered at the time of the call. A plain restart is
 * settled only when nothing blocks the exit, while a hand-off skips that question and cancels
 * running work instead.
 */
#include "updates/native_owners/native_owners.hpp"

#include <functional>
#include <type_traits>

#include "async_runtime/runtime.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "imports/process/jobs/shutdown/process_shutdown.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "media/analysis/service/service.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "media/images/coordinator/coordinator.hpp"
#include "media/playback/grants/grants.hpp"
#include "result/try.hpp"
#include "runtime/manager/manager.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "updates/manager/update_manager.hpp"
#include "vault/handle/handle.hpp"
// Docker preview jobs.
#include "previews/docker/worker/docker_worker.hpp"
// Preview starts in flight.
#include "previews/start_ownership/start_ownership.hpp"

namespace caldermoss::updates::native_owners {

namespace {

using admission::GateOwner;
using analysis_service = artifact_analysis::service::ArtifactAnalysisCoordinator;
using images_service = image_generation::coordinator::ImageGenerationCoordinator;
using media_service = media_generation::coordinator::MediaGenerationCoordinator;
using copies_service = imports::source_copy_manager::NativeCopyImports;
using process_jobs_service = imports::process_jobs::NativeImportProcessJobs;
using selections_service = imports::source_registry::SourceSelections;
using runtime_service = runtime::manager::RuntimeSetupManager;
using vault_service = secret_vault_handle::SecretVault;
using environment_service = imports::environment_native::NativeImportEnvironment;
using update_service = update_manager::AppUpdateManager;
using docker_service = previews::docker_worker::NativeDockerJobs;
using preview_starts_service = previews::start_ownership::PreviewStartOwnership;

std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(kOwnerUnavailableText));
}

// Gives null for a service that is not registered, which callers must test. The shared pointer
// keeps the service alive for as long as the caller holds it.
template <class T>
std::shared_ptr<T> find(const platform::App& app) {
  auto found = app.state<T>();
  return found ? *found : nullptr;
}

// The gate of one owner, or why it cannot be had.
std::expected<GateHandle, std::string> gate_of(const platform::App& app, GateOwner owner) {
  // A missing service and a service without a gate are refused with the same text, so a caller
  // never receives a null gate through this helper.
  const auto have = [](const auto& service, auto take) -> std::expected<GateHandle, std::string> {
    if (!service)
      return unavailable();
    GateHandle gate = take(*service);
    if (!gate)
      return unavailable();
    return gate;
  };
  // Takes a pointer to a member, so one lookup serves the three owners that may have no service
  // yet. If StandInGates itself is not registered, the answer is still unavailable.
  const auto stand_in = [&](GateHandle StandInGates::*member) {
    return have(find<StandInGates>(app), [member](const StandInGates& s) { return s.*member; });
  };
  switch (owner) {
    case GateOwner::SourceSelections:
      return have(find<selections_service>(app), [](auto& s) { return s.admission(); });
    case GateOwner::AppUpdateManager:
      return have(find<update_service>(app), [](auto& s) { return s.admission(); });
    case GateOwner::NativeCopyImports:
      return have(find<copies_service>(app), [](auto& s) { return s.admission(); });
    case GateOwner::NativeImportProcessJobs:
      return have(find<process_jobs_service>(app), [](auto& s) { return s.jobs().admission(); });
    case GateOwner::PreviewStartOwnership:
      // Preview starts enter the registry's own gate once set-up has made it.
      if (auto starts = find<preview_starts_service>(app))
        return starts->admission();
      return stand_in(&StandInGates::preview_starts);
    case GateOwner::NativeDockerJobs:
      // Docker preview jobs: the worker's own gate once set-up has made it.
      if (auto docker = find<docker_service>(app))
        return docker->admission();
      return stand_in(&StandInGates::docker_jobs);
    case GateOwner::ArtifactAnalysisCoordinator:
      return have(find<analysis_service>(app), [](auto& s) { return s.gate(); });
    case GateOwner::ImageGenerationCoordinator:
      return have(find<images_service>(app), [](auto& s) { return s.gate(); });
    case GateOwner::MediaGenerationCoordinator:
      return have(find<media_service>(app), [](auto& s) { return s.gate(); });
    case GateOwner::PlaybackGrants:
      return have(find<media_playback::PlaybackGrants>(app), [](auto& s) { return s.admission(); });
    // Set-up and repair belong to one service but have separate gates, so each is listed as an
    // owner of its own.
    case GateOwner::RuntimeSetupGate:
      return have(find<runtime_service>(app), [](auto& s) { return s.setup_gate(); });
    case GateOwner::RuntimeRepairGate:
      return have(find<runtime_service>(app), [](auto& s) { return s.repair_gate(); });
    case GateOwner::NativeImportEnvironment:
      // Environment imports: every environment command enters the service's own gate.
      if (auto environment = find<environment_service>(app))
        return environment->admission();
      return stand_in(&StandInGates::import_environment);
    case GateOwner::SecretVault:
      return have(find<vault_service>(app), [](auto& s) { return s.native_admission(); });
    case GateOwner::NativeImportEnvironmentVaultUpdate: {
      // Environment imports update the vault through its jobs: their gate is the vault's job
      // gate, and without a vault there is no environment information to trust.
      auto vault = find<vault_service>(app);
      // Stricter than the plain vault case above: the vault must also report itself available, and
      // the refusal has its own text.
      if (!vault || !vault->available())
        return std::unexpected(std::string(kEnvironmentUnconfirmedText));
      return vault->job_admission();
    }
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return unavailable();
}

// Keeps the order of the owners but drops their names.
std::vector<GateHandle> handles(const std::vector<admission::OwnerGate>& owners) {
  std::vector<GateHandle> out;
  out.reserve(owners.size());
  for (const auto& owner : owners)
    out.push_back(owner.gate);
  return out;
}

// Busy, idle or unusable, as a probe tells it.
enum class Probe { idle, busy, unusable };

// An error is not taken for idle: a service that cannot tell whether it is busy blocks the exit
// just as a busy one does.
Probe probed(const std::expected<bool, std::string>& idle) {
  if (!idle)
    return Probe::unusable;
  return *idle ? Probe::idle : Probe::busy;
}

// The counts matter only while the vault is available and its worker runs; otherwise zero jobs
// would look like idle. After that, a single job or operation is enough for busy.
Probe vault_probe(const vault_service& vault) {
  if (!vault.available() || !vault.worker_running())
    return Probe::unusable;
  return vault.active_jobs() > 0 || vault.active_operations() > 0 ? Probe::busy : Probe::idle;
}

}  // namespace

// `lenient` only selects the mode handed to owner_gates; the lookup of each gate is the same
// either way.
std::expected<std::vector<GateHandle>, std::string> gates(const platform::App& app, bool lenient) {
  auto owners = admission::owner_gates(
      [&](GateOwner owner) { return gate_of(app, owner); },
      lenient ? admission::OwnerMode::tolerant : admission::OwnerMode::strict);
  if (!owners)
    return std::unexpected(std::move(owners.error()));
  return handles(*owners);
}

// All or nothing: the first owner without a gate ends the call, and the gates gathered so far are
// dropped. The particular reason from gate_of is replaced by the general text. There is no lenient
// form of this list.
std::expected<std::vector<GateHandle>, std::string> origin_gates(const platform::App& app) {
  constexpr GateOwner kOrigins[] = {
      GateOwner::AppUpdateManager,      GateOwner::SourceSelections,
      GateOwner::PreviewStartOwnership, GateOwner::NativeImportEnvironment,
      GateOwner::RuntimeSetupGate,      GateOwner::SecretVault};
  std::vector<GateHandle> out;
  for (const GateOwner owner : kOrigins) {
    auto gate = gate_of(app, owner);
    if (!gate)
      return unavailable();
    out.push_back(std::move(*gate));
  }
  return out;
}

// Empty means that every step was idle. Otherwise the first step that is not idle decides and
// later ones are not asked, so the order of the table chooses what is reported: with selections
// and the vault both busy, the answer is the blocker for "import_running".
std::optional<Blocker> exit_blocker(const platform::App& app) {
  struct Step {
    std::string_view busy_code;
    std::function<Probe()> probe;
  };
  // A missing owner reads as unusable.
  const auto with = [&app]<class T>(std::type_identity<T>, auto check) {
    // The lookup happens when the probe runs, not when the table is built. The probe holds `app`
    // by reference, so it must not outlive this call.
    return [&app, check]() -> Probe {
      auto service = find<T>(app);
      return service ? check(*service) : Probe::unusable;
    };
  };
  // Several owners share a code, because the code names the kind of work and not the service. An
  // owner that must exist goes through `with`; one that may be absent has a lambda of its own that
  // reads absence as idle.
  const Step steps[] = {
      {"update_running",
       with(std::type_identity<update_service>{},
            [](update_service& s) { return s.update_idle() ? Probe::idle : Probe::busy; })},
      {"import_running", with(std::type_identity<selections_service>{},
                              [](selections_service& s) { return probed(s.update_idle()); })},
      {"connection_running",
       with(std::type_identity<vault_service>{}, [](vault_service& s) { return vault_probe(s); })},
      {"import_running", with(std::type_identity<copies_service>{},
                              [](copies_service& s) {
                                return probed(imports::source_copy_lifecycle::update_idle(s));
                              })},
      // Environment imports, when the application has them: a command that began, or vault work
      // it queued.
      {"import_running",
       [&app]() -> Probe {
         auto environment = find<environment_service>(app);
         if (!environment)
           return Probe::idle;
         // Imports queue work in the vault, so the vault is judged first, and its busy or unusable
         // result stands for this step too. Only with an idle vault do the commands in flight
         // decide.
         const Probe vault = vault_probe(environment->vault());
         if (vault != Probe::idle)
           return vault;
         return environment->in_flight() > 0 ? Probe::busy : Probe::idle;
       }},
      {"import_running", with(std::type_identity<process_jobs_service>{},
                              [](process_jobs_service& s) { return probed(s.update_idle()); })},
      // Docker preview jobs, once set-up has made the worker: a job that runs, or a saved one
      // still to recover.
      {"preview_running",
       [&app]() -> Probe {
         auto docker = find<docker_service>(app);
         // No worker means idle, but a worker whose answer is an error is unusable.
         return docker ? probed(docker->update_idle()) : Probe::idle;
       }},
      // Preview starts still on their way to the agent service.
      {"preview_running",
       with(std::type_identity<preview_starts_service>{},
            [](preview_starts_service& s) { return s.is_idle() ? Probe::idle : Probe::busy; })},
      {"artifact_analysis", with(std::type_identity<analysis_service>{},
                                 [](analysis_service& s) { return probed(s.update_idle()); })},
      {"generation_running", with(std::type_identity<images_service>{},
                                  [](images_service& s) { return probed(s.update_idle()); })},
      {"generation_running", with(std::type_identity<media_service>{},
                                  [](media_service& s) { return probed(s.update_idle()); })},
      {"runtime_not_ready",
       with(std::type_identity<runtime_service>{},
            [](runtime_service& s) { return s.update_idle() ? Probe::idle : Probe::busy; })},
  };
  for (const auto& step : steps) {
    switch (step.probe()) {
      case Probe::idle:
        // Continues the loop over the steps, not the switch.
        continue;
      case Probe::busy:
        return restart_preparation::blocker(step.busy_code);
      case Probe::unusable:
        // The step's code moves to the second field, so the kind of work stays visible: without an
        // update manager the result is "owner_unavailable" with "update_running".
        return Blocker{"owner_unavailable", std::string(step.busy_code)};
    }
  }
  return std::nullopt;
}

void resume_deferred_repair(const platform::App& app) {
  // The exchange reads and clears the mark in one step, so of two callers only one goes on to
  // begin the deferred repair. The set-up service is tested first, since the mark lives in it.
  auto setup = find<runtime_service>(app);
  if (!setup || !setup->repair_deferred().exchange(false))
    return;
  if (auto supervisor = find<sidecar::SidecarSupervisor>(app))
    supervisor->begin_runtime_repair();
}

// Succeeds only when everything it stops has confirmed its end. It first refuses what cannot be
// settled, then closes grants and commands, stops copies, Docker jobs and the agent service side
// by side, waits for imported commands, and revokes the import environments last. Most failures
// are only noted, so that the remaining steps still run; the two calls on the process jobs can
// return early with their own error.
std::expected<void, std::string> settle(const platform::App& app,
                                        const sidecar::RestartTicket& ticket,
                                        std::stop_token stop) {
  const bool handoff = ticket.handoff_mode();
  // Only a plain restart demands that nothing runs. A hand-off may arrive with work under way,
  // which is cancelled below.
  if (!handoff && exit_blocker(app))
    return unavailable();
  auto copies = find<copies_service>(app);
  auto supervisor = find<sidecar::SidecarSupervisor>(app);
  auto runtime = find<async_runtime::Runtime>(app);
  auto vault = find<vault_service>(app);
  // These four are required, and they are tested before anything is stopped, so a refusal here
  // leaves the services as they were. The other services are optional and are skipped when absent.
  if (!copies || !supervisor || !runtime || !vault)
    return unavailable();
  auto jobs = find<process_jobs_service>(app);
  if (auto grants = find<media_playback::PlaybackGrants>(app))
    grants->revoke_all();
  // A restart takes no new imported command from here on.
  if (!handoff && jobs)
    CALDERMOSS_CHECK(jobs->begin_shutdown());
  // For a restart, exit_blocker has already found these services idle. Here they are only told to
  // cancel; this block does not wait for them.
  if (handoff) {
    if (auto analysis = find<analysis_service>(app))
      analysis->cancel_all();
    if (auto images = find<images_service>(app))
      images->cancel_all();
    if (auto media = find<media_service>(app))
      media->cancel_all();
    // Set-up is asked to cancel only while its snapshot says that it can.
    if (auto setup = find<runtime_service>(app); setup && setup->snapshot().can_cancel)
      setup->request_cancel();
  }

  // The copies stop while the agent service shuts down; both are waited for.
  auto copies_settled =
      runtime->spawn([copies] { return imports::source_copy_lifecycle::shutdown(*copies); });
  // Docker preview jobs stop meanwhile too. What they left is recovered unless a hand-off waits:
  // then only the running ones are stopped.
  std::optional<async_runtime::JoinHandle<bool>> docker_settled;
  if (auto docker = find<docker_service>(app)) {
    // Depends on whether the ticket carries a hand-off, not on handoff_mode(), which picks the
    // branches elsewhere in this function.
    const bool active_only = ticket.handoff.has_value();
    // The captured shared pointer keeps the worker alive until the task ends. Both branches reduce
    // their result to one bool for the join below.
    docker_settled = runtime->spawn([docker, active_only] {
      return active_only ? docker->shutdown_active() : docker->shutdown().has_value();
    });
  }
  // Runs between the spawns and the joins, so the shutdowns overlap instead of adding up. Its
  // result is not judged until the end, because returning here would leave the tasks above without
  // a join.
  auto agent_service = supervisor->shutdown_for_update(ticket, stop);
  auto copies_joined = copies_settled.join();
  bool docker_ok = true;
  // Without a worker there was no task, and `docker_ok` keeps its initial true. With one, both the
  // join and the shutdown it ran must have succeeded.
  if (docker_settled) {
    auto docker_joined = docker_settled->join();
    docker_ok = docker_joined && *docker_joined;
  }
  const bool copies_ok = copies_joined && *copies_joined && docker_ok;
  // Imported commands: every job released and every run ended and delivered.
  bool processes_ok = true;
  if (jobs) {
    // An error returns from here at once with its own text, before any environment is revoked. A
    // plain false is kept for the final test.
    CALDERMOSS_TRY(ended, imports::process_shutdown::shutdown(*jobs));
    processes_ok = ended;
  }

  bool environments_revoked = true;
  // A hand-off without an available vault skips the revocation, and the flag stays true, so this
  // alone does not fail it. A restart always enters, whatever state the vault is in.
  if (!handoff || vault->available()) {
    // Both branches below share this deadline, read on the supervisor's clock, and the caller's
    // stop token.
    const auto deadline = async_runtime::Deadline::at(*supervisor->config().clock, ticket.deadline);
    // Environment imports close for good before their staged values are revoked.
    if (auto environment = find<environment_service>(app)) {
      // Exactly one of the two revocations runs: through the environment service when it is
      // registered, otherwise directly on the vault.
      environments_revoked = environment->revoke_all(deadline, stop).has_value();
    } else {
      auto revoked = vault->revoke_import_environments_for_shutdown().wait(deadline, stop);
      environments_revoked = revoked.has_value();
    }
  }
  // One failed part is enough for the refusal, and the text does not say which part it was.
  if (copies_ok && processes_ok && environments_revoked && agent_service)
    return {};
  return std::unexpected(std::string(kRestartNotConfirmedText));
}

}  // namespace caldermoss::updates::native_owners
