// How units end: a finished discovery published, any other outcome turned into the snapshot, and
// whether the ready update may still be installed when a restart is being prepared.

#include <type_traits>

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

// Refuses at the ceiling instead of passing it, and leaves the revision as it was.
std::expected<void, UpdateError> raise_revision(UpdateSnapshot& snapshot) {
  if (snapshot.state_revision >= kMaxStateRevision)
    return fail(UpdateError::unavailable);
  ++snapshot.state_revision;
  return {};
}

CheckResult check_result(discovery::Comparison comparison) {
  switch (comparison) {
    case discovery::Comparison::current:
      return CheckResult::up_to_date;
    case discovery::Comparison::ahead:
      return CheckResult::ahead;
    case discovery::Comparison::newer:
      return CheckResult::available;
    case discovery::Comparison::unavailable:
      break;
  }
  return CheckResult::no_release;
}

bool matches(const discovery_check::Selection& selection, const catalog::ReleaseBinding& binding) {
  return selection.permits(binding);
}

}  // namespace

// The match is on the package, through same_package, not on the whole release. The caller receives
// a copy, which stays usable after the lock is gone and the held update is replaced.
std::expected<std::optional<transaction_recovery::ReadyUpdate>, UpdateError>
AppUpdateManager::held_package(const catalog::VerifiedRelease& release) {
  CALDERMOSS_TRY(state, lock());
  if (state->ready &&
      catalog::ReleaseBinding::same_package(state->ready->release.binding(), release.binding()))
    return std::optional(*state->ready);
  return std::optional<transaction_recovery::ReadyUpdate>();
}

std::expected<void, UpdateError> AppUpdateManager::accepted_selection(
    discovery_check::Selection selection) {
  // Copied first because the selection is moved into the state before the preferences need its
  // version.
  const auto version = selection.version;
  {
    CALDERMOSS_TRY(state, lock());
    // The selection is in force from here on, even if storing the version fails below.
    // finish_state measures the offered release and the ready package against it.
    state->selection = std::move(selection);
  }
  auto preferences = this->preferences();
  if (!preferences)
    return {};
  CALDERMOSS_TRY(policy, preferences->set_available_version(version));
  emit_policy(policy);
  return {};
}

// Publishes a finished check in one step under the lock. Every refusal comes before the first
// change to the state, so a cancelled, expired or failed publication leaves the unit registered
// for finish_state to end. None means the unit is no longer the registered one.
std::expected<std::optional<UpdateSnapshot>, UpdateError> AppUpdateManager::complete_discovery(
    const Work& work, outcome::Discovered discovered) {
  update_preferences::UpdatePolicy policy;
  UpdateSnapshot copy;
  {
    CALDERMOSS_TRY(state, lock());
    if (!state->work || state->work->operation_id != work.operation_id)
      return std::optional<UpdateSnapshot>();
    if (work.cancel.stop_requested())
      return fail(UpdateError::cancelled);
    if (state->snapshot.state_revision >= kMaxStateRevision)
      return fail(UpdateError::unavailable);
    const auto& checked = discovered.checked;
    const auto& summary = checked.described.summary;
    const CheckResult result = check_result(summary.comparison);
    CALDERMOSS_TRY(now, options_.now());
    // The check may have taken long enough for its discovery to run out, so its validity is judged
    // at the moment of publishing.
    if (!checked.discovery.valid_at(now))
      return fail(UpdateError::expired);
    std::optional<update_state::ReleaseSummary> release_summary;
    if (discovered.release) {
      CALDERMOSS_TRY_ASSIGN(release_summary,
                            update_state::ReleaseSummary::from_release(
                                *discovered.release, update_state::RuntimeReuse::undecided));
    }
    CALDERMOSS_TRY(later, options_.now());
    // Only a newer version is recorded as available: the one of the release itself when there is
    // one, otherwise the one the check's summary names. For any other comparison it stays empty.
    std::optional<std::string> available;
    if (summary.comparison == discovery::Comparison::newer && release_summary)
      available = release_summary->version;
    else if (summary.comparison == discovery::Comparison::newer)
      available = summary.version;
    auto preferences = this->preferences();
    if (preferences) {
      // The preferences are written before the snapshot changes, so a failure here returns with
      // the state still as it was.
      CALDERMOSS_TRY_ASSIGN(policy,
                            preferences->finish_discovery(result, std::nullopt, later, available));
    }

    auto& snapshot = state->snapshot;
    // A package already held wins over a mere offer: the phase becomes ready and the operation id
    // is that of the package's own record, not of this check. Without one, a release gives
    // available and no release gives idle.
    if (discovered.ready) {
      snapshot.phase = UpdatePhase::ready;
      snapshot.release = discovered.ready->summary;
      snapshot.operation_id = discovered.ready->record.id;
    } else {
      snapshot.phase = discovered.release ? UpdatePhase::available : UpdatePhase::idle;
      snapshot.release = release_summary;
      snapshot.operation_id.reset();
    }
    snapshot.discovery = summary;
    if (preferences)
      snapshot.last_checked_at = policy.last_checked_at;
    snapshot.failure_code.reset();
    snapshot.progress.reset();
    snapshot.cancel_requested = false;
    // The release is moved out only here, after the phase and the summary have been derived from
    // it.
    state->release = std::move(discovered.release);
    state->discovery = checked.discovery;
    state->ready = std::move(discovered.ready);
    state->work.reset();
    // The ceiling was tested at the top and the lock has been held since, so this increment stays
    // within range.
    ++snapshot.state_revision;
    copy = snapshot;
  }
  // The policy is announced after the lock is released, from the copy taken above.
  if (this->preferences())
    emit_policy(policy);
  return std::optional(std::move(copy));
}

