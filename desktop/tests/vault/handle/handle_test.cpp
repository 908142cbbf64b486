#include "vault/handle/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "lock_holder.hpp"
#include "memory_scan/memory_scan.hpp"
#include "result/try.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::secret_vault_handle {
namespace {

using secret_vault::SecretInput;
using secret_vault::SecretScope;
using secret_vault::SecretValue;
using namespace std::chrono_literals;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// Longest any single wait in these tests may take before the test fails instead of hanging.
constexpr auto kWait = 20s;

template <class T>
bool ready_in_time(const std::future<T>& f) {
  return f.wait_for(kWait) == std::future_status::ready;
}

// Blocks the worker until released, so later jobs queue up behind it.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  auto job() {
    return [this](Vault&) -> std::expected<void, VaultError> {
      entered.set_value();
      if (released.wait_for(kWait) != std::future_status::ready)
        return std::unexpected(VaultError::storage_io);
      return {};
    };
  }
  // Submits the job and waits until the worker is inside it.
  std::optional<PendingReply<void>> hold(const SecretVault& vault) {
    auto first = vault.submit(job());
    if (!ready_in_time(entered.get_future()))
      return std::nullopt;
    return first;
  }
};

class SecretVaultHandle : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir.path() / "data"; }
  // A stop token that is requested once the test has run for too long: every reply is waited
  // for with it, so a lost wake-up fails the test instead of hanging it.
  std::stop_token bounded() const { return watchdog_.get_token(); }

  test_support::TempDir dir;

 private:
  std::stop_source watchdog_;
  std::jthread timer_{[this](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, done, 3 * kWait, [] { return false; }) && !done.stop_requested())
      watchdog_.request_stop();
  }};
};

TEST_F(SecretVaultHandle, OpensBesideTheOtherRecordsAndRunsJobs) {
  auto vault = SecretVault::open(root());
  ASSERT_TRUE(vault.available());
  EXPECT_TRUE(vault.worker_running());
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"secret-vault", "secret-vault.lock"}));

  auto saved = vault.execute(
      [](Vault& v) {
        return v.save(SecretScope::project("p1"),
                      SecretInput("API_KEY", SecretValue::copy_of("s3")));
      },
      bounded());
  ASSERT_TRUE(saved);
  auto read = vault.execute_read_blocking([](Vault& v) -> std::expected<std::string, VaultError> {
    CALDERMOSS_TRY(got, v.get(SecretScope::project("p1"), "API_KEY"));
    return std::string((got)->value.reveal());
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "s3");
  EXPECT_EQ(vault.active_jobs(), 0u);
}

TEST_F(SecretVaultHandle, LockedByAnotherProcessIsUnavailableWithInUse) {
  testing::LockHolder holder(root());
  auto vault = SecretVault::open(root());
  ASSERT_FALSE(vault.available());
  EXPECT_EQ(vault.unavailable_kind(), VaultError::in_use);
  EXPECT_FALSE(vault.worker_running());

  auto op = vault.begin_native_operation();
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "Saved credentials are unavailable.");
  auto job = [](Vault& v) { return v.list(SecretScope::project("p1")); };
  EXPECT_EQ(vault.execute(job, bounded()).error(), VaultError::in_use);
  EXPECT_EQ(vault.execute_read_blocking(job).error(), VaultError::in_use);
  EXPECT_EQ(vault.enqueue_for_shutdown(job).wait(bounded()).error(), VaultError::in_use);
  EXPECT_EQ(vault.native_admission(), nullptr);
}

// Every copy learns how the one open went, whichever asks first and however many ask at once.
TEST_F(SecretVaultHandle, CopiesAskingAtOnceShareTheOneAnswerOfTheOpen) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked elsewhere" : "free");
    test_support::TempDir own;
    const auto data = own.path() / "data";
    std::optional<testing::LockHolder> holder;
    if (locked)
      holder.emplace(data);
    auto vault = SecretVault::open(data);
    std::vector<std::future<std::optional<VaultError>>> answers;
    for (int i = 0; i < 8; ++i)
      answers.push_back(std::async(std::launch::async, [copy = vault] {
        return copy.available() ? std::nullopt : copy.unavailable_kind();
      }));
    for (auto& answer : answers) {
      ASSERT_TRUE(ready_in_time(answer));
      EXPECT_EQ(answer.get(), locked ? std::optional(VaultError::in_use) : std::nullopt);
    }
    EXPECT_EQ(vault.worker_running(), !locked);
  }
}

// A handle let go before anyone asked how its open went still ends its worker and the lock.
TEST_F(SecretVaultHandle, AHandleNobodyAskedReleasesTheStoreWhenItGoes) {
  { auto unasked = SecretVault::open(root()); }
  auto again = SecretVault::open(root());
  EXPECT_TRUE(again.available());
}

