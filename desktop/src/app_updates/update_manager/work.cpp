/*
 * Keeps the lifecycle of the single unit of update work: registration, progress, cancel request
 * and end. Each step takes the state lock, compares the caller's operation id or payload with what
 * is held, changes the snapshot and raises its revision. A unit must be registered first, and
 * finish_state must be called to free the slot, because register_work refuses while state.work is
 * set. Reports that carry an older id change nothing.
 */
#include <type_traits>

#include "app_updates/update_manager/update_manager.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::update_manager {
namespace {

using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Leaves the snapshot's revision untouched at the limit instead of wrapping. From 9007199254740990
// one more raise succeeds and gives 9007199254740991; the next one fails.
std::expected<void, UpdateError> raise_revision(UpdateSnapshot& snapshot) {
  if (snapshot.state_revision >= kMaxStateRevision)
    return fail(UpdateError::unavailable);
  ++snapshot.state_revision;
  return {};
}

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
  // Reached only by a value outside the enumeration, since each named action returns above.
  return UpdatePhase::failed;
}

}  // namespace

std::expected<Registered, UpdateError> AppUpdateManager::register_work(
    Action action, std::optional<std::string_view> payload) {
  CALDERMOSS_TRY(state, lock());
  if (state->work)
    return fail(UpdateError::unavailable);
  auto& snapshot = state->snapshot;
  // The digest is compared only when a payload is given. It ties the download to the very catalog
  // that is on offer now, so a request based on an earlier offer is refused.
  if (action == Action::download && payload &&
      (snapshot.phase != UpdatePhase::available || !state->release ||
       state->release->binding().catalog_sha256 != *payload))
    return fail(UpdateError::preparation_invalid);
  if (action == Action::discard && payload && snapshot.operation_id != *payload)
    return fail(UpdateError::preparation_invalid);
  // The revision is checked before anything changes, so a refused registration changes nothing.
  if (snapshot.state_revision >= kMaxStateRevision)
    return fail(UpdateError::unavailable);
  // Drawn before the first change to the state, so a failure of the random source also leaves
  // everything as it was.
  CALDERMOSS_TRY(id, operation_id());

  Work work;
  work.operation_id = id;
  if ((action == Action::download || action == Action::discard) && state->release)
    work.app_version = state->release->binding().app_version;
  // Must be read before snapshot.operation_id is overwritten below, or it would name the new unit
  // itself.
  work.previous_operation_id = snapshot.operation_id;
  work.download = action == Action::download;
  work.check = action == Action::manual_check || action == Action::automatic_check ||
               action == Action::startup;
  work.restores = action == Action::restore || action == Action::startup;
  work.automatic = action == Action::automatic_check || action == Action::startup;
  work.discard = action == Action::discard;
  // Once a discard is registered, the staged update can no longer be taken for installable, even
  // if the discard itself fails later.
  if (work.discard)
    state->ready.reset();
  std::optional<catalog::VerifiedRelease> release = state->release;
  if (work.automatic)
    state->automatic_check_state = 2;
  state->started = true;
  // A copy is stored and the original goes to the caller. Both share the cancel flag through its
  // shared_ptr, which is how request_cancel reaches the running worker.
  state->work = work;
  snapshot.phase = phase_of(action);
  snapshot.progress.reset();
  snapshot.failure_code.reset();
  snapshot.cancel_requested = false;
  snapshot.operation_id = id;
  ++snapshot.state_revision;
  return Registered{std::move(work), std::move(release), snapshot};
}

void AppUpdateManager::progress(std::string_view operation_id, UpdatePhase phase,
                                std::uint64_t bytes, std::uint64_t total) {
  auto state = lock();
  if (!state || !(*state)->work || (*state)->work->operation_id != operation_id)
    return;
  auto& snapshot = (*state)->snapshot;
  snapshot.phase = phase;
  // A total of zero or more bytes than the total gives no progress at all. So 50 of 200 is shown,
  // while 50 of 0 and 250 of 200 clear the earlier figure.
  if (phase == UpdatePhase::downloading && total > 0 && bytes <= total)
    snapshot.progress = update_state::UpdateProgress{bytes, total};
  else
    snapshot.progress.reset();
  // The emit callback runs while the state lock is held, so it must not call back into a manager
  // method that locks.
  if (raise_revision(snapshot) && options_.emit)
    options_.emit(snapshot);
}

std::expected<std::optional<UpdateSnapshot>, UpdateError> AppUpdateManager::request_cancel(
    std::string_view operation_id) {
  // Filled under the lock and sent after it is released, so here the callback runs without the
  // lock.
  std::optional<UpdateSnapshot> copy;
  {
    CALDERMOSS_TRY(state, lock());
    auto& snapshot = state->snapshot;
    if (snapshot.operation_id != operation_id)
      return fail(UpdateError::preparation_invalid);
    // The id still matches but the unit has ended, so there is no flag left to set.
    if (!state->work)
      return std::optional<UpdateSnapshot>();
    if (!state->work->download)
      return fail(UpdateError::preparation_invalid);
    state->work->cancel->store(true, std::memory_order_release);
    snapshot.cancel_requested = true;
    CALDERMOSS_CHECK(raise_revision(snapshot));
    copy = snapshot;
  }
  if (options_.emit)
    options_.emit(*copy);
  return copy;
}

std::expected<std::optional<UpdateSnapshot>, UpdateError> AppUpdateManager::finish_state(
    std::string_view operation_id, Outcome outcome) {
  CALDERMOSS_TRY(state, lock());
  if (!state->work || state->work->operation_id != operation_id)
    return std::optional<UpdateSnapshot>();
  // Cleared before the outcome is applied, so a second call with the same id finds no unit and
  // answers none.
  state->work.reset();
  auto& snapshot = state->snapshot;
  snapshot.cancel_requested = false;
  snapshot.progress.reset();
  // Keeps the release and the operation id in the snapshot; only the staged update is dropped.
  const auto failed = [&](UpdateError error) {
    snapshot.phase = UpdatePhase::failed;
    snapshot.failure_code = error;
    state->ready.reset();
  };
  std::visit(
      [&](auto& ended) {
        using T = std::decay_t<decltype(ended)>;
        if constexpr (std::is_same_v<T, outcome::Settled>) {
          snapshot.phase = UpdatePhase::idle;
          state->ready.reset();
          state->release.reset();
          snapshot.release.reset();
          snapshot.operation_id.reset();
        } else if constexpr (std::is_same_v<T, outcome::Ready>) {
          snapshot.phase = UpdatePhase::ready;
          // The id of the staged record becomes the snapshot's id, which a later discard payload
          // is compared with.
          snapshot.operation_id = ended.update.record.id;
          snapshot.release = ended.update.summary;
          // Copied before the next line moves ended.update away.
          state->release = ended.update.release;
          state->ready = std::move(ended.update);
        } else if constexpr (std::is_same_v<T, outcome::Deferred>) {
          failed(UpdateError::unavailable);
        } else {
          failed(ended.error);
        }
      },
      outcome);
  CALDERMOSS_CHECK(raise_revision(snapshot));
  return std::optional<UpdateSnapshot>(snapshot);
}

bool AppUpdateManager::update_idle() {
  auto state = lock();
  return state && !(*state)->work;
}

bool AppUpdateManager::installation_in_progress() {
  auto state = lock();
  return !state || ((*state)->work && (*state)->work->installing);
}

}  // namespace caldermoss::app_updates::update_manager