// Ends a unit with any outcome except a discovery, which complete_discovery publishes. None means
// another unit is registered or none is, and nothing is changed.
std::expected<std::optional<UpdateSnapshot>, UpdateError> AppUpdateManager::finish_state(
    std::string_view operation_id, Outcome outcome) {
  CALDERMOSS_TRY(state, lock());
  if (!state->work || state->work->operation_id != operation_id)
    return std::optional<UpdateSnapshot>();
  // The unit is taken out before the outcome is looked at, so the manager is free for the next one
  // whatever follows. The copy is kept because the branches below still need its flags and its
  // previous operation id.
  const Work work = std::move(*state->work);
  state->work.reset();
  auto& snapshot = state->snapshot;
  snapshot.cancel_requested = false;
  snapshot.progress.reset();

  // Whether the held ready package may still be installed.
  const auto acceptable = [&] {
    if (!state->ready)
      return false;
    const auto binding = state->ready->release.binding();
    if (state->selection && !matches(*state->selection, binding))
      return false;
    auto now = options_.now();
    return now && state->ready->release.valid_at(*now);
  };
  // Common end of failed and deferred units: the ready package is always given up, while an
  // offered release stays unless the selection of this check excludes it. A check that merely lost
  // its connection therefore does not withdraw the offer.
  const auto failed = [&](UpdateError error) {
    // A check whose selection moved away from the offered release no longer offers it.
    if (work.check && state->selection && state->release &&
        !matches(*state->selection, state->release->binding())) {
      state->release.reset();
      state->discovery.reset();
      snapshot.release.reset();
      snapshot.discovery.reset();
    }
    snapshot.phase = UpdatePhase::failed;
    snapshot.failure_code = error;
    state->ready.reset();
  };

  bool discovered = false;
  std::visit(
      [&](auto& ended) {
        using T = std::decay_t<decltype(ended)>;
        if constexpr (std::is_same_v<T, outcome::Settled>) {
          snapshot.phase = UpdatePhase::idle;
          state->ready.reset();
          state->release.reset();
          snapshot.release.reset();
          snapshot.operation_id.reset();
        } else if constexpr (std::is_same_v<T, outcome::Discovered>) {
          // Only noted here, since returning from the visitor would not leave the function; the
          // refusal follows after the visit, with the unit already cleared.
          discovered = true;
        } else if constexpr (std::is_same_v<T, outcome::Ready>) {
          snapshot.phase = UpdatePhase::ready;
          snapshot.operation_id = ended.update.record.id;
          snapshot.release = ended.update.summary;
          // The release is copied before the update that contains it is moved away on the next
          // line.
          state->release = ended.update.release;
          state->ready = std::move(ended.update);
        } else if constexpr (std::is_same_v<T, outcome::Current>) {
          const auto& current = ended.update;
          snapshot.phase = current.phase;
          // Healthy together with a predecessor is published with health_failed, so the phase
          // alone does not tell the whole result. Every other combination clears the code.
          if (current.phase == UpdatePhase::healthy && current.has_predecessor)
            snapshot.failure_code = UpdateError::health_failed;
          else
            snapshot.failure_code.reset();
          state->ready.reset();
          state->release = current.release;
          snapshot.release = current.summary;
          snapshot.operation_id = current.id;
        } else if constexpr (std::is_same_v<T, outcome::Unchanged>) {
          // The phase and the held release stay as they are; only the operation id goes back to
          // the one from before this unit.
          snapshot.operation_id = work.previous_operation_id;
        } else if constexpr (std::is_same_v<T, outcome::Deferred>) {
          // Records which kind of retry is due before waking whoever waits on it.
          // begin_check_attempt sets it back to none once a check really begins.
          state->automatic_check_state =
              work.restores ? AutomaticRetry::startup : AutomaticRetry::automatic;
          notify_.notify();
          failed(UpdateError::unavailable);
        } else {
          // Only these two errors count as being offline. With a valid ready package, a check
          // ending in transfer_failed stays ready, while one ending in artifact_invalid fails and
          // drops the package.
          const bool offline = ended.error == UpdateError::transfer_failed ||
                               ended.error == UpdateError::deadline_exceeded;
          if (offline && work.check && acceptable()) {
            // A check that lost the network keeps a ready update that is still valid.
            snapshot.phase = UpdatePhase::ready;
            snapshot.operation_id = work.previous_operation_id;
            snapshot.failure_code.reset();
          } else {
            failed(ended.error);
          }
        }
      },
      outcome);
  if (discovered)
    return fail(UpdateError::preparation_invalid);
  CALDERMOSS_CHECK(raise_revision(snapshot));
  return std::optional<UpdateSnapshot>(snapshot);
}

