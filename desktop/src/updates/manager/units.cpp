// Starting units of work and the page's requests that start them: status, download, cancel,
// the runtime's health notice and the manual download page.

#include "result/try.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::updates::update_manager {
namespace {

using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// In these phases a snapshot promises more to come. If no unit runs behind it, status and
// runtime_healthy each start a restore so that the page is not left waiting.
bool settling(UpdatePhase phase) {
  return phase == UpdatePhase::verifying || phase == UpdatePhase::preparing;
}

}  // namespace

// The whole set is replaced at once and never edited in place. A caller that took the old set
// through hooks() keeps it alive until it is done, so no hook runs under hooks_mutex_.
void AppUpdateManager::connect(Hooks hooks) {
  auto connected = std::make_shared<const Hooks>(std::move(hooks));
  std::lock_guard guard(hooks_mutex_);
  hooks_ = std::move(connected);
}

std::shared_ptr<const Hooks> AppUpdateManager::hooks() const {
  std::lock_guard guard(hooks_mutex_);
  return hooks_;
}

// An emit given in the options takes the place of the connected hook; the two are never both
// called.
void AppUpdateManager::emit(const UpdateSnapshot& snapshot) const {
  if (options_.emit) {
    options_.emit(snapshot);
    return;
  }
  const auto hooked = hooks();
  if (hooked->emit)
    hooked->emit(snapshot);
}

void AppUpdateManager::emit_policy(const update_preferences::UpdatePolicy& policy) const {
  const auto hooked = hooks();
  if (hooked->emit_policy)
    hooked->emit_policy(policy);
}

std::shared_ptr<update_preferences::UpdatePreferences> AppUpdateManager::preferences() const {
  const auto hooked = hooks();
  return hooked->preferences ? hooked->preferences() : nullptr;
}

// A state that cannot be locked reads as none, so the caller waits the long interval instead of
// retrying soon.
AutomaticRetry AppUpdateManager::automatic_retry() {
  auto state = lock();
  return state ? (*state)->automatic_check_state : AutomaticRetry::none;
}

// An empty result means that no lock is needed: the action is another one, or no hook is
// connected. A hook that answers with an empty lock becomes an error, so callers need not tell the
// two apart.
std::expected<std::optional<transaction_store::TransferLock>, UpdateError>
AppUpdateManager::transfer_owner(Action action) const {
  if (action != Action::download && action != Action::discard)
    return std::nullopt;
  const auto hooked = hooks();
  if (!hooked->transfer_owner)
    return std::nullopt;
  CALDERMOSS_TRY(taken, hooked->transfer_owner());
  if (!taken)
    return fail(UpdateError::unavailable);
  return taken;
}

std::expected<UpdateSnapshot, UpdateError> AppUpdateManager::launch(
    Registered unit, std::optional<transaction_store::TransferLock> transfer) {
  CALDERMOSS_TRY(copy, snapshot());
  // Announced before the unit is handed over, so the page hears of the new unit ahead of anything
  // its runner reports.
  emit(copy);
  if (const auto hooked = hooks(); hooked->launch)
    hooked->launch(Launch{std::move(unit), std::move(transfer)});
  return copy;
}

std::expected<UpdateSnapshot, UpdateError> AppUpdateManager::start(
    Action action, std::optional<std::string_view> payload) {
  // The transfer lock comes first: when it is refused, nothing has been registered that would need
  // undoing. When registration fails instead, the lock goes out of scope on return.
  CALDERMOSS_TRY(transfer, transfer_owner(action));
  CALDERMOSS_TRY(unit, register_work(action, payload));
  return launch(std::move(unit), std::move(transfer));
}

std::expected<UpdateSnapshot, UpdateError> AppUpdateManager::download(
    std::string_view catalog_digest) {
  CALDERMOSS_TRY(transfer, transfer_owner(Action::download));
  CALDERMOSS_TRY(unit, register_work(Action::download, catalog_digest));
  // Reached only once the download is registered, so a refused request leaves the suppression as
  // it was. A failure to store the change is ignored and the download still goes ahead.
  if (auto preferences = this->preferences()) {
    (void)preferences->set_download_suppression(std::nullopt);
    if (auto view = preferences->view())
      emit_policy(*view);
  }
  return launch(std::move(unit), std::move(transfer));
}

