// Checks: who may ask for one, what happens to a request while another unit runs, and what one
// attempt leaves in the preferences and the snapshot.

#include "result/try.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::updates::update_manager {
namespace {

using update_preference_store::CheckResult;
using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// A manual request wins over an automatic one.
void merge(std::optional<bool>& queued, bool automatic) {
  // The stored value is true for automatic and false for manual. An empty queue takes the request
  // as it is; a queued true and a manual request give false, and a queued false stays false
  // whatever follows.
  queued = queued ? (*queued && automatic) : automatic;
}

// The lock is given up between steps, so the registered unit may have ended or been replaced
// since. The operation id tells whether it is still this one.
bool still_current(const AppUpdateManager::State& state, const Work& work) {
  return state.work && state.work->operation_id == work.operation_id;
}

}  // namespace

// Decides under the caller's lock whether a request is absorbed. None means nothing stands in the
// way and the caller should start a unit; a snapshot means the request was queued, is served by
// the running check, or is dropped because of an installation.
std::optional<UpdateSnapshot> AppUpdateManager::join_check(State& state, bool automatic) {
  const UpdatePhase phase = state.snapshot.phase;
  if (!state.work) {
    // Even with no unit registered, these two phases make the check wait in the queue.
    if (phase != UpdatePhase::verifying && phase != UpdatePhase::preparing)
      return std::nullopt;
    merge(state.queued_check, automatic);
  } else if (state.work->installing) {
    // An installation ends the process or fails; no check waits for it.
  } else if (!state.work->check) {
    merge(state.queued_check, automatic);
  } else if (!automatic && state.work->restores && state.work->automatic &&
             !state.work->attempt_begun->load()) {
    // The start-up unit may still restore instead of checking: the user's check waits for it.
    state.queued_check = false;
  }
  return state.snapshot;
}

std::expected<UpdateSnapshot, UpdateError> AppUpdateManager::request_check_action(bool automatic,
                                                                                  Action action) {
  // Without preferences or a configured channel the request is answered with the current snapshot,
  // not an error. Unreadable preferences stop only automatic checks; a manual one goes on.
  auto preferences = this->preferences();
  if (!preferences)
    return snapshot();
  CALDERMOSS_TRY(view, preferences->view());
  if (!view.channel_configured || (automatic && !view.preferences_available))
    return snapshot();
  {
    CALDERMOSS_TRY(state, lock());
    if (auto joined = join_check(*state, automatic))
      return std::move(*joined);
  }
  // The lock ended with the block above, so another unit can register first. Only unavailable is
  // taken as a sign of that and leads to a second try at joining.
  auto started = start(action);
  if (started || started.error() != UpdateError::unavailable)
    return started;
  // Another unit was registered in the meantime.
  CALDERMOSS_TRY(state, lock());
  if (auto joined = join_check(*state, automatic))
    return std::move(*joined);
  return fail(UpdateError::unavailable);
}

std::expected<void, UpdateError> AppUpdateManager::begin_check_attempt(const Work& work) {
  {
    CALDERMOSS_TRY(state, lock());
    if (!still_current(*state, work))
      return fail(UpdateError::cancelled);
  }
  CALDERMOSS_TRY(now, options_.now());
  auto preferences = this->preferences();
  if (!preferences)
    return fail(UpdateError::unavailable);
  CALDERMOSS_TRY(view, preferences->begin_check(now, work.automatic));
  // Set only once the preferences have recorded the attempt. finish_check_attempt and the
  // automatic download in after_completion do nothing without it, and join_check reads it to see
  // whether a start-up unit has reached its check.
  work.attempt_begun->store(true);
  CALDERMOSS_TRY(state, lock());
  // The preferences were called without the lock, so the unit is checked again before the snapshot
  // changes. The attempt stays recorded even if this fails.
  if (!still_current(*state, work))
    return fail(UpdateError::cancelled);
  auto& snapshot = state->snapshot;
  if (snapshot.state_revision >= kMaxStateRevision)
    return fail(UpdateError::unavailable);
  ++snapshot.state_revision;
  state->automatic_check_state = AutomaticRetry::none;
  snapshot.last_checked_at = view.last_checked_at;
  emit(snapshot);
  emit_policy(view);
  return {};
}

