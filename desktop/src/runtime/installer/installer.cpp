/*
 * Brings the required runtime into a started state and returns what is needed to launch it.
 * `install_or_reuse` fills in default services, builds one `Run` that the steps share, and picks a
 * route: repair, a candidate offered by the update transaction, the version already in the store,
 * or a fresh installation. Installing means choosing inputs, staging them under the store lock and
 * activating the staged copy. Every successful route passes through `accepted`, which records the
 * activation before the result is handed back. Calls to the update transaction are wrapped in
 * `busy_window`, since another process may hold its store for a moment.
 */
#include "runtime/installer/installer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "result/try.hpp"
#include "runtime/installer/candidates/discard.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "runtime/repair_journal/replacement/replacement.hpp"

namespace caldermoss::runtime::installer {

namespace fs = std::filesystem;
namespace codes = error::codes;
using activation::ActivationReason;
using activation::ActivationResult;
using manager::SetupMode;
using update_runtime::RuntimeCandidate;
using update_runtime::RuntimeCandidateKind;
using update_transaction::UpdateError;
using Duration = async_runtime::Duration;
using TimePoint = async_runtime::TimePoint;

namespace {

// Half an hour for the whole run, counted once from its start and shared by the steps that use
// `Run::deadline`.
constexpr std::chrono::seconds kRunLength{1800};
constexpr std::chrono::seconds kBusyWindow{10};
constexpr std::chrono::seconds kRetainedWindowDeadline{1800};
// At one pause of 100 ms per attempt, 100 attempts span the same 10 seconds as `kBusyWindow`. The
// count also ends the loop if the clock does not advance.
constexpr std::size_t kBusyAttempts = 100;
constexpr Duration kBusyPoll = std::chrono::milliseconds(100);
constexpr std::string_view kEmbeddedManifest = "runtime.manifest.json";

// These two codes mean that someone else is at work and a later attempt may succeed. Any other
// error is final and is returned at once.
bool busy(const RuntimeSetupError& error) {
  return error == codes::update_store_busy || error == codes::install_in_progress;
}

// What the run needs at every step, with the defaults filled in.
struct Run {
  // A reference, so the manager must outlive the run; most other members are the run's own copies.
  manager::RuntimeSetupManager& manager;
  SetupMode mode;
  std::stop_token cancelled;
  InstallerServices services;
  fs::path app_data;
  AppRuntimeRequirement requirement;
  Deadline deadline;

