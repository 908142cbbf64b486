/*
 * Takes one launched unit of update work from its action to a recorded outcome, and requests
 * checks on a timer. run_unit calls run, which picks a path by action and returns an Outcome
 * without publishing it, then complete, which hands that outcome to the manager and emits the
 * resulting snapshot. Two cancellation sources are in play: the stop token passed to run ends the
 * waits before the work, while the unit's own cancel token reaches the download and the restore.
 * run_schedule runs no unit itself; it asks the manager for one and sleeps on the manager's
 * notifier.
 */
#include "updates/worker/worker.hpp"

#include <type_traits>

#include "result/try.hpp"
#include "updates/transaction/cleanup/transaction_cleanup.hpp"
#include "updates/transaction/recovery/transaction_recovery.hpp"

namespace caldermoss::updates::update_worker {
namespace {

namespace outcome = update_manager::outcome;
using update_manager::Action;
using update_manager::Registered;
using update_manager::Work;

Outcome failed(UpdateError error) {
  return outcome::Failed{error};
}

// A probe of the update store, asked again while another holder keeps it busy. None: still
// busy after the last wait.
template <class F>
std::optional<std::expected<bool, UpdateError>> probe(F&& ask, bool retry, const Services& services,
                                                      std::stop_token stop) {
  // With retry off, the single answer goes back as it is, so a busy store reads as the error
  // unavailable, not as the empty optional. With retry on there are up to seven asks, with waits
  // of 50, 150, 300, 500, 1000 and 3000 ms between them, 5 seconds in all.
  auto answer = ask();
  if (!retry)
    return answer;
  for (const auto delay : kRetryDelays) {
    // Only unavailable counts as busy; a value or another error is final and ends the loop at
    // once.
    if (answer || answer.error() != UpdateError::unavailable)
      return answer;
    // A stop during the wait returns the last busy answer, so the caller reports a failure with
    // unavailable rather than a deferral.
    if (!async_runtime::sleep_for(*services.clock, delay, stop))
      return answer;
    answer = ask();
  }
  if (!answer && answer.error() == UpdateError::unavailable)
    return std::nullopt;
  return answer;
}

Outcome from_restored(std::expected<transaction_recovery::Restored, UpdateError> restored) {
  if (!restored)
    return failed(restored.error());
  // The visitor takes the alternative by mutable reference so that the update can be moved out of
  // the by-value parameter. Nothing to restore is a success and becomes Settled, not a failure.
  return std::visit(
      [](auto& found) -> Outcome {
        using T = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<T, transaction_recovery::Nothing>)
          return outcome::Settled{};
        else if constexpr (std::is_same_v<T, transaction_recovery::CurrentUpdate>)
          return outcome::Current{std::move(found)};
        else
          return outcome::Ready{std::move(found)};
      },
      *restored);
}

std::expected<transaction_recovery::Restored, UpdateError> restore(const Registered& unit,
                                                                   const Configuration& config,
                                                                   const Services& services) {
  return transaction_recovery::restore(services.recovery(config), unit.work.cancel.get_token());
}

// Stage failures that say the staged package itself is damaged; it is retired, not reported.
bool damaged(UpdateError error) {
  return error == UpdateError::catalog_invalid || error == UpdateError::signature_invalid ||
         error == UpdateError::artifact_invalid || error == UpdateError::stage_invalid ||
         error == UpdateError::runtime_invalid;
}

// The check itself, held to its deadline. What it still does after the deadline is dropped.
std::expected<Found, UpdateError> bounded_check(AppUpdateManager& manager,
                                                const Configuration& config,
                                                const Services& services) {
  // The task can outlive this call once the deadline has passed, so it owns what it uses: copies
  // of the check function and the configuration, and a shared reference to the manager. The
  // manager must therefore already be held by a shared_ptr, or shared_from_this throws.
  auto runtime = services.runtime ? services.runtime : std::make_shared<async_runtime::Runtime>();
  auto task =
      runtime->spawn([check = services.check, config, manager = manager.shared_from_this()] {
        return check(config, *manager);
      });
  auto joined = task.join(async_runtime::Deadline::after(*services.clock, services.check_deadline));
  if (!joined) {
    // The two join failures must stay apart: check_path treats deadline_exceeded as being offline
    // and may fall back to the staged update, while storage_failed ends the unit.
    if (joined.error().kind == async_runtime::JoinErrorKind::timed_out)
      return std::unexpected(UpdateError::deadline_exceeded);
    return std::unexpected(UpdateError::storage_failed);
  }
  return std::move(*joined);
}

Outcome check_path(AppUpdateManager& manager, const Registered& unit, const Configuration& config,
                   const Services& services, bool startup) {
  const Work& work = unit.work;
  // Tested before begin_check_attempt, so a unit cancelled while it waited starts no attempt.
  if (work.cancel.stop_requested())
    return failed(UpdateError::cancelled);
  if (auto began = manager.begin_check_attempt(work); !began)
    return failed(began.error());
  auto found = bounded_check(manager, config, services);
  const auto cleanup = services.download(config).cleanup;

  if (!found) {
    const UpdateError error = found.error();
    // Superseded transactions are discarded even though the check failed, and an error from that
    // replaces the error of the check.
    if (auto superseded = transaction_cleanup::discard_superseded(cleanup); !superseded)
      return failed(superseded.error());
    // Offline means that the check could not reach an answer. Other errors, such as
    // signature_invalid, are never covered by the staged update, and outside start-up even an
    // offline check is reported as failed.
    const bool offline =
        error == UpdateError::transfer_failed || error == UpdateError::deadline_exceeded;
    if (!offline || !startup)
      return failed(error);
    // An offline start still offers the update it staged.
    auto restored = restore(unit, config, services);
    if (!restored) {
      const UpdateError r = restored.error();
      // When the staged update is merely expired or no longer fits, the user learns why the check
      // failed instead. Example: a check ending in transfer_failed and a restore ending in expired
      // give transfer_failed, but a restore ending in stage_invalid gives stage_invalid.
      return failed(r == UpdateError::expired || r == UpdateError::requirement_mismatch ? error
                                                                                        : r);
    }
    if (auto* ready = std::get_if<transaction_recovery::ReadyUpdate>(&*restored)) {
      // The attempt is recorded as failed here because the unit itself returns Ready, and the
      // error of the check would otherwise be lost.
      manager.finish_check_attempt(work, outcome::Failed{error});
      return outcome::Ready{std::move(*ready)};
    }
    // The restore worked but found no ready update, so the error of the check stands.
    return failed(error);
  }

  std::optional<transaction_recovery::ReadyUpdate> held;
  if (found->release) {
    // Success can still mean that the manager holds no such package; held then stays empty and the
    // staged update is restored from the store further down.
    auto kept = manager.held_package(*found->release);
    if (!kept)
      return failed(kept.error());
    held = std::move(*kept);
  }
  auto same = reconcile_staged(config.directory, *found, services.origins, services.running_version,
                               manager.options().now);
  if (!same)
    return failed(same.error());
  // Runs after reconcile_staged, which can cancel a staged package that the check no longer
  // offers.
  if (auto superseded = transaction_cleanup::discard_superseded(cleanup); !superseded)
    return failed(superseded.error());

  // Moves the contents out of found, so it may be called once and only as the last step; anything
  // that still needs the release has to run before it.
  const auto discovered = [&](std::optional<transaction_recovery::ReadyUpdate> ready) -> Outcome {
    return outcome::Discovered{std::move(found->checked), std::move(found->release),
                               std::move(ready)};
  };
  // The staged package is not the one found, so the discovery is reported without a ready update.
  if (!*same)
    return discovered(std::nullopt);
  // A match with a staged package makes no sense without a release to match, and the code below
  // dereferences the release.
  if (!found->release)
    return failed(UpdateError::requirement_mismatch);

  // The starting error is a placeholder that both branches replace or return past. It is not one
  // of the damaged errors, so it could not cause a stage to be retired.
  std::expected<transaction_recovery::ReadyUpdate, UpdateError> renewed =
      std::unexpected(UpdateError::transaction_invalid);
  if (held) {
    const auto recovery = services.recovery(config);
    // A package already in memory is renewed in place against the newly found release, which
    // spares a restore from the store. It is moved out of held only after renew has succeeded.
    if (auto done = held->renew(*found->release, config.trust, recovery.host); done)
      renewed = std::move(*held);
    else
      renewed = std::unexpected(done.error());
  } else {
    auto restored = restore(unit, config, services);
    if (!restored)
      renewed = std::unexpected(restored.error());
    else if (auto* ready = std::get_if<transaction_recovery::ReadyUpdate>(&*restored))
      renewed = std::move(*ready);
    else
      return failed(UpdateError::transaction_invalid);
  }
  if (renewed)
    return discovered(std::move(*renewed));
  const UpdateError error = renewed.error();
  // A damaged stage does not fail the check. Example: signature_invalid retires the stage and
  // still reports the discovery, now without a ready update, whereas expired is returned as the
  // failure of the unit.
  if (!damaged(error))
    return failed(error);
  if (auto retired = transaction_recovery::retire_damaged_stage(config.directory, *found->release,
                                                                error, services.origins);
      !retired)
    return failed(retired.error());
  return discovered(std::nullopt);
}

// Gathers directory, environment and trust one by one instead of calling services.configuration(),
// so a failure to build the full configuration does not by itself block a discard.
Outcome discard_path(const Registered& unit, const Services& services) {
  auto directory = services.data_directory();
  if (!directory)
    return failed(directory.error());
  const auto environment = services.environment();
  if (!environment)
    return failed(UpdateError::unavailable);
  auto trust = services.trust(*environment);
  if (!trust)
    return failed(trust.error());
  transaction_cleanup::CleanupContext context{*directory, std::move(*trust), services.origins};
  // The discard's target is the operation the snapshot named when it was registered.
  const auto& target = unit.work.previous_operation_id;
  if (!target)
    return failed(UpdateError::preparation_invalid);
  auto discarded = discard(context, *target);
  if (!discarded)
    return failed(discarded.error());
  return outcome::Settled{};
}

// Best effort: each early return leaves the update as the restore reported it, and no error is
// passed on.
void refresh_current_health(const Services& services,
                            transaction_recovery::CurrentUpdate& current) {
  if (!services.runtime_ready || !services.runtime_ready())
    return;
  auto directory = services.data_directory();
  if (!directory)
    return;
  auto store = transaction_store::TransactionStore::open(*directory, services.origins);
  if (!store)
    return;
  auto record = store->read();
  // The record is read again from the store, so it may be absent or belong to another transaction
  // by now; its health says nothing about this update then.
  if (!record || !*record || (*record)->id != current.id)
    return;
  // A stored healthy stage is taken over with its real predecessor flag. An activated one is shown
  // as healthy only while housekeeping is deferred, and then counts as having a predecessor.
  if ((*record)->stage == transaction_state::TransactionStage::healthy) {
    current.has_predecessor = (*record)->predecessor.has_value();
    current.phase = update_state::UpdatePhase::healthy;
  } else if ((*record)->stage == transaction_state::TransactionStage::activated &&
             services.deferred_housekeeping && services.deferred_housekeeping()) {
    current.has_predecessor = true;
    current.phase = update_state::UpdatePhase::healthy;
  }
}

}  // namespace

