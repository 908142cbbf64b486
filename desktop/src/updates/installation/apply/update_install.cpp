/*
 * Carries out a prepared update, or the plain restart after a preparation. install() checks the
 * authority, claims the manager under its lock by storing a Work, takes the ready update out and
 * passes both to a task in an InstallJob. The task tests time and space, records the hand-off,
 * asks for the authority again and runs the installer. Success ends in a restart or exit, failure
 * in failed_install. The plain restart claims the same manager, so the two exclude each other, and
 * it gives the claim back when a later check refuses.
 */
#include "updates/installation/apply/update_install.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "async_runtime/runtime.hpp"
#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "runtime/manager/manager.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "updater/updater.hpp"
#include "updates/commands/update_commands.hpp"
#include "updates/installation/disk/update_disk.hpp"
#include "updates/installation/installer/installer.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/repair_artifacts/repair_artifacts.hpp"
#include "updates/restart/preparation/restart_preparation.hpp"
#include "updates/restart/preparation_workflow/preparation_workflow.hpp"
#include "updates/transaction/outcome/transaction_outcome.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::update_install {

namespace {

using restart_preparation::UpdatePreparation;
using transaction_state::TransactionRecord;
using update_manager::AppUpdateManager;
using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Operation ids and preparation tokens share one form, 64 lowercase hex digits; 63 digits or a
// single "A" is refused.
bool valid_id(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// Services are looked up by type. An absent one comes back as null, and each caller chooses what
// that means for it.
template <class T>
std::shared_ptr<T> find(const platform::App& app) {
  auto found = app.state<T>();
  return found ? *found : nullptr;
}

// The prepared ticket of `token` for `operation_id`, with the agent service's generation that shut
// down for it.
std::expected<std::pair<restart_preparation::Ticket, std::uint64_t>, UpdateError> authority(
    const platform::App& app, std::string_view operation_id, std::string_view token) {
  // The form is tested before any service is asked, so a malformed text never reaches the
  // preparation or the supervisor.
  if (!valid_id(operation_id) || !valid_id(token))
    return fail(UpdateError::preparation_invalid);
  auto preparation = find<UpdatePreparation>(app);
  if (!preparation)
    return fail(UpdateError::preparation_invalid);
  auto ticket = preparation->validate(token, operation_id);
  if (!ticket)
    return fail(UpdateError::preparation_invalid);
  auto supervisor = find<sidecar::SidecarSupervisor>(app);
  if (!supervisor)
    return fail(UpdateError::settlement_failed);
  // A valid ticket is not enough: the agent service must also have confirmed its shutdown for this
  // very ticket. The generation returned here ends up in the settlement that
  // record_prepared_handoff writes.
  const auto [confirmed, generation] =
      supervisor->update_shutdown_generation(preparation_workflow::restart_ticket(*ticket));
  if (!confirmed)
    return fail(UpdateError::settlement_failed);
  return std::make_pair(std::move(*ticket), generation);
}

void announce(AppUpdateManager& manager, const std::optional<UpdateSnapshot>& snapshot) {
  if (snapshot)
    manager.emit(*snapshot);
}

// Removes the installation run `operation_id`; true when the application may restart now.
bool finish_install_owner(AppUpdateManager& manager, std::string_view operation_id) {
  auto state = manager.lock();
  if (!state)
    return false;
  auto& work = (*state)->work;
  // Only the run that made the claim may clear it, so the id must match and the work must be an
  // installing one.
  if (!work || work->operation_id != operation_id || !work->installing)
    return false;
  // The limit is tested before anything changes, so a false answer leaves the work and the
  // revision as they were.
  auto& snapshot = (*state)->snapshot;
  if (snapshot.state_revision >= update_manager::kMaxStateRevision)
    return false;
  work.reset();
  ++snapshot.state_revision;
  return true;
}

// What the task needs, held by the job itself because install() may have returned before the task
// runs. installer_ran marks the point after which files may have been replaced; failed_install
// reads it.
struct InstallJob {
  platform::App app;
  std::shared_ptr<AppUpdateManager> manager;
  update_manager::Work work;
  InstallInput input;
  transaction_recovery::ReadyUpdate ready;
  sidecar::RestartTicket restart;  // of the preparation the installation stands on
  bool installer_ran = false;
};

std::expected<void, UpdateError> run_install(InstallJob& job) {
  CALDERMOSS_TRY(now, job.manager->options().now());
  // Tested when the task starts, not when the page asked: a release that runs out in between ends
  // as expired.
  if (!job.ready.release.valid_at(now))
    return fail(UpdateError::expired);
  const auto root = platform::updater::installation_root();
  // Space is measured anew, since other programs may have used it since the reservation. With 900
  // MB reserved and 899 MB free the run stops here, before the transaction is touched.
  CALDERMOSS_TRY(space, update_disk::available_install_space(update_disk::Installation{root}));
  if (space < job.ready.reserved_install_bytes)
    return fail(UpdateError::disk_insufficient);
  // Once this succeeds the transaction on disk says installing, so a later failure has to pass
  // through failed_install to be recorded there.
  CALDERMOSS_CHECK(record_prepared_handoff(job.app, job.input.operation_id,
                                           job.input.preparation_token, job.ready.release.binding(),
                                           job.ready.release));
  // The image must be ours alone, so nothing can read it while it installs.
  if (!job.ready.app || job.ready.app.use_count() != 1)
    return fail(UpdateError::preparation_invalid);
  // The image leaves the shared pointer, which is then dropped, so that the installer receives the
  // sole owner.
  installer::VerifiedApp image = std::move(*job.ready.app);
  job.ready.app.reset();
  // Recording the hand-off took time too, so the authority is asked for once more right before the
  // installer starts.
  CALDERMOSS_CHECK(
      checked_install_authority(job.app, job.input.operation_id, job.input.preparation_token));
  // Set before the call, not after it: an installer that fails midway may have replaced files, and
  // then the agent service must not be started again.
  job.installer_ran = true;
  return installer::VerifiedApp::install(std::move(image), job.ready.release, job.ready.update,
                                         job.manager->options().now);
}

void failed_install(InstallJob& job, UpdateError outcome);

void install_task(InstallJob& job) {
  auto installed = run_install(job);
  if (installed) {
    // The claim is released before the restart. If that is refused, the installer has already
    // succeeded but the manager cannot be settled, so the run goes on as a failure that needs
    // recovery.
    if (finish_install_owner(*job.manager, job.work.operation_id)) {
      if (auto restart = find<AppRestart>(job.app); restart && restart->restart)
        restart->restart(job.app);
      else
        job.app.exit(0);
      return;
    }
    installed = fail(UpdateError::installer_recovery_required);
  }
  failed_install(job, installed.error());
}

void failed_install(InstallJob& job, UpdateError outcome) {
  // Nothing was replaced: the application keeps running, so its agent service may start again.
  if (!job.installer_ran)
    if (auto supervisor = find<sidecar::SidecarSupervisor>(job.app))
      (void)supervisor->resume_after_update_shutdown(job.restart);
  // A failure that could not be recorded is reported as that, unless recovery is needed anyway.
  if (auto data = job.app.path().app_data_dir()) {
    // For example, if the outcome is disk_insufficient and recording it fails with storage_failed,
    // the manager is told storage_failed; installer_recovery_required is kept whatever the
    // recording returns.
    auto recorded = transaction_outcome::failed_install(*data, job.input.operation_id, outcome);
    if (!recorded && outcome != UpdateError::installer_recovery_required)
      outcome = recorded.error();
  }
  // The manager knows this run by work.operation_id, the id made in install(). The transaction
  // above is known by input.operation_id; swapping the two would settle nothing.
  auto finished =
      job.manager->finish_state(job.work.operation_id, update_manager::outcome::Failed{outcome});
  if (finished)
    announce(*job.manager, *finished);
}

}  // namespace

namespace {

// Worded as the strict reader words it.
constexpr auto kInstallInput = json::record::fields<InstallInput>(
    json::record::Options{.array_form = false, .located = true},
    json::record::required<json::record::Text>("operationId", &InstallInput::operation_id),
    json::record::required<json::record::Text>("preparationToken",
                                               &InstallInput::preparation_token));

}  // namespace

std::expected<InstallInput, std::string> InstallInput::from_json_arg(const json::Value& value) {
  // The record reader has its array form switched off, so arrays are read by hand: two texts
  // become the operation id and the token in that order, while one item, three items or a non-text
  // item is refused.
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string())
      return std::unexpected("expected the operation id and the preparation token");
    return InstallInput{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  auto read = json::record::read(kInstallInput, value);
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<RestartInput, std::string> RestartInput::from_json_arg(const json::Value& value) {
  CALDERMOSS_TRY(token, update_commands::one_text_member<"token">(value));
  return RestartInput{std::move(token)};
}

json::Value install_not_started() {
  json::Value out = json::Value::object();
  out["install"] = "not_started";
  return out;
}

std::expected<void, UpdateError> checked_install_authority(const platform::App& app,
                                                           std::string_view operation_id,
                                                           std::string_view token) {
  // Only the verdict of authority() counts here; the ticket and generation it returns are dropped.
  CALDERMOSS_TRY(granted, authority(app, operation_id, token));
  (void)granted;
  return {};
}

std::expected<TransactionRecord, UpdateError> record_prepared_handoff(
    const platform::App& app, std::string_view operation_id, std::string_view token,
    const catalog::ReleaseBinding& binding, const catalog::VerifiedRelease& release) {
  // This first grant supplies the generation, attempt and deadline used further down; the second
  // one is asked only whether the authority still holds.
  CALDERMOSS_TRY(granted, authority(app, operation_id, token));
  auto data = app.path().app_data_dir();
  if (!data)
    return fail(UpdateError::storage_failed);
  CALDERMOSS_TRY(stage, staging_paths::OwnedStage::directory(*data, operation_id, false));
  // A default stop token has no source, so the verification cannot be cancelled from here.
  const std::stop_token never;
  // An error is passed on unchanged, while a result without a value becomes artifact_invalid.
  CALDERMOSS_TRY(verified, repair_artifacts::verified_pair(stage, release, never));
  if (!verified)
    return fail(UpdateError::artifact_invalid);
  // The verification took time: the preparation must still stand.
  CALDERMOSS_TRY(again, authority(app, operation_id, token));
  (void)again;
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(*data));
  CALDERMOSS_TRY(stored, store.read());
  // The store may be empty or hold another operation's record; neither may be moved to installing.
  if (!stored || stored->id != operation_id)
    return fail(UpdateError::transaction_invalid);
  CALDERMOSS_CHECK(store.check_selection(release.binding()));
  // Only a ready transaction goes on, so a second hand-off of the same operation stops here once
  // the first has been written.
  if (stored->stage != transaction_state::TransactionStage::ready || !(stored->binding == binding))
    return fail(UpdateError::preparation_invalid);
  // The change is made on a copy, so that stored->revision still names what was read: with 7 in
  // the store, 8 is written and 7 is passed along as the revision it follows.
  TransactionRecord changed = *stored;
  changed.revision = stored->revision + 1;
  changed.stage = transaction_state::TransactionStage::installing;
  changed.settlement = transaction_state::OwnerSettlement{static_cast<std::int32_t>(::getpid()),
                                                          granted.second, granted.first.attempt};
  CALDERMOSS_CHECK(store.write_with_installed_app(changed, transaction_store::WriteMode::continuing,
                                                  stored->revision, std::nullopt));
  // Done after the record is written. A missing setup manager is no failure, because the hand-off
  // is already stored.
  if (auto setup = find<runtime::manager::RuntimeSetupManager>(app)) {
    auto preparation = find<UpdatePreparation>(app);
    // The deadline belongs to the preparation's clock, which may differ from the standard steady
    // clock, so only a duration is carried across. With 60 s left, halfway - now is 30 s, and the
    // time passed on is the steady clock's present plus 30 s.
    const auto& clock = preparation ? preparation->clock() : async_runtime::steady_clock();
    const auto now = clock.now();
    const auto halfway = now + (granted.first.deadline - now) / 2;
    setup->record_runtime_shutdown(granted.second, true, static_cast<std::uint32_t>(::getpid()),
                                   std::chrono::steady_clock::now() + (halfway - now));
  }
  return changed;
}

std::expected<UpdateSnapshot, UpdateError> install(const platform::App& app,
                                                   const InstallInput& input) {
  // Checked before the claim and outside the lock, so a refused request changes nothing in the
  // manager.
  CALDERMOSS_TRY(granted, authority(app, input.operation_id, input.preparation_token));
  auto manager = find<AppUpdateManager>(app);
  auto runtime = find<async_runtime::Runtime>(app);
  if (!manager || !runtime)
    return fail(UpdateError::unavailable);
  // A new id for this run; input.operation_id remains the id of the transaction being installed.
  CALDERMOSS_TRY(id, update_manager::operation_id());
  UpdateSnapshot snapshot;
  update_manager::Work work;
  std::optional<transaction_recovery::ReadyUpdate> ready;
  {
    // Test and claim happen under one lock: of two requests for the same ready update, the second
    // finds work set and is refused. The returns in this block all come before the first change.
    CALDERMOSS_TRY(state, manager->lock());
    if (state->work || !state->ready || state->ready->record.id != input.operation_id)
      return fail(UpdateError::preparation_invalid);
    if (state->snapshot.state_revision >= update_manager::kMaxStateRevision)
      return fail(UpdateError::unavailable);
    work.operation_id = id;
    work.previous_operation_id = state->snapshot.operation_id;
    work.installing = true;
    state->work = work;
    state->snapshot.phase = UpdatePhase::installing;
    state->snapshot.progress.reset();
    state->snapshot.failure_code.reset();
    ++state->snapshot.state_revision;
    ready = std::move(state->ready);
    // A moved-from optional still counts as holding a value, so without the reset an emptied
    // update would look ready to a later request.
    state->ready.reset();
    snapshot = state->snapshot;
  }
  // The copy made under the lock is sent after the block, when the lock is no longer held.
  announce(*manager, snapshot);
  InstallJob job{app,   manager,           work,
                 input, std::move(*ready), preparation_workflow::restart_ticket(granted.first),
                 false};
  // Shared with the task: an installation no thread could be made for (the user's process
  // limit) ends as a failed one, so the update does not stay installing for good.
  auto held = std::make_shared<InstallJob>(std::move(job));
  if (runtime->spawn([held] { install_task(*held); }).refused())
    failed_install(*held, UpdateError::unavailable);
  // The claim's snapshot is returned even if the task was refused; that failure reaches the page
  // through the manager's events instead.
  return snapshot;
}

std::expected<json::Value, std::string> reserve_current_restart(const platform::App& app,
                                                                std::string_view token) {
  auto manager = find<AppUpdateManager>(app);
  auto preparation = find<UpdatePreparation>(app);
  if (!manager || !preparation)
    return std::unexpected(std::string(kUpdateSafetyUnavailable));
  const std::string unavailable(error::code(UpdateError::unavailable));
  // Made before the claim, so a failure here leaves nothing to give back.
  auto id = update_manager::operation_id();
  if (!id)
    return std::unexpected(unavailable);
  {
    auto state = manager->lock();
    if (!state)
      return std::unexpected(unavailable);
    if ((*state)->work)
      return std::unexpected(std::string(kWaitForOperationText));
    // An installation that ended needing recovery may have left the application's files in doubt,
    // so the restart is refused before anything is claimed.
    if ((*state)->snapshot.failure_code == UpdateError::installer_recovery_required)
      return std::unexpected(std::string(kUseSignedInstallerText));
    if ((*state)->snapshot.state_revision >= update_manager::kMaxStateRevision)
      return std::unexpected(unavailable);
    // The claim stands while the disk and the token are checked below, so no installation can
    // begin in between. Refusals after this point must go through give_back, or the manager would
    // stay reserved.
    update_manager::Work work;
    work.operation_id = *id;
    work.previous_operation_id = (*state)->snapshot.operation_id;
    (*state)->work = work;
    ++(*state)->snapshot.state_revision;
  }
  const auto give_back = [&](std::string text) -> std::expected<json::Value, std::string> {
    // Only the snapshot's operation id is restored: nothing else of it changed.
    auto state = manager->lock();
    // Only this call's own claim is undone; if the work is gone or has another id, the state is
    // left alone.
    if (state && (*state)->work && (*state)->work->operation_id == *id) {
      // Read before the reset, which destroys the work that holds it.
      const auto previous = (*state)->work->previous_operation_id;
      (*state)->work.reset();
      (*state)->snapshot.operation_id = previous;
      // At the limit the revision stays put, but the claim is given up all the same.
      if ((*state)->snapshot.state_revision < update_manager::kMaxStateRevision)
        ++(*state)->snapshot.state_revision;
    }
    return std::unexpected(std::move(text));
  };
  auto data = app.path().app_data_dir();
  if (!data)
    return give_back(std::string(kUpdateSafetyUnavailable));
  // The second test for recovery goes by the data directory, not the snapshot, and runs outside
  // the lock.
  auto recovery = transaction_outcome::manual_recovery_required(*data);
  if (!recovery)
    return give_back(std::string(error::code(recovery.error())));
  if (*recovery)
    return give_back(std::string(kUseSignedInstallerText));
  auto guarded = preparation->restart_guard(token);
  if (!guarded)
    return give_back(std::move(guarded.error()));
  // On success the work stays in place, so a new installation or restart is refused while this one
  // goes ahead.
  return to_json(*guarded);
}

std::expected<json::Value, json::Value> install_app_update(InstallInput input, platform::App app,
                                                           platform::Window window) {
  // The reason of a refusal stays here: the update events tell the page the manager's state.
  if (window.label() != preparation_workflow::kMainWindow)
    return std::unexpected(install_not_started());
  auto snapshot = install(app, input);
  if (!snapshot)
    return std::unexpected(install_not_started());
  return to_json(*snapshot);
}

std::expected<json::Value, std::string> restart_current_app_after_update_preparation(
    RestartInput input, platform::App app, platform::Window window) {
  if (window.label() != preparation_workflow::kMainWindow)
    return std::unexpected(std::string(restart_preparation::kMainWorkspaceOnlyText));
  if (!find<AppUpdateManager>(app))
    return std::unexpected(std::string(kUpdateSafetyUnavailable));
  // The reservation comes before any restart is scheduled, and its refusal text goes to the page
  // as it is.
  CALDERMOSS_TRY(snapshot, reserve_current_restart(app, input.token));
  if (auto runtime = find<async_runtime::Runtime>(app)) {
    // The application handle is captured by value, because the task may outlive this call.
    const auto restart_now = [app] {
      if (auto restart = find<AppRestart>(app); restart && restart->restart)
        restart->restart(app);
      else
        app.exit(0);
    };
    const auto task = runtime->spawn([restart_now] {
      // The reply leaves first.
      std::this_thread::yield();
      restart_now();
    });
    // Without a thread the restart still happens, before the reply.
    if (task.refused())
      restart_now();
  }
  return snapshot;
}

}  // namespace caldermoss::updates::update_install
