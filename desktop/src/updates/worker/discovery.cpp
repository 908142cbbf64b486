// The discovery check as a unit runs it, and what a finished check means for the update store:
// the replay floor of discovery records, the renewal catalog of a staged package found again,
// and the cancellation of one that is no longer offered.

#include "result/try.hpp"
#include "updates/transaction/store/transaction_store.hpp"
#include "updates/worker/worker.hpp"

namespace caldermoss::updates::update_worker {
namespace {

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Reads the clock on every call, so a record that runs out between two steps is caught at the next
// one. A clock failure is passed on as it is.
std::expected<void, UpdateError> inside(const discovery::Discovery& discovery,
                                        const metadata::UnixClock& now) {
  CALDERMOSS_TRY(seconds, now());
  if (!discovery.valid_at(seconds))
    return fail(UpdateError::expired);
  return {};
}

// Filled by position, so the order must follow the fields of `CheckedDiscovery`. The two times
// have the same type, and swapping them would still compile.
transaction_store::CheckedDiscovery stored_form(const discovery::Discovery& discovery) {
  return {discovery.environment, discovery.generation, discovery.digest, discovery.issued_at,
          discovery.expires_at};
}

}  // namespace

// True when the release found is the package already staged, false otherwise, also when nothing is
// staged. The store stays open, and so locked, for the whole call.
std::expected<bool, UpdateError> reconcile_staged(
    const std::filesystem::path& app_data_directory, const Found& found,
    const transaction_state::EnvironmentOrigins& origins, std::string_view running_version,
    const metadata::UnixClock& now) {
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
  const auto& discovery = found.checked.discovery;
  CALDERMOSS_TRY(stored, store.read());
  // Only a ready package of another version in this environment is judged here.
  if (stored && (stored->binding.environment != discovery.environment ||
                 stored->stage != transaction_state::TransactionStage::ready ||
                 stored->binding.app_version == running_version))
    stored.reset();
  // Compares the package only; the full bindings may still differ, which is the renewal case
  // below. Without a found release this is false, so a staged package is then cancelled.
  const bool same =
      stored && found.release &&
      catalog::ReleaseBinding::same_package(found.release->binding(), stored->binding);
  CALDERMOSS_CHECK(store.validate());
  CALDERMOSS_CHECK(inside(discovery, now));

  // Runs on both accepting paths below, after the replay checks, so a rejected record changes
  // nothing in the store.
  const auto reconcile = [&]() -> std::expected<void, UpdateError> {
    if (stored) {
      if (same) {
        const auto binding = found.release->binding();
        // The same package under a newer catalog: that catalog renews it at the next start.
        if (binding != stored->binding)
          CALDERMOSS_CHECK(
              store.write_renewal(binding.environment, found.release->catalog_bytes()));
      } else {
        // Superseded: it must not be installed any more.
        auto cancelled = *stored;
        // A continuing write must raise the revision it read by exactly one: a stored revision 3
        // is written as 4 with 3 expected.
        cancelled.revision = stored->revision + 1;
        cancelled.stage = transaction_state::TransactionStage::failed;
        cancelled.failure_code = std::string(error::code(UpdateError::cancelled));
        CALDERMOSS_CHECK(store.write_with_installed_app(
            cancelled, transaction_store::WriteMode::continuing, stored->revision, std::nullopt));
      }
    }
    if (found.release)
      CALDERMOSS_CHECK(store.accept_floor(*found.release));
    return {};
  };

  // With a floor of 7, generation 6 is rejected, 7 passes only with the same digest, and 8 goes on
  // to raise the floor.
  CALDERMOSS_TRY(floor, store.discovery_floor(discovery.environment));
  if (floor && floor->generation > discovery.generation)
    return fail(UpdateError::replay_rejected);
  // The usual branch after `check_discovery`, which has already recorded this floor; the selection
  // is not written a second time.
  if (floor && floor->generation == discovery.generation) {
    if (floor->sha256 != discovery.digest)
      return fail(UpdateError::replay_rejected);
    CALDERMOSS_CHECK(inside(discovery, now));
    CALDERMOSS_CHECK(reconcile());
    return same;
  }
  // Reconciling first means that a failure there leaves the discovery floor where it was, and the
  // same record can be tried again.
  CALDERMOSS_CHECK(reconcile());
  // The floor is written with the selection it goes with, inside the record's window.
  CALDERMOSS_CHECK(
      store.accept_selection(stored_form(discovery), found.checked.described.selection, now));
  CALDERMOSS_CHECK(inside(discovery, now));
  return same;
}

// The store is opened twice for short scopes, so its exclusive lock is not held during either
// network fetch.
std::expected<Found, UpdateError> check_discovery(
    const Configuration& configuration, AppUpdateManager& manager,
    const transaction_state::EnvironmentOrigins& origins, const metadata::FetchOptions& fetch) {
  const auto& now = manager.options().now;
  const auto& running = manager.options().current_version;
  CALDERMOSS_TRY(checked, discovery_check::check(configuration.trust, running, fetch, now));
  Found found{std::move(checked), std::nullopt};
  // Refers into `found`, which must therefore stay in place until the function returns.
  const auto& selection = found.checked.described.selection;
  {
    CALDERMOSS_TRY(store,
                   transaction_store::TransactionStore::open(configuration.directory, origins));
    CALDERMOSS_CHECK(store.accept_selection(stored_form(found.checked.discovery), selection, now));
  }
  CALDERMOSS_CHECK(manager.accepted_selection(selection));

  const auto& pending = found.checked.described.pending_catalog;
  // Nothing newer is offered, yet the selection has already been stored. The result carries no
  // release.
  if (!pending)
    return found;
  CALDERMOSS_TRY(bytes, metadata::fetch_catalog(pending->url, fetch));
  catalog::CatalogFloor floor;
  {
    // Read after the fetch, as is the clock below, so a floor raised or time passed during the
    // download counts in the verification.
    CALDERMOSS_TRY(store,
                   transaction_store::TransactionStore::open(configuration.directory, origins));
    CALDERMOSS_TRY_ASSIGN(floor, store.floor(configuration.trust.environment()));
  }
  CALDERMOSS_TRY(seconds, now());
  catalog::VerificationContext context{*pending, configuration.trust, floor, running, seconds};
  CALDERMOSS_TRY(release, catalog::verify_catalog(bytes, context));
  // A catalog that verifies is still refused unless the accepted selection permits its release.
  if (!selection.permits(release.binding()))
    return fail(UpdateError::requirement_mismatch);
  found.release = std::move(release);
  return found;
}

// Only reads, with the same test that `reconcile_staged` uses to pick a package to judge. With
// 1.4.0 ready the answer is true while 1.3.0 runs and false once 1.4.0 itself runs.
std::expected<bool, UpdateError> discover_before_restore(
    const std::filesystem::path& app_data_directory, Environment environment,
    const transaction_state::EnvironmentOrigins& origins, std::string_view running_version) {
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(stored, store.read());
  return stored && stored->binding.environment == environment &&
         stored->stage == transaction_state::TransactionStage::ready &&
         stored->binding.app_version != running_version;
}

}  // namespace caldermoss::updates::update_worker