TEST_F(SecretVaultHandle, ClosedGatesRefuseNewWorkWhileShutdownJobsStillRun) {
  auto vault = SecretVault::open(root());
  ASSERT_TRUE(vault.available());
  ASSERT_TRUE(vault.job_admission()->close());
  ASSERT_TRUE(vault.native_admission()->close());

  bool ran = false;
  auto refused = vault.execute(
      [&](Vault&) -> std::expected<void, VaultError> {
        ran = true;
        return {};
      },
      bounded());
  EXPECT_EQ(refused.error(), VaultError::storage_io);
  auto op = vault.begin_native_operation();
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), "Caldermoss is preparing to restart.");

  auto shutdown = vault.enqueue_for_shutdown([&](Vault&) -> std::expected<int, VaultError> {
    ran = true;
    return 7;
  });
  EXPECT_EQ(shutdown.wait(bounded()).value(), 7);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(vault.revoke_import_environments_for_shutdown().wait(bounded()));
  EXPECT_EQ(vault.active_jobs(), 0u);

  ASSERT_TRUE(vault.native_admission()->reopen());
  auto reopened = vault.begin_native_operation();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(vault.active_operations(), 1u);
  reopened->release();
  EXPECT_EQ(vault.active_operations(), 0u);
}

TEST_F(SecretVaultHandle, JobsRunOneAtATimeInQueueOrder) {
  auto vault = SecretVault::open(root());
  Gate gate;
  auto first = gate.hold(vault);
  ASSERT_TRUE(first);

  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<int> order;
  std::vector<PendingReply<void>> pending;
  for (int i = 0; i < 20; ++i) {
    pending.push_back(vault.submit([&, i](Vault&) -> std::expected<void, VaultError> {
      most = std::max(most.load(), ++inside);
      order.push_back(i);
      --inside;
      return {};
    }));
  }
  EXPECT_EQ(vault.active_jobs(), 21u);
  gate.release.set_value();
  ASSERT_TRUE(first->wait(bounded()));
  for (auto& p : pending)
    ASSERT_TRUE(p.wait(bounded()));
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
  auto first = gate.hold(vault);
  ASSERT_TRUE(first);

  std::stop_source stop;
  std::atomic<bool> ran{false};
  std::promise<std::expected<int, VaultError>> answer;
  std::jthread waiter([&] {
    answer.set_value(vault.execute(
        [&](Vault&) -> std::expected<int, VaultError> {
          ran = true;
          return 1;
        },
        stop.get_token()));
  });
  ASSERT_TRUE(test_support::eventually([&] { return vault.active_jobs() == 2u; }));
  stop.request_stop();
  auto answered = answer.get_future();
  ASSERT_TRUE(ready_in_time(answered));
  EXPECT_EQ(answered.get().error(), VaultError::storage_io);
  EXPECT_FALSE(ran);

  gate.release.set_value();
  ASSERT_TRUE(first->wait(bounded()));
  // The abandoned job still runs; an empty job behind it shows it has.
  auto behind =
      vault.execute([](Vault&) -> std::expected<void, VaultError> { return {}; }, bounded());
  ASSERT_TRUE(behind);
  EXPECT_TRUE(ran);
  EXPECT_EQ(vault.active_jobs(), 0u);
}

TEST_F(SecretVaultHandle, BlockingReadQueuedBehindLongWorkTimesOut) {
  async_runtime::ManualClock clock;
  auto vault = SecretVault::open(root(), {.blocking_read_wait = 5s, .clock = &clock});
  Gate gate;
  auto first = gate.hold(vault);
  ASSERT_TRUE(first);

  std::atomic<bool> late_ran{false};
  std::promise<std::expected<int, VaultError>> answer;
  std::jthread reader([&] {
    answer.set_value(vault.execute_read_blocking([&](Vault&) -> std::expected<int, VaultError> {
      late_ran = true;
      return 1;
    }));
  });
  ASSERT_TRUE(test_support::eventually([&] { return clock.waiters() >= 1; }, kWait));
  clock.advance(5s);
  auto answered = answer.get_future();
  ASSERT_TRUE(ready_in_time(answered));
  EXPECT_EQ(answered.get().error(), VaultError::storage_io);
  gate.release.set_value();
  ASSERT_TRUE(first->wait(bounded()));
  ASSERT_TRUE(
      vault.execute([](Vault&) -> std::expected<void, VaultError> { return {}; }, bounded()));
  EXPECT_TRUE(late_ran);
}