std::expected<UpdateSnapshot, UpdateError> AppUpdateManager::cancel(std::string_view operation_id) {
  // An error ends the call here; only a successful but empty answer leads on to the discard below.
  CALDERMOSS_TRY(cancelled, request_cancel(operation_id));
  if (cancelled)
    return std::move(*cancelled);
  // Nothing runs: what that operation staged is discarded instead.
  return start(Action::discard, operation_id);
}

std::expected<UpdateSnapshot, UpdateError> AppUpdateManager::status() {
  // Decided under the lock but acted on after it is released, because start locks the same mutex,
  // which is not recursive.
  std::optional<Action> begin;
  {
    CALDERMOSS_TRY(state, lock());
    if (!state->work && !state->started)
      begin = Action::startup;
    else if (!state->work && settling(state->snapshot.phase))
      begin = Action::restore;
  }
  // A failed start returns before status_seen is set, so the next query still counts as the first
  // one.
  if (begin)
    CALDERMOSS_CHECK(start(*begin));
  {
    CALDERMOSS_TRY(state, lock());
    // Tested and set under one lock, so of several simultaneous queries only one goes on to start
    // the schedule.
    if (state->status_seen)
      return state->snapshot;
    state->status_seen = true;
  }
  if (auto preferences = this->preferences()) {
    CALDERMOSS_TRY(view, preferences->view());
    if (view.channel_configured && view.preferences_available) {
      // An empty `begin` compares unequal to startup. A first query that finds a unit already
      // running therefore passes false.
      if (const auto hooked = hooks(); hooked->start_schedule)
        hooked->start_schedule(begin == Action::startup);
    }
  }
  return snapshot();
}

std::expected<void, UpdateError> AppUpdateManager::runtime_healthy() {
  {
    auto state = lock();
    if (!state)
      return {};
    // Only a restoring unit keeps the notice, in health_pending; during other work it is dropped
    // and still answered with success.
    if ((*state)->work) {
      if ((*state)->work->restores)
        (*state)->health_pending = true;
      return {};
    }
    // Before the start-up unit has been started, or in a phase that is not settling, there is
    // nothing to restore.
    if (!(*state)->started || !settling((*state)->snapshot.phase))
      return {};
  }
  CALDERMOSS_CHECK(start(Action::restore));
  return {};
}

std::expected<void, UpdateError> AppUpdateManager::open_discovered_download(std::string_view id) {
  std::string address;
  {
    CALDERMOSS_TRY(state, lock());
    if (state->work || state->snapshot.phase != UpdatePhase::idle)
      return fail(UpdateError::unavailable);
    if (!state->discovery || state->discovery->digest != id)
      return fail(UpdateError::preparation_invalid);
    CALDERMOSS_TRY(now, options_.now());
    if (!state->discovery->valid_at(now))
      return fail(UpdateError::expired);
    CALDERMOSS_TRY(compared, state->discovery->compare(catalog_contracts::kRunningTarget,
                                                       options_.current_version));
    if (compared.entry == nullptr)
      return fail(UpdateError::target_mismatch);
    const auto& summary = state->snapshot.discovery;
    // The entry must be newer than the running version, and the summary shown to the page must
    // carry the same id and not be marked automatic.
    if (compared.comparison != discovery::Comparison::newer || !summary || summary->id != id ||
        summary->automatic)
      return fail(UpdateError::preparation_invalid);
    // Copied out as a string, so nothing guarded by the lock is needed once it is released.
    address = compared.entry->installer.url;
  }
  // The opener may take a while; the manager is not held meanwhile.
  const auto hooked = hooks();
  // Only the installer page itself, never another scheme the discovery might carry.
  if (!hooked->open_url || !address.starts_with("https://"))
    return fail(UpdateError::unavailable);
  if (!hooked->open_url(address))
    return fail(UpdateError::unavailable);
  return {};
}

}  // namespace caldermoss::updates::update_manager