// Has to run before finish_state, which clears the registered unit and would make still_current
// false. Failures along the way are dropped, since the outcome itself is reported elsewhere.
void AppUpdateManager::finish_check_attempt(const Work& work, const Outcome& outcome) {
  if (!work.attempt_begun->load())
    return;
  {
    auto state = lock();
    if (!state || !still_current(**state, work))
      return;
  }
  CheckResult result = CheckResult::up_to_date;
  std::optional<UpdateError> code;
  if (const auto* failed = std::get_if<outcome::Failed>(&outcome)) {
    result = CheckResult::failed;
    code = failed->error;
  } else if (!std::holds_alternative<outcome::Settled>(outcome)) {
    return;  // a finished discovery records itself
  }
  auto now = options_.now();
  auto preferences = this->preferences();
  if (!now || !preferences)
    return;
  auto view = preferences->finish_discovery(result, code, *now, std::nullopt);
  if (!view)
    return;
  {
    auto state = lock();
    if (state && still_current(**state, work))
      (*state)->snapshot.last_checked_at = view->last_checked_at;
  }
  emit_policy(*view);
}

// Like finish_check_attempt, this needs the unit still registered. A failed or discarded unit that
// carries a version gets it stored as suppressed; one without a version changes nothing.
void AppUpdateManager::suppress_failed_download(const Work& work, const Outcome& outcome) {
  std::optional<std::string> version;
  {
    auto state = lock();
    if (!state)
      return;
    if ((std::holds_alternative<outcome::Failed>(outcome) || work.discard) &&
        still_current(**state, work))
      version = work.app_version;
  }
  if (!version)
    return;
  if (auto preferences = this->preferences()) {
    (void)preferences->set_download_suppression(version);
    if (auto view = preferences->view())
      emit_policy(*view);
  }
}

// Runs the work that waited for a unit to end, in a fixed order: the health report, the automatic
// download, then the queued check. Flag and queue are emptied under the lock, so each is acted on
// once, and the calls follow without it.
void AppUpdateManager::after_completion(const Work& work, bool release_offered) {
  bool healthy = false;
  if (auto state = lock()) {
    healthy = std::exchange((*state)->health_pending, false);
  }
  if (healthy)
    (void)runtime_healthy();

  if (release_offered && work.attempt_begun->load()) {
    std::optional<catalog::ReleaseBinding> binding;
    if (auto state = lock()) {
      if (!(*state)->work && (*state)->snapshot.phase == update_state::UpdatePhase::available &&
          (*state)->release)
        binding = (*state)->release->binding();
    }
    auto preferences = this->preferences();
    if (binding && preferences) {
      // The digest of the catalog seen under the lock goes along with the download, so the request
      // names that exact release even if the state changes before it starts.
      const std::string digest = binding->catalog_sha256;
      (void)preferences->automatic_download(
          binding->app_version, [this, digest] { return start(Action::download, digest); });
      if (auto view = preferences->view())
        emit_policy(*view);
    }
  }

  // If the download above has registered a unit by now, join_check puts this request back in the
  // queue for the next completion.
  std::optional<bool> queued;
  if (auto state = lock())
    queued = std::exchange((*state)->queued_check, std::nullopt);
  if (queued)
    (void)request_check_action(*queued, *queued ? Action::automatic_check : Action::manual_check);
}

std::expected<void, UpdateError> AppUpdateManager::queue_startup_check() {
  CALDERMOSS_TRY(state, lock());
  // A request already waiting is kept, so a queued manual check is not turned into an automatic
  // one.
  if (!state->queued_check)
    state->queued_check = true;
  return {};
}

}  // namespace caldermoss::updates::update_manager