// Works in two steps: a verdict under the lock, then, only for an expired or excluded release,
// retiring the package through under_preparation. Success means the package may be installed; the
// retiring path still returns the error that caused it.
std::expected<void, UpdateError> AppUpdateManager::restart_status(
    std::string_view operation_id, const std::filesystem::path& app_data_directory,
    const std::function<std::expected<std::uint64_t, UpdateError>()>& space,
    const UnderPreparation& under_preparation,
    const transaction_state::EnvironmentOrigins& origins) {
  std::uint64_t revision = 0;
  std::expected<void, UpdateError> verdict;
  {
    CALDERMOSS_TRY(state, lock());
    const auto& ready = state->ready;
    // The id must match both the snapshot and the package's own record, and no unit may be
    // running. Otherwise the request belongs to an earlier state and nothing is judged.
    if (!ready || state->work || state->snapshot.phase != UpdatePhase::ready ||
        state->snapshot.operation_id != operation_id || ready->record.id != operation_id)
      return fail(UpdateError::preparation_invalid);
    verdict = [&]() -> std::expected<void, UpdateError> {
      CALDERMOSS_TRY(now, options_.now());
      if (!ready->release.valid_at(now))
        return fail(UpdateError::expired);
      CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
      CALDERMOSS_TRY(selection, store.selection(ready->release.binding().environment));
      // The selection is read from the store, not from the one in memory. If none is stored for
      // this environment, nothing is excluded.
      if (selection && !selection->permits(ready->release.binding()))
        return fail(UpdateError::requirement_mismatch);
      CALDERMOSS_TRY(available, space());
      if (available < ready->reserved_install_bytes)
        return fail(UpdateError::disk_insufficient);
      return {};
    }();
    // Too little space or a failed read can pass, so those errors are returned with the package
    // still ready for another try. An expired or excluded release is not kept.
    if (verdict || (verdict.error() != UpdateError::expired &&
                    verdict.error() != UpdateError::requirement_mismatch))
      return verdict;
    // The lock is released before under_preparation takes over, so the revision marks the state
    // that was judged. If it was 7 and is 8 when the callback runs, the retirement is refused.
    revision = state->snapshot.state_revision;
  }
  // The ready package is retired only while the preparation that asked is still fenced.
  const UpdateError code = verdict.error();
  std::optional<UpdateSnapshot> retired;
  auto done = under_preparation([&]() -> std::expected<void, UpdateError> {
    CALDERMOSS_TRY(state, lock());
    auto& snapshot = state->snapshot;
    if (snapshot.state_revision != revision)
      return fail(UpdateError::preparation_invalid);
    CALDERMOSS_CHECK(raise_revision(snapshot));
    state->ready.reset();
    snapshot.phase = UpdatePhase::failed;
    snapshot.operation_id.reset();
    // The snapshot shows an excluded release as preparation_invalid, while the caller still
    // receives requirement_mismatch from the verdict.
    snapshot.failure_code =
        code == UpdateError::expired ? UpdateError::expired : UpdateError::preparation_invalid;
    retired = snapshot;
    return {};
  });
  if (!done)
    return std::unexpected(done.error());
  // Filled only when the callback ran to its end, and announced after its lock is gone.
  if (retired)
    emit(*retired);
  return verdict;
}

}  // namespace caldermoss::updates::update_manager