Outcome run(AppUpdateManager& manager, const update_manager::Launch& launch,
            const Services& services, std::stop_token stop) {
  const Registered& unit = launch.unit;
  const Action action = unit.action;
  if ((action == Action::restore || action == Action::automatic_check ||
       action == Action::startup) &&
      services.wait_for_runtime)
    services.wait_for_runtime(stop);
  // Handled before the store probe and the configuration, so neither can turn a discard away.
  if (action == Action::discard)
    return discard_path(unit, services);

  if (action != Action::download) {
    auto directory = services.data_directory();
    if (!directory)
      return failed(UpdateError::storage_failed);
    // Units that no user is waiting for may sit out a busy store and end as Deferred. A restore or
    // a manual check asks once and fails with unavailable.
    const bool patient = action == Action::automatic_check || action == Action::startup;
    auto cold =
        probe([&] { return services.cold_install_probe(*directory); }, patient, services, stop);
    // The answer has three layers: an empty optional is a store still busy, an unexpected is a
    // failed probe, and the inner bool true means an installation needs recovery first.
    if (!cold)
      return outcome::Deferred{};
    if (!*cold)
      return failed(cold->error());
    if (**cold)
      return failed(UpdateError::installer_recovery_required);
  }

  auto config = services.configuration();
  if (!config)
    return failed(config.error());

  switch (action) {
    case Action::restore:
      return from_restored(restore(unit, *config, services));
    case Action::manual_check:
    case Action::automatic_check:
      return check_path(manager, unit, *config, services, false);
    case Action::download: {
      const auto& id = unit.work.operation_id;
      auto ready =
          download(services.download(*config), id, unit.release, unit.work.cancel.get_token(),
                   [&](update_state::UpdatePhase phase, std::uint64_t done, std::uint64_t total) {
                     manager.progress(id, phase, done, total);
                   });
      if (!ready)
        return failed(ready.error());
      return outcome::Ready{std::move(*ready)};
    }
    // Start-up leaves the switch and continues below. Discard has already returned and is listed
    // only to name every action here.
    case Action::startup:
    case Action::discard:
      break;
  }

  // The start-up unit checks first only when a staged update of another version waits.
  auto preferences = manager.preferences();
  // Without preferences, or with preferences that are unavailable, no check is made or queued and
  // the unit only restores. A view that fails to load is an error instead.
  if (!preferences)
    return from_restored(restore(unit, *config, services));
  auto view = preferences->view();
  if (!view)
    return failed(view.error());
  if (!view->preferences_available)
    return from_restored(restore(unit, *config, services));
  const auto environment = config->trust.environment();
  auto waiting =
      probe([&] { return services.discover_before_restore(config->directory, environment); }, true,
            services, stop);
  if (!waiting)
    return outcome::Deferred{};
  if (!*waiting)
    return failed(waiting->error());
  if (**waiting)
    return check_path(manager, unit, *config, services, true);
  // Queued before the restore, so a check follows this unit whatever the restore comes to; if
  // queueing fails, nothing is restored.
  if (auto queued = manager.queue_startup_check(); !queued)
    return failed(queued.error());
  return from_restored(restore(unit, *config, services));
}

