/*
 * Exercises the shared handle that runs vault jobs on a single worker while holding the vault's
 * lock. The tests follow a job from submission through the queue to its reply, and cover the ways
 * that path is cut short: a vault locked elsewhere, closed admission gates, a stopped or timed-out
 * waiter and a job that throws. Most of the timing tests park the worker inside a Gate job first,
 * so that what they submit next is certain to be queued. A waiter that gives up does not cancel
 * its job, so those tests release the gate and then check that the job ran.
 */
#include "secret_vault_handle/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "lock_holder.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::secret_vault_handle {
namespace {

namespace fs = std::filesystem;
using secret_vault::SecretInput;
using secret_vault::SecretScope;
using secret_vault::SecretValue;
using namespace std::chrono_literals;

// Returns a set because directory iteration has no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// Blocks the worker until released, so later jobs queue up behind it.
struct Gate {
  // Set by the worker once it is inside the job. A promise can be set just once, so each Gate
  // serves a single job and a single release.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release, since members are initialised in declaration order and this one takes
  // its future from it.
  std::shared_future<void> released = release.get_future().share();

  auto job() {
    // Captures this, so the Gate has to outlive the job.
    return [this](Vault&) -> std::expected<void, VaultError> {
      entered.set_value();
      released.wait();
      return {};
    };
  }
};

class SecretVaultHandle : public ::testing::Test {
 protected:
  // The fixture does not create this directory; opening the vault or constructing a LockHolder
  // does.
  fs::path root() const { return dir.path() / "data"; }
  test_support::TempDir dir;
};

TEST_F(SecretVaultHandle, OpensBesideTheOtherRecordsAndRunsJobs) {
  auto vault = SecretVault::open(root());
  ASSERT_TRUE(vault.available());
  EXPECT_TRUE(vault.worker_running());
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"secret-vault", "secret-vault.lock"}));

  auto saved = vault.execute([](Vault& v) {
    return v.save(SecretScope::project("p1"), SecretInput("API_KEY", SecretValue::copy_of("s3")));
  });
  ASSERT_TRUE(saved);
  auto read = vault.execute_read_blocking([](Vault& v) -> std::expected<std::string, VaultError> {
    auto got = v.get(SecretScope::project("p1"), "API_KEY");
    if (!got)
      return std::unexpected(got.error());
    // Hands back a copy of the text, so the result does not depend on the vault's value once the
    // job has ended.
    return std::string((*got)->value.reveal());
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "s3");
  // The job is already off the count by the time its caller has the reply.
  EXPECT_EQ(vault.active_jobs(), 0u);
}

TEST_F(SecretVaultHandle, LockedByAnotherProcessIsUnavailableWithInUse) {
  // The constructor returns after the child has reported that it holds the lock, so the open below
  // is sure to meet it.
  testing::LockHolder holder(root());
  auto vault = SecretVault::open(root());
  ASSERT_FALSE(vault.available());
  EXPECT_EQ(vault.unavailable_kind(), VaultError::in_use);
  EXPECT_FALSE(vault.worker_running());

  auto op = vault.begin_native_operation();
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "Saved credentials are unavailable.");
  auto job = [](Vault& v) { return v.list(SecretScope::project("p1")); };
  // Without a worker each way of submitting still answers at once with in_use, so a caller needs
  // no separate check before it waits.
  EXPECT_EQ(vault.execute(job).error(), VaultError::in_use);
  EXPECT_EQ(vault.execute_read_blocking(job).error(), VaultError::in_use);
  EXPECT_EQ(vault.enqueue_for_shutdown(job).wait().error(), VaultError::in_use);
  // Null while the vault is unavailable, so callers must test it before they use the gate.
  EXPECT_EQ(vault.native_admission(), nullptr);
}

TEST_F(SecretVaultHandle, ClosedGatesRefuseNewWorkWhileShutdownJobsStillRun) {
  auto vault = SecretVault::open(root());
  ASSERT_TRUE(vault.available());
  // The two gates are separate: this one stops ordinary jobs, the next one stops native
  // operations. Neither stops enqueue_for_shutdown, which has to work after both are closed.
  ASSERT_TRUE(vault.job_admission()->close());
  ASSERT_TRUE(vault.native_admission()->close());

  bool ran = false;
  auto refused = vault.execute([&](Vault&) -> std::expected<void, VaultError> {
    ran = true;
    return {};
  });
  EXPECT_EQ(refused.error(), VaultError::storage_io);
  auto op = vault.begin_native_operation();
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "Caldermoss is preparing to restart.");

  auto shutdown = vault.enqueue_for_shutdown([&](Vault&) -> std::expected<int, VaultError> {
    ran = true;
    return 7;
  });
  EXPECT_EQ(shutdown.wait().value(), 7);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(vault.revoke_import_environments_for_shutdown().wait());
  EXPECT_EQ(vault.active_jobs(), 0u);

  // Native operations resume although the job gate is still closed.
  ASSERT_TRUE(vault.native_admission()->reopen());
  auto reopened = vault.begin_native_operation();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(vault.active_operations(), 1u);
  // The count drops on release, while the operation object itself is still in scope.
  reopened->release();
  EXPECT_EQ(vault.active_operations(), 0u);
}

