/*
 * Registers a single unit of update work in the manager's locked state and keeps a snapshot of it
 * for listeners. Registration checks everything first, then writes the unit and its snapshot under
 * one lock. Progress reports and cancel requests name the unit by its operation id, change the
 * snapshot, raise its revision and emit it. The two queries at the end read the same state.
 */
#include "result/try.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::updates::update_manager {
namespace {

using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Stops at the ceiling instead of passing it: from kMaxStateRevision - 1 one more raise succeeds,
// and the next returns `unavailable` with the number untouched.
std::expected<void, UpdateError> raise_revision(UpdateSnapshot& snapshot) {
  if (snapshot.state_revision >= kMaxStateRevision)
    return fail(UpdateError::unavailable);
  ++snapshot.state_revision;
  return {};
}

// A start-up run shows as checking although it restores as well. The return after the switch
// serves only a value outside the enumerators.
UpdatePhase phase_of(Action action) {
  switch (action) {
    case Action::restore:
    case Action::discard:
      return UpdatePhase::verifying;
    case Action::manual_check:
    case Action::automatic_check:
    case Action::startup:
      return UpdatePhase::checking;
    case Action::download:
      return UpdatePhase::downloading;
  }
  return UpdatePhase::failed;
}

}  // namespace

std::expected<Registered, UpdateError> AppUpdateManager::register_work(
    Action action, std::optional<std::string_view> payload) {
  // Held until the unit is registered, so restart preparation cannot close the gate in between.
  auto admitted = admission_->enter();
  if (!admitted)
    return fail(UpdateError::preparation_invalid);
  CALDERMOSS_TRY(state, lock());
  if (state->work)
    return fail(UpdateError::unavailable);
  auto& snapshot = state->snapshot;
  // A payload ties the download to the catalog digest the caller saw, so a release replaced since
  // then is refused. Without a payload none of these conditions is tested.
  if (action == Action::download && payload &&
      (snapshot.phase != UpdatePhase::available || !state->release ||
       state->release->binding().catalog_sha256 != *payload))
    return fail(UpdateError::preparation_invalid);
  if (action == Action::discard && payload && snapshot.operation_id != *payload)
    return fail(UpdateError::preparation_invalid);
  // The revision is checked before anything changes, so a refused registration changes nothing.
  if (snapshot.state_revision >= kMaxStateRevision)
    return fail(UpdateError::unavailable);
  // Making the id can fail too, so it comes before the first write to the state.
  CALDERMOSS_TRY(id, operation_id());

  Work work;
  work.operation_id = id;
  if ((action == Action::download || action == Action::discard) && state->release)
    work.app_version = state->release->binding().app_version;
  // Has to be read before the snapshot receives the new id further down.
  work.previous_operation_id = snapshot.operation_id;
  work.download = action == Action::download;
  work.check = action == Action::manual_check || action == Action::automatic_check ||
               action == Action::startup;
  // Start-up sets three flags at once: check, restores and automatic.
  work.restores = action == Action::restore || action == Action::startup;
  work.automatic = action == Action::automatic_check || action == Action::startup;
  work.discard = action == Action::discard;
  if (work.discard)
    state->ready.reset();
  // A copy, so the caller can use the release after the lock is gone.
  std::optional<catalog::VerifiedRelease> release = state->release;
  if (work.automatic)
    state->automatic_check_state = AutomaticRetry::none;
  state->started = true;
  state->work = work;
  snapshot.phase = phase_of(action);
  snapshot.progress.reset();
  snapshot.failure_code.reset();
  snapshot.cancel_requested = false;
  snapshot.operation_id = id;
  // Needs no ceiling test of its own, because the one above ran under this same lock.
  ++snapshot.state_revision;
  return Registered{std::move(work), action, std::move(release), snapshot};
}

// A report whose id is not that of the registered unit is dropped without an error, so a late one
// cannot alter its successor's snapshot.
void AppUpdateManager::progress(std::string_view operation_id, UpdatePhase phase,
                                std::uint64_t bytes, std::uint64_t total) {
  auto state = lock();
  if (!state || !(*state)->work || (*state)->work->operation_id != operation_id)
    return;
  auto& snapshot = (*state)->snapshot;
  snapshot.phase = phase;
  // 50 of 200 bytes is stored; 300 of 200, or a total of 0, clears the progress instead.
  if (phase == UpdatePhase::downloading && total > 0 && bytes <= total)
    snapshot.progress = update_state::UpdateProgress{bytes, total};
  else
    snapshot.progress.reset();
  if (raise_revision(snapshot))
    emit(snapshot);
}

std::expected<std::optional<UpdateSnapshot>, UpdateError> AppUpdateManager::request_cancel(
    std::string_view operation_id) {
  // Carries the snapshot out of the inner scope, so that emitting happens after the locked state
  // is released.
  std::optional<UpdateSnapshot> copy;
  {
    CALDERMOSS_TRY(state, lock());
    auto& snapshot = state->snapshot;
    if (snapshot.operation_id != operation_id)
      return fail(UpdateError::preparation_invalid);
    // The id is right but its unit is no longer registered: an empty result, not an error, and
    // nothing is emitted.
    if (!state->work)
      return std::optional<UpdateSnapshot>();
    if (!state->work->download)
      return fail(UpdateError::preparation_invalid);
    state->work->cancel.request_stop();
    snapshot.cancel_requested = true;
    CALDERMOSS_CHECK(raise_revision(snapshot));
    copy = snapshot;
  }
  emit(*copy);
  return copy;
}

bool AppUpdateManager::update_idle() {
  auto state = lock();
  // A failed lock reads as not idle here and as installing in the query below, so neither reports
  // a quiet manager when the state cannot be read.
  return state && !(*state)->work;
}

bool AppUpdateManager::installation_in_progress() {
  auto state = lock();
  return !state || ((*state)->work && (*state)->work->installing);
}

}  // namespace caldermoss::updates::update_manager