std::optional<update_state::UpdateSnapshot> complete(AppUpdateManager& manager,
                                                     const Registered& unit, Outcome ended,
                                                     const Services& services) {
  const Work& work = unit.work;
  if (auto* discovered = std::get_if<outcome::Discovered>(&ended)) {
    // Read before the move below, since after_completion still needs to know whether a release was
    // offered.
    const bool offered = discovered->release.has_value();
    // Success with an empty optional means there is no snapshot to announce, and that is returned
    // as it is. An error turns the outcome into Failed and goes on through the common steps below.
    auto done = manager.complete_discovery(work, std::move(*discovered));
    if (done) {
      if (*done) {
        manager.emit(**done);
        manager.after_completion(work, offered);
      }
      return *done;
    }
    ended = outcome::Failed{done.error()};
  }

  // Cancellation wins over the outcome reached: a download that finished as Ready just before the
  // cancel is discarded too.
  if (work.download && work.cancel.stop_requested()) {
    {
      auto state = manager.lock();
      // If the state now names another unit or none, this one must not touch it: resetting ready
      // would drop an update that belongs to someone else. The lock ends with this block, before
      // the slower discard.
      if (!state || !(*state)->work || (*state)->work->operation_id != work.operation_id)
        return std::nullopt;
      (*state)->ready.reset();
    }
    // Whatever the download reached, a cancelled one leaves nothing staged behind; one that
    // stored nothing yet is a cancel all the same.
    ended = [&]() -> Outcome {
      auto directory = services.data_directory();
      if (!directory)
        return failed(UpdateError::storage_failed);
      const auto environment = services.environment();
      if (!environment)
        return failed(UpdateError::unavailable);
      auto trust = services.trust(*environment);
      if (!trust)
        return failed(trust.error());
      transaction_cleanup::CleanupContext context{*directory, std::move(*trust), services.origins};
      // A default stop_token never reports a stop. The unit's own token is already requested here
      // and could cut the clean-up short.
      const std::stop_token never;
      auto discarded = transaction_cleanup::discard_with_installed(context, never,
                                                                   work.operation_id, std::nullopt);
      // Always a failure: cancelled once the discard worked, otherwise the reason why it did not.
      return failed(discarded ? UpdateError::cancelled : discarded.error());
    }();
  }

  if (auto* current = std::get_if<outcome::Current>(&ended))
    refresh_current_health(services, current->update);
  // Both calls read the outcome and so must come before finish_state, which takes it by move.
  manager.suppress_failed_download(work, ended);
  manager.finish_check_attempt(work, ended);
  auto finished = manager.finish_state(work.operation_id, std::move(ended));
  // An error and an empty result are treated alike: nothing is emitted and after_completion is not
  // called.
  if (!finished || !*finished)
    return std::nullopt;
  manager.emit(**finished);
  manager.after_completion(work, false);
  return *finished;
}