TEST_F(SecretVaultHandle, LastHandleRunsQueuedJobsThenReleasesTheLock) {
  std::vector<int> done;
  std::vector<PendingReply<void>> pending;
  Gate gate;  // outlives the worker, which is still using it while the handles go
  {
    auto vault = SecretVault::open(root());
    auto copy = vault;
    auto first = gate.hold(copy);
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i) {
      pending.push_back(copy.submit([&, i](Vault&) -> std::expected<void, VaultError> {
        done.push_back(i);
        return {};
      }));
    }
    gate.release.set_value();
  }
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  for (auto& p : pending)
    EXPECT_TRUE(p.wait(bounded()));
  // The lock went with the worker: another instance can open the vault now.
  auto again = SecretVault::open(root());
  EXPECT_TRUE(again.available());
}

TEST_F(SecretVaultHandle, ALastHandleLetGoInsideItsOwnJobStillEndsTheWorker) {
  Gate gate;
  std::optional<PendingReply<void>> first;
  std::optional<PendingReply<void>> reply;
  {
    auto vault = SecretVault::open(root());
    ASSERT_TRUE(vault.available());
    first = gate.hold(vault);
    ASSERT_TRUE(first);
    // Once ours is gone, the job holds the only handle, and lets it go while it runs.
    auto held = std::make_shared<std::optional<SecretVault>>(vault);
    reply = vault.submit([held](Vault&) -> std::expected<void, VaultError> {
      held->reset();
      return {};
    });
  }
  gate.release.set_value();
  EXPECT_TRUE(first->wait(bounded()));
  EXPECT_TRUE(reply->wait(bounded()));
  // The worker closed the vault, lock included, without anyone to join it.
  EXPECT_TRUE(test_support::eventually([&] { return SecretVault::open(root()).available(); }));
}

TEST_F(SecretVaultHandle, AJobThatThrowsAnswersStorageIoAndSaysSoWithoutItsText) {
  struct Case {
    std::string label;
    std::function<void()> raise;
    std::string line;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("sk-live-0123456789"); },
       "[error] secret vault: a vault job failed with std::runtime_error; answered storage_io\n"},
      {"anything else", [] { throw 42; },
       "[error] secret vault: a vault job failed with an exception of unknown type; answered "
       "storage_io\n"},
  };
  auto vault = SecretVault::open(root());
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto thrown = vault.execute(
        [&](Vault&) -> std::expected<void, VaultError> {
          c.raise();
          return {};
        },
        bounded());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.label;
    EXPECT_EQ(thrown.error(), VaultError::storage_io) << c.label;
  }
  EXPECT_EQ(vault.active_jobs(), 0u);
  EXPECT_TRUE(vault.execute([](Vault& v) { return v.list(SecretScope::project("p")); }, bounded()));
}

// Copies the value into a frame further below the worker than the wipe that ends a job reaches
// (nothing in the job notes how deep it went) and throws from there, as a failed allocation does.
[[gnu::noinline]] void throw_from_deep(const secret::SecretString& value) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kDeep = 96 * 1024;
#else
  constexpr std::size_t kDeep = 12 * 1024;
#endif
  auto* area = static_cast<volatile char*>(__builtin_alloca(kDeep));
  for (std::size_t i = 0; i < value.size(); ++i)
    area[64 + i] = value.reveal()[i];
  throw std::runtime_error("out of memory");
}

// A job that leaves by an exception leaves nothing of what it copied on the worker's stack, however
// deep it went unnoted, once the worker has answered and gone on.
TEST_F(SecretVaultHandle, AJobThatThrowsLeavesNothingOnTheWorkersStack) {
  const auto hidden = memory_scan::hide({"Vw3qT9k", "XmB-264", "8815307", "jzdpfcu"});
  auto vault = SecretVault::open(root());
  ::testing::internal::CaptureStderr();
  auto thrown = vault.execute(
      [&](Vault&) -> std::expected<void, VaultError> {
        throw_from_deep(memory_scan::reveal(hidden));
        return {};
      },
      bounded());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.error(), VaultError::storage_io);
  // The worker takes jobs in turn: this one's answer comes once the first one's wipe is done. It
  // goes no deeper itself, so its own wipe reaches no further than its stack.
  EXPECT_EQ(vault.execute([](Vault&) -> std::expected<int, VaultError> { return 1; }, bounded()),
            1);
  auto found = memory_scan::find(hidden);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty()) << memory_scan::describe(*found);
}

// A steady stream of calls from several threads, each waiting for its own answer: every hand-off
// in either direction must wake its sleeper, or a caller would wait until the watchdog stops it.
TEST_F(SecretVaultHandle, EveryReplyOfAStreamOfCallsArrives) {
  auto vault = SecretVault::open(root());
  ASSERT_TRUE(vault.available());
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          auto got = vault.execute(
              [=](Vault&) -> std::expected<int, VaultError> { return t * kCalls + i; }, bounded());
          if (got && *got == t * kCalls + i)
            ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_FALSE(bounded().stop_requested());
  EXPECT_EQ(vault.active_jobs(), 0u);
}

}  // namespace
}  // namespace caldermoss::secret_vault_handle
