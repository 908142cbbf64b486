// What follows an accepted health proof, on a real store: retiring the versions the activation
// replaced, recording the runtime's health with a bounded wait for a busy update store, and a
// retirement the install lock held back finishing at shutdown.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "../retirement/retirement_fixture.hpp"
#include "async_runtime/clock.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::runtime::manager {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using namespace std::chrono_literals;
using update_transaction::UpdateError;

// Puts a real manager on the inherited version store and scripted transaction, so the tests call
// housekeeping directly and no setup run is needed; the installer only answers setup_failed.
class RuntimeHousekeeping : public retirement::testing::VersionRetirement {
 protected:
  void SetUp() override {
    VersionRetirement::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop too before
    // it builds on what the base prepared.
    if (IsSkipped())
      return;
    ManagerConfig config;
    config.runtime = runtime;
    config.app_data_dir = data.path();
    config.install = [](RuntimeSetupManager&, SetupMode, std::stop_token) -> SetupOutcome {
      return std::unexpected(codes::setup_failed);
    };
    // The fixture owns the transaction; the manager only borrows it.
    config.transaction = std::shared_ptr<update_transaction::UpdateTransaction>(
        std::shared_ptr<void>(), &transaction);
    config.read_manifest = reader();
    config.clock = &clock;
    config.runtime_healthy = [this] { ++updates_told; };
    // Runs on each sleep of the clock. Once the time reaches busy_until the scripted answer turns
    // into success, so the next attempt is accepted; without busy_until the answer stays as the
    // test set it.
    clock.on_sleep = [this] {
      ++pauses;
      if (busy_until && clock.now() >= *busy_until)
        transaction.healthy_answer = {};
    };
    manager = RuntimeSetupManager::create(std::move(config));
  }
  void TearDown() override { runtime->shutdown(); }

  // Each call counts the window from the present time, so a second housekeeping in one test starts
  // with a full kHealthWindow even after the clock has moved.
  RuntimeHealthClaim claim() {
    return {activation, clock.now() + kHealthWindow, identity(key), {}};
  }

  // health_current is read when the manager asks, not when the claim is made.
  std::expected<void, RuntimeSetupError> housekeep() {
    return manager->finish_runtime_housekeeping(claim(), [this] { return health_current; });
  }

  std::shared_ptr<async_runtime::Runtime> runtime = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<RuntimeSetupManager> manager;
  bool health_current = true;
  std::optional<async_runtime::TimePoint> busy_until;
  int pauses = 0;
  int updates_told = 0;
};

TEST_F(RuntimeHousekeeping, AProofRetiresWhatTheActivationReplacedAndRecordsTheHealth) {
  ASSERT_TRUE(housekeep());
  EXPECT_FALSE(fs::exists(version(previous)));
  EXPECT_FALSE(fs::exists(version(oldest)));
  EXPECT_TRUE(fs::is_directory(version(key)));
  // The recorded flag is true here, where the replaced versions are gone, and false in the test
  // that holds the install lock.
  EXPECT_EQ(transaction.healthy, std::vector<bool>{true});

  // Nothing was kept for shutdown.
  manager->retry_runtime_retirement_after_shutdown();
  EXPECT_EQ(transaction.healthy, std::vector<bool>{true});
}

TEST_F(RuntimeHousekeeping, OnceTheHealthIsRecordedThePredecessorGoesAndUpdatesAreTold) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(housekeep());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(transaction.predecessor_retirements, 1);
  EXPECT_EQ(updates_told, 1);

  transaction.predecessor_answer = "UPDATE_STAGE_INVALID";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(housekeep()) << "kept files do not fail the housekeeping";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Previous update files were retained.\n");
  EXPECT_EQ(updates_told, 2);

  // A health that could not be recorded retires nothing more and tells nobody.
  transaction.healthy_answer = std::unexpected(UpdateError::transaction_invalid);
  // The counters checked below stay at 2, one from each of the two housekeepings that succeeded
  // above.
  ASSERT_FALSE(housekeep());
  EXPECT_EQ(transaction.predecessor_retirements, 2);
  EXPECT_EQ(updates_told, 2);
}