TEST_F(SecretVaultHandle, JobsRunOneAtATimeInQueueOrder) {
  auto vault = SecretVault::open(root());
  Gate gate;
  auto first = vault.submit(gate.job());
  // Once this returns the worker is held inside the first job, so the twenty below have to queue.
  gate.entered.get_future().wait();

  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // A plain vector is enough: jobs run one at a time, and the test reads it after waiting for
  // every reply.
  std::vector<int> order;
  std::vector<PendingReply<void>> pending;
  for (int i = 0; i < 20; ++i) {
    pending.push_back(vault.submit([&, i](Vault&) -> std::expected<void, VaultError> {
      // Keeps the highest number of jobs seen inside at once. Two overlapping jobs would raise it
      // to 2.
      most = std::max(most.load(), ++inside);
      order.push_back(i);
      --inside;
      return {};
    }));
  }
  // One job held at the gate plus the 20 queued behind it.
  EXPECT_EQ(vault.active_jobs(), 21u);
  gate.release.set_value();
  ASSERT_TRUE(first.wait());
  for (auto& p : pending)
    ASSERT_TRUE(p.wait());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i)
    expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(vault.active_jobs(), 0u);
}

TEST_F(SecretVaultHandle, AStoppedWaiterLeavesTheJobToRunAndTheCounterBalanced) {
  auto vault = SecretVault::open(root());
  Gate gate;
  auto first = vault.submit(gate.job());
  gate.entered.get_future().wait();

  std::stop_source stop;
  std::atomic<bool> ran{false};
  std::promise<std::expected<int, VaultError>> answer;
  // execute blocks its caller, so it runs on its own thread while the test stops it.
  std::jthread waiter([&] {
    answer.set_value(vault.execute(
        [&](Vault&) -> std::expected<int, VaultError> {
          ran = true;
          return 1;
        },
        stop.get_token()));
  });
  // Waits until the job is counted, so the stop reaches a caller whose job is already queued and
  // not one that has yet to submit.
  ASSERT_TRUE(test_support::eventually([&] { return vault.active_jobs() == 2u; }));
  stop.request_stop();
  EXPECT_EQ(answer.get_future().get().error(), VaultError::storage_io);
  // The gate is still shut, so the answer came from the stop and not from the job.
  EXPECT_FALSE(ran);

  gate.release.set_value();
  ASSERT_TRUE(first.wait());
  // The abandoned job still runs; an empty job behind it shows it has.
  auto behind = vault.execute([](Vault&) -> std::expected<void, VaultError> { return {}; });
  ASSERT_TRUE(behind);
  EXPECT_TRUE(ran);
  EXPECT_EQ(vault.active_jobs(), 0u);
}

TEST_F(SecretVaultHandle, BlockingReadQueuedBehindLongWorkTimesOut) {
  // Lets the 5 s limit pass without real waiting.
  async_runtime::ManualClock clock;
  auto vault = SecretVault::open(root(), {.blocking_read_wait = 5s, .clock = &clock});
  Gate gate;
  auto first = vault.submit(gate.job());
  gate.entered.get_future().wait();

  std::atomic<bool> late_ran{false};
  std::promise<std::expected<int, VaultError>> answer;
  std::jthread reader([&] {
    answer.set_value(vault.execute_read_blocking([&](Vault&) -> std::expected<int, VaultError> {
      late_ran = true;
      return 1;
    }));
  });
  // The reader must be waiting on the clock before time moves; an earlier advance could go by
  // before its wait began.
  clock.wait_for_waiters(1);
  clock.advance(5s);
  EXPECT_EQ(answer.get_future().get().error(), VaultError::storage_io);
  gate.release.set_value();
  ASSERT_TRUE(first.wait());
  // Jobs run in order, so once this empty one answers, the timed-out read ahead of it has run too.
  ASSERT_TRUE(vault.execute([](Vault&) -> std::expected<void, VaultError> { return {}; }));
  EXPECT_TRUE(late_ran);
}

TEST_F(SecretVaultHandle, LastHandleRunsQueuedJobsThenReleasesTheLock) {
  std::vector<int> done;
  std::vector<PendingReply<void>> pending;
  Gate gate;  // outlives the worker, which is still using it while the handles go
  {
    auto vault = SecretVault::open(root());
    // Both handles share one worker, and it ends when the last of them goes.
    auto copy = vault;
    auto first = copy.submit(gate.job());
    gate.entered.get_future().wait();
    for (int i = 0; i < 3; ++i) {
      pending.push_back(copy.submit([&, i](Vault&) -> std::expected<void, VaultError> {
        done.push_back(i);
        return {};
      }));
    }
    // Has to come before the scope ends: otherwise the last handle would wait for a worker that is
    // itself waiting at the gate.
    gate.release.set_value();
  }
  // Read before any reply is waited for, so dropping the last handle must itself have finished the
  // queue.
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  for (auto& p : pending)
    EXPECT_TRUE(p.wait());
  // The lock went with the worker: another instance can open the vault now.
  auto again = SecretVault::open(root());
  EXPECT_TRUE(again.available());
}

TEST_F(SecretVaultHandle, AJobThatThrowsAnswersStorageIoAndTheWorkerGoesOn) {
  auto vault = SecretVault::open(root());
  auto thrown = vault.execute(
      [](Vault&) -> std::expected<void, VaultError> { throw std::runtime_error("boom"); });
  // The exception stays on the worker and reaches the caller as an ordinary error.
  EXPECT_EQ(thrown.error(), VaultError::storage_io);
  EXPECT_EQ(vault.active_jobs(), 0u);
  EXPECT_TRUE(vault.execute([](Vault& v) { return v.list(SecretScope::project("p")); }));
}

}  // namespace
}  // namespace caldermoss::secret_vault_handle