void run_unit(AppUpdateManager& manager, update_manager::Launch launch, const Services& services,
              std::stop_token stop) {
  auto ended = run(manager, launch, services, stop);
  complete(manager, launch.unit, std::move(ended), services);
  // Released after complete, so the transfer lock also covers the discard of a cancelled download.
  launch.transfer.reset();
}

void run_schedule(AppUpdateManager& manager, bool startup_started,
                  const async_runtime::Clock& clock, std::stop_token stop) {
  using update_manager::AutomaticRetry;
  if (!startup_started)
    (void)manager.request_check_action(true, Action::automatic_check);
  while (!stop.stop_requested()) {
    // Chosen anew on each pass, since a unit that ended may have set or cleared a retry: 14,400
    // seconds without one, 30 seconds with one.
    const auto interval =
        manager.automatic_retry() == AutomaticRetry::none
            ? std::chrono::duration_cast<async_runtime::Duration>(kAutomaticInterval)
            : std::chrono::duration_cast<async_runtime::Duration>(kRetryInterval);
    auto woken = manager.notifier().wait_for_notification(
        async_runtime::Deadline::after(clock, interval), stop);
    // The wait starts over in full. Example: a unit ending three hours into the four-hour wait
    // puts the next automatic check four hours after that moment.
    if (woken)
      continue;  // a unit ended: look at the retry state again
    if (woken.error() == async_runtime::WaitError::stopped)
      return;
    // Reached only when the interval ran out. The retry state is read again because it may have
    // changed during the wait; a pending start-up retry repeats the start-up action, including its
    // restore. A refused request is ignored and the loop waits for the next interval.
    const bool startup = manager.automatic_retry() == AutomaticRetry::startup;
    (void)manager.request_check_action(true, startup ? Action::startup : Action::automatic_check);
  }
}

}  // namespace caldermoss::updates::update_worker