TEST_F(RuntimeHousekeeping, ABusyInstallLockLeavesTheRetirementToShutdown) {
  {
    // The enclosing block matters: the lock is released at its closing brace, before the shutdown
    // retry that needs it.
    auto held = store.acquire_lock();
    ASSERT_TRUE(held);
    // A retirement that cannot get the lock does not fail the housekeeping; the health is still
    // recorded, with false.
    ASSERT_TRUE(housekeep());
    EXPECT_TRUE(fs::is_directory(version(previous)));
    EXPECT_EQ(transaction.healthy, std::vector<bool>{false});
  }
  manager->retry_runtime_retirement_after_shutdown();
  EXPECT_FALSE(fs::exists(version(previous)));
  EXPECT_FALSE(fs::exists(version(oldest)));
  EXPECT_EQ(transaction.healthy, (std::vector<bool>{false, true}));

  // The permit is used once.
  manager->retry_runtime_retirement_after_shutdown();
  EXPECT_EQ(transaction.healthy, (std::vector<bool>{false, true}));
}

TEST_F(RuntimeHousekeeping, ABusyUpdateStoreIsWaitedForTenSecondsAtMost) {
  transaction.healthy_answer = std::unexpected(UpdateError::unavailable);
  busy_until = clock.now() + 3s;
  const auto start = clock.now();
  ASSERT_TRUE(housekeep());
  EXPECT_GE(clock.now() - start, 3s);
  // One attempt comes first and one follows each pause, so there is one attempt more than there
  // are pauses. The pause counter is not reset for the second part, which is why the comparison is
  // not repeated there.
  EXPECT_EQ(transaction.healthy.size(), static_cast<std::size_t>(pauses) + 1);

  // Busy for 15 s: given up after the window, without sleeping past it.
  transaction.healthy.clear();
  // The clock hook turned the answer into success in the first part, so it has to be set to busy
  // again.
  transaction.healthy_answer = std::unexpected(UpdateError::unavailable);
  busy_until = clock.now() + 15s;
  const auto second = clock.now();
  EXPECT_EQ(housekeep().error(), codes::update_store_busy);
  EXPECT_GE(clock.now() - second, 10s);
  EXPECT_LT(clock.now() - second, 11s);
  // At most 101 attempts leave at most 100 pauses between them; over the 10 s that passed this is
  // 100 ms a pause on average, so a tight retry loop would fail here.
  EXPECT_LE(transaction.healthy.size(), 101u);
}

TEST_F(RuntimeHousekeeping, AFailedRecordIsNamedAfterItsCauseAndNotRetried) {
  struct Case {
    std::optional<UpdateError> answer;
    bool current;
    RuntimeSetupError expected;
  };
  const Case cases[] = {
      {UpdateError::storage_failed, true, codes::update_storage_unavailable},
      {UpdateError::cancelled, true, codes::setup_cancelled},
      {UpdateError::deadline_exceeded, true, codes::verification_timed_out},
      {UpdateError::transaction_invalid, true, codes::update_state_invalid},
      {std::nullopt, false, codes::health_unconfirmed},
  };
  // The last case has no store error: the answer is success, and the failure comes from
  // health_current being false.
  for (const auto& c : cases) {
    transaction.healthy.clear();
    transaction.healthy_answer = {};
    if (c.answer)
      transaction.healthy_answer = std::unexpected(*c.answer);
    health_current = c.current;
    auto result = housekeep();
    ASSERT_FALSE(result) << c.expected.code();
    EXPECT_EQ(result.error(), c.expected);
    // The counter is never reset between cases, so a single sleep in one of them fails that case
    // and those after it. Only the unavailable answer is waited out.
    EXPECT_EQ(pauses, 0) << c.expected.code();
  }
}

}  // namespace
}  // namespace caldermoss::runtime::manager