  std::string version() const { return requirement.runtime.version; }
  // Lends the journal as a raw pointer, so the result must not be used after this `Run` is gone.
  activation::ActivationRun activation_run() const {
    return {app_data, cancelled, deadline, services.journal.get()};
  }
  void verifying(double progress) {
    manager.transition(manager::RuntimeSetupStatusKind::verifying, progress, std::nullopt,
                       version());
  }
};

// Where the bytes to install come from.
struct InstallInputs {
  manifest::VerifiedManifest manifest;
  fs::path archive;
  // Marks inputs from the application's own bundle. Together with a fresh installation it lets
  // staging skip verification, and it is also passed on to activation.
  bool embedded = false;
};

// Decides three things: which source is tried first, whether an embedded bundle is trusted, and
// the reason given for the activation.
enum class Installation { fresh, repair };

Result<std::optional<update_transaction::StartupCandidate>> startup_candidate(Run& run) {
  std::optional<update_transaction::StartupCandidate> found;
  CALDERMOSS_CHECK(
      detail::busy_window(run.deadline, run.cancelled, kBusyWindow, [&]() -> Result<void> {
        auto got = run.services.transaction->startup_runtime_candidate(run.app_data,
                                                                       run.requirement, run.mode);
        if (!got) {
          // A damaged update stage means the installed runtime cannot be trusted either, except
          // for a repair, which is there to replace it.
          if (got.error() == UpdateError::stage_invalid && run.mode != SetupMode::repair)
            return std::unexpected(codes::active_integrity_failed);
          return std::unexpected(detail::update_error_code(got.error()));
        }
        // Assigned only on success, so failed attempts leave nothing behind. It may still be empty
        // afterwards, which means that no candidate is offered.
        found = std::move(*got);
        return {};
      }));
  return found;
}

// An empty result means that the update transaction keeps no files for this requirement, and the
// caller may try another source. Files that are kept but fail a check are an error.
Result<std::optional<InstallInputs>> retained_inputs(Run& run) {
  std::optional<update_transaction::RetainedArtifacts> artifacts;
  // Counted from this moment and not from the start of the run, unlike the deadline used by the
  // other steps.
  const Deadline window_deadline = Deadline::after(*run.services.clock, kRetainedWindowDeadline);
  CALDERMOSS_CHECK(
      detail::busy_window(window_deadline, run.cancelled, kBusyWindow, [&]() -> Result<void> {
        auto got = run.services.transaction->retained_runtime_artifacts(
            run.app_data, run.requirement, run.cancelled);
        if (!got)
          return std::unexpected(detail::update_error_code(got.error()));
        artifacts = std::move(*got);
        return {};
      }));
  if (!artifacts)
    return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(run.app_data, ec);
  if (ec)
    return std::unexpected(codes::io_failed);
  // The recorded locations are resolved below the canonical data directory, and the manifest is
  // compared with the requirement before the archive is handed on.
  CALDERMOSS_TRY(manifest_file,
                 integrity::confined_entry(root, artifacts->manifest.generic_string()));
  CALDERMOSS_TRY(archive_file,
                 integrity::confined_entry(root, artifacts->archive.generic_string()));
  CALDERMOSS_TRY(verified,
                 manifest::read_manifest(manifest_file, run.requirement.app_version, true));
  CALDERMOSS_CHECK(candidates::verify_requirement_manifest(run.requirement, verified));
  return InstallInputs{std::move(verified), std::move(archive_file), false};
}

Result<std::optional<InstallInputs>> bundled_inputs(const Run& run, const fs::path& bundle) {
  CALDERMOSS_TRY(inputs, embedded_inputs(run.requirement, bundle));
  if (!inputs)
    return std::nullopt;
  return InstallInputs{std::move(inputs->manifest), std::move(inputs->archive), true};
}

Result<manager::InstalledRuntime> accept(Run& run, const ActivationResult& activated) {
  return accepted(*run.services.transaction, run.app_data, run.requirement, activated,
                  run.cancelled, run.deadline);
}

Result<manager::InstalledRuntime> install(Run& run, const InstallInputs& inputs,
                                          Installation installation) {
  const bool fresh = installation == Installation::fresh;
  {
    // This block is the scope of the store lock. Staging happens inside it, and the lock is given
    // up before activation starts.
    CALDERMOSS_TRY(store, candidates::checked_store(run.app_data));
    CALDERMOSS_TRY(lock,
                   store.wait_for_lock(run.cancelled, run.deadline.when(), run.deadline.clock()));
    const std::uint64_t required = candidates::staging_bytes_needed(inputs.manifest.manifest);
    CALDERMOSS_TRY(available, run.services.free_space(store.root()));
    // Reported before staging compares them, so a refusal shows the figures it was made on.
    run.manager.update_disk(required, available, run.version());
    // Read only to show which version is active while the new one is extracted. Having none is
    // fine, but a failure to read it ends the installation.
    CALDERMOSS_TRY(active, store.read_active(*run.services.journal));
    std::optional<std::string> active_version;
    if (active)
      active_version = active->bundle_version();
    run.manager.transition(manager::RuntimeSetupStatusKind::extracting, 0.05,
                           std::move(active_version), run.version());
    // Trust needs both conditions. A repair from the bundle is verified in full, and so is a fresh
    // installation from files retained by an update.
    const candidates::StageOptions options{run.cancelled, run.deadline, fresh && inputs.embedded};
    CALDERMOSS_TRY(staged,
                   candidates::stage_verified_with_progress(
                       store, run.requirement, inputs.manifest, inputs.archive, options,
                       extract_required(run.manager, run.requirement), run.services.free_space));
    (void)staged;
    run.verifying(0.9);
  }
  run.verifying(0.9);
  // Built anew because the staged result ended with the block above; it has the same four values
  // that staging returned.
  const RuntimeCandidate candidate{1, RuntimeCandidateKind::staged, run.requirement.version_key(),
                                   run.requirement};
  CALDERMOSS_TRY(activated, activation::activate_for_startup(
                                run.activation_run(), run.requirement, candidate,
                                fresh ? ActivationReason::startup : ActivationReason::repair,
                                inputs.embedded));
  return accept(run, activated);
}

// A fresh installation prefers the files retained by an update and then the bundle, while a repair
// starts with the bundle. Only an empty result moves on to the next source; an error from one
// source ends the attempt. The resource directory must be known in either case.
Result<manager::InstalledRuntime> from_embedded(Run& run, const InstallerPaths& paths,
                                                Installation installation) {
  CALDERMOSS_TRY(bundle, embedded_runtime_root(paths));
  std::optional<InstallInputs> inputs;
  if (installation == Installation::fresh) {
    CALDERMOSS_TRY_ASSIGN(inputs, retained_inputs(run));
    if (!inputs)
      CALDERMOSS_TRY_ASSIGN(inputs, bundled_inputs(run, bundle));
  } else {
    CALDERMOSS_TRY_ASSIGN(inputs, bundled_inputs(run, bundle));
    if (!inputs)
      CALDERMOSS_TRY_ASSIGN(inputs, retained_inputs(run));
    if (!inputs)
      CALDERMOSS_TRY_ASSIGN(inputs, bundled_inputs(run, bundle));
  }
  if (!inputs)
    return std::unexpected(codes::required_runtime_unavailable);
  return install(run, *inputs, installation);
}

// First tries to make do with what is installed, and stages a new copy only when nothing there can
// be reused.
Result<manager::InstalledRuntime> repair(Run& run, const InstallerPaths& paths) {
  run.verifying(0.0);
  CALDERMOSS_TRY(reused,
                 activation::reuse_installed_for_repair(run.activation_run(), run.requirement,
                                                        manifest::read_verified_manifest_file));
  if (reused)
    return accept(run, *reused);
  return from_embedded(run, paths, Installation::repair);
}

Result<manager::InstalledRuntime> activate(Run& run, const InstallerPaths& paths,
                                           const RuntimeCandidate& candidate,
                                           ActivationReason reason) {
  run.verifying(0.0);
  auto activated = activation::activate_for_startup(run.activation_run(), run.requirement,
                                                    candidate, reason, false);
  // Only a candidate that is not available leads to a fresh installation. Other failures go back
  // to the caller, so a damaged runtime is reported and not silently replaced.
  if (!activated && activated.error() == codes::candidate_unavailable)
    return from_embedded(run, paths, Installation::fresh);
  if (!activated)
    return std::unexpected(activated.error());
  return accept(run, *activated);
}

// A repair killed while it staged a fresh copy leaves that copy in the version's staging
// directory. Once the installed version has started again, and no update holds a runtime for
// it, the copy is nobody's; it goes when it holds nothing but files of this very runtime.
void discard_interrupted_copy(const Run& run, const store::RuntimeStore& store,
                              const fs::path& version) {
  // The staging directory is derived from a manifest, so the installed version's own manifest is
  // read to find it. Cleaning up is optional: each failure in this function just ends it, and the
  // runtime that has started is not affected.
  auto installed = manifest::read_verified_manifest_file(
      version / std::string(store::kManifestFileName), run.requirement.app_version);
  if (!installed || !candidates::verify_requirement_manifest(run.requirement, *installed))
    return;
  const auto staged = store.staging_root(installed->manifest);
  if (!staged || !store::directory_exists(*staged).value_or(false))
    return;
  (void)discard::discard_verified(run.app_data, run.requirement, *installed, run.cancelled,
                                  run.deadline);
}

}  // namespace

namespace detail {

// Repeats `attempt` while it reports a busy store, until the window, the deadline or a cancel ends
// it. Attempts that take no time run at 0, 0.1 and so on to 9.9 seconds, and the one after the
// loop at 10.0. If each takes half a second, the 17th ends at 10.1 seconds and its busy error is
// returned.
Result<void> busy_window(const Deadline& deadline, std::stop_token cancelled, Duration window,
                         const std::function<Result<void>()>& attempt) {
  const async_runtime::Clock& clock = deadline.clock();
  const TimePoint window_end = clock.now() + window;
  // Limits the pause, so that a sleep does not run past the deadline or the end of the window.
  const Deadline end = deadline.earliest(Deadline::at(clock, window_end));
  const archive::StopSignal stop{cancelled, deadline};
  for (std::size_t tries = 0; tries < kBusyAttempts; ++tries) {
    // Comes before each attempt, so a cancelled or expired run does not touch the store again.
    CALDERMOSS_CHECK(stop.check());
    auto result = attempt();
    if (result || !busy(result.error()))
      return result;
    if (clock.now() >= window_end)
      return result;
    // A cancel ends the pause; the next round reports it.
    (void)async_runtime::sleep_for(clock, std::min<Duration>(end.remaining(), kBusyPoll),
                                   cancelled);
  }
  CALDERMOSS_CHECK(stop.check());
  return attempt();
}

// Needed inside the attempts, because `busy` knows only runtime codes; an untranslated update
// error could not be recognised as worth another try.
RuntimeSetupError update_error_code(UpdateError error) {
  return update_transaction::runtime_code(error);
}

}  // namespace detail

std::shared_ptr<store::ReplacementJournal> default_journal() {
  return repair_journal::make_repair_journal();
}

// Only builds the path. Whether a bundle is there is found out by `embedded_inputs`.
Result<fs::path> embedded_runtime_root(const InstallerPaths& paths) {
  if (!paths.resource_directory)
    return std::unexpected(codes::embedded_payload_missing);
  return *paths.resource_directory / "runtime-bundles" / "embedded";
}

Result<std::optional<EmbeddedInputs>> embedded_inputs(const AppRuntimeRequirement& requirement,
                                                      const fs::path& bundle) {
  const fs::path manifest_path = bundle / std::string(kEmbeddedManifest);
  struct stat st {};
  // A missing manifest means there is no bundle, which is not an error. lstat does not follow
  // links, so a link that leads nowhere counts as present and is left to the manifest reader.
  if (::lstat(manifest_path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(codes::io_failed);
  }
  CALDERMOSS_TRY(verified, manifest::read_manifest(manifest_path, requirement.app_version, false));
  // Also the manifest file's own digest: the bundle must be exactly the one this build packaged.
  CALDERMOSS_CHECK(candidates::verify_requirement_manifest(requirement, verified));
  // Formed only after the manifest passed its checks, so the file name comes from the required
  // manifest. Whether the archive exists is not tested here.
  fs::path archive = bundle / verified.manifest.archive.file_name;
  return EmbeddedInputs{std::move(verified), std::move(archive)};
}

// The callbacks refer to the manager, which must outlive them, but hold their own copy of the
// version, so the requirement need not.
candidates::StageProgress extract_required(manager::RuntimeSetupManager& manager,
                                           const AppRuntimeRequirement& requirement) {
  return {[&manager](double fraction) { manager.progress(fraction); },
          [&manager, version = requirement.runtime.version] {
            manager.transition(manager::RuntimeSetupStatusKind::verifying, 0.9, std::nullopt,
                               version);
          }};
}

// Recording comes after the activation itself and may meet a busy store, hence the retries. If it
// fails for good, the run fails although the runtime was activated, and no launch data is
// returned.
Result<manager::InstalledRuntime> accepted(update_transaction::UpdateTransaction& transaction,
                                           const fs::path& app_data_directory,
                                           const AppRuntimeRequirement& requirement,
                                           const ActivationResult& activated,
                                           std::stop_token cancelled, const Deadline& deadline) {
  CALDERMOSS_CHECK(detail::busy_window(deadline, cancelled, kBusyWindow, [&]() -> Result<void> {
    auto recorded = transaction.record_runtime_activation(app_data_directory, activated.activation);
    if (!recorded)
      return std::unexpected(detail::update_error_code(recorded.error()));
    return {};
  }));
  return manager::InstalledRuntime{activated.launch, requirement.runtime.version,
                                   activated.activation, activated.identity};
}

Result<manager::InstalledRuntime> install_or_reuse(manager::RuntimeSetupManager& manager,
                                                   SetupMode mode, std::stop_token cancelled,
                                                   const InstallerPaths& paths,
                                                   InstallerServices services) {
  // Services left empty get their defaults here, before the `Run` is built; the later steps use
  // them without testing for null.
  if (!services.journal)
    services.journal = default_journal();
  if (!services.transaction)
    services.transaction = std::make_shared<update_transaction::NoTransaction>();
  if (!services.clock)
    services.clock = &async_runtime::steady_clock();
  if (!services.free_space)
    services.free_space = archive::available_disk_bytes;
  // Taken out before `services` is moved into the `Run`, so the deadline at the end of the
  // initializer does not read from a moved-from object.
  const async_runtime::Clock* clock = services.clock;

  CALDERMOSS_TRY(requirement, requirements::packaged_requirement());
  if (!paths.app_data_directory)
    return std::unexpected(codes::app_data_unavailable);
  Run run{manager,
          mode,
          cancelled,
          std::move(services),
          *paths.app_data_directory,
          std::move(requirement),
          Deadline::after(*clock, kRunLength)};

  CALDERMOSS_TRY(store, candidates::checked_store(run.app_data));
  // Asked in repair mode as well, where an error still ends the run but an offered candidate is
  // not used.
  CALDERMOSS_TRY(offered, startup_candidate(run));
  if (mode == SetupMode::repair)
    return repair(run, paths);
  if (offered)
    return activate(
        run, paths, offered->candidate,
        offered->pending_activation ? ActivationReason::pending_update : ActivationReason::startup);

  const std::string key = run.requirement.version_key();
  // The key is about to select a directory in the store, so it is checked before a path is made
  // from it.
  if (!activation_receipt::safe_key(key))
    return std::unexpected(codes::active_receipt_invalid);
  CALDERMOSS_TRY(version, store.version_root(key));
  CALDERMOSS_TRY(installed, store::directory_exists(version));
  if (!installed)
    return from_embedded(run, paths, Installation::fresh);
  CALDERMOSS_TRY(
      started, activate(run, paths,
                        RuntimeCandidate{1, RuntimeCandidateKind::installed, key, run.requirement},
                        ActivationReason::startup));
  // Reached only once the installed version has started, as a failure above returns earlier. No
  // store lock is held here, which matters because the removal waits for that lock itself.
  discard_interrupted_copy(run, store, version);
  return started;
}

manager::Installer make_installer(InstallerPaths paths) {
  return make_installer(std::move(paths), {});
}

// The returned function owns its paths and services and passes copies to each run. Defaults filled
// in during one run are therefore not carried into the next, while a journal or transaction
// supplied here is shared by all runs.
manager::Installer make_installer(InstallerPaths paths, InstallerServices services) {
  return [paths = std::move(paths), services = std::move(services)](
             manager::RuntimeSetupManager& manager, SetupMode mode, std::stop_token cancel) {
    return install_or_reuse(manager, mode, cancel, paths, services);
  };
}

}  // namespace caldermoss::runtime::installer
