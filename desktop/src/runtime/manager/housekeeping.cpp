/*
 * Completes an activation once its runtime has been found healthy, and clears up after the runtime
 * it displaced. The first method retires the displaced files, records the health in the update
 * transaction while waiting out a busy store, and keeps the permit it was given. The second uses
 * that permit once, after shutdown. The permit is the state they share; mutex_ is held just to
 * swap it, not during disk work or waits.
 */
#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::runtime::manager {

namespace {

namespace codes = error::codes;

// How long a busy update store is waited for, and the longest pause between two attempts.
constexpr async_runtime::Duration kBusyRetryWindow = std::chrono::seconds(10);
constexpr async_runtime::Duration kBusyRetryPause = std::chrono::milliseconds(100);
// Ten seconds of pauses of 100 ms make 100 attempts, so the count also ends the loop if the clock
// does not advance.
constexpr int kBusyAttempts = 100;

}  // namespace

// Dereferences the transaction and the clock without a check; the constructor fills in both when
// the configuration leaves them empty.
std::expected<void, RuntimeSetupError> RuntimeSetupManager::finish_runtime_housekeeping(
    const RuntimeHealthClaim& claim, const std::function<bool()>& health_is_current) {
  update_transaction::UpdateTransaction& transaction = *config_.transaction;
  if (!config_.app_data_dir)
    return std::unexpected(codes::app_data_unavailable);
  const std::filesystem::path& data_dir = *config_.app_data_dir;
  const async_runtime::Clock& clock = *config_.clock;
  const update_runtime::RuntimeActivation& activation = claim.activation;

  retirement::RuntimeHealthProof proof{activation.requirement, activation.active_key,
                                       claim.deadline, health_is_current, &clock};
  auto retired = config_.read_manifest
                     ? retirement::retire_verified(data_dir, activation, proof, claim.identity,
                                                   config_.read_manifest, transaction)
                     : retirement::retire_after_health(data_dir, activation, proof, claim.identity,
                                                       transaction);
  // Recording needs to know whether the previous files were removed, so a failed retirement ends
  // here with nothing recorded.
  if (!retired)
    return std::unexpected(retired.error());

  // Deadline and health are asked again on each attempt, since either may have changed during the
  // pause before it.
  const auto attempt = [&]() -> std::expected<void, RuntimeSetupError> {
    if (clock.now() >= claim.deadline)
      return std::unexpected(codes::verification_timed_out);
    if (!health_is_current || !health_is_current())
      return std::unexpected(codes::health_unconfirmed);
    auto recorded =
        transaction.record_runtime_healthy(data_dir, activation, retired->previous_removed);
    if (!recorded)
      return std::unexpected(update_transaction::runtime_code(recorded.error()));
    return {};
  };
  const auto retry_until = clock.now() + kBusyRetryWindow;
  // With four seconds left to the claim's deadline the pauses stop there, not at ten; the next
  // attempt then reports the timeout.
  const auto wait_limit = std::min(retry_until, claim.deadline);
  std::expected<void, RuntimeSetupError> recorded;
  for (int tries = 0;; ++tries) {
    // The last attempt's answer is final, whatever it is.
    if (tries == kBusyAttempts) {
      recorded = proof.current() ? attempt() : std::unexpected(codes::health_unconfirmed);
      break;
    }
    recorded = attempt();
    // Busy is the one error worth another attempt; success and other errors end the loop at once.
    if (recorded || recorded.error() != codes::update_store_busy || clock.now() >= retry_until)
      break;
    // With 30 ms left the pause is 30 ms, not 100.
    const auto pause = std::min(wait_limit - clock.now(), kBusyRetryPause);
    if (pause > async_runtime::Duration::zero())
      (void)async_runtime::sleep_for(clock, pause, {});
  }
  if (!recorded)
    return recorded;

  // The old permit, if any, goes out of scope after the lock.
  std::optional<retirement::RetirementPermit> kept = std::move(retired->permit);
  {
    locking::Lock lock(mutex_);
    retirement_permit_.swap(kept);
  }
  if (transaction.retire_predecessor(data_dir, activation))
    log::always("Previous update files were retained.");
  // Comes last and outside the lock, when the health is recorded and the permit stored.
  notify_runtime_healthy();
  return {};
}

// Swapping the permit out under the lock means that a second call finds none and does nothing.
void RuntimeSetupManager::retry_runtime_retirement_after_shutdown() {
  std::optional<retirement::RetirementPermit> permit;
  {
    locking::Lock lock(mutex_);
    permit.swap(retirement_permit_);
  }
  if (!permit || !config_.app_data_dir)
    return;
  if (!std::move(*permit).after_shutdown(*config_.app_data_dir, *config_.transaction))
    log::always("Displaced local runtime files were retained.");
}

}  // namespace caldermoss::runtime::manager
