#pragma once

// SecretVault: the application's one handle to the encrypted store. A single worker thread owns
// the open Vault for the life of the application; every read or write reaches it as a job queued
// to that thread, runs alone, and answers through a one-shot reply. Copies of the handle share the
// worker; the worker stops (after running what is still queued) when the last copy goes.
//
//   auto vault = SecretVault::open(app_data_dir);       // never fails: see unavailable_kind()
//   auto list = vault.execute([](Vault& v) { return v.list(scope); });
//
// Opening returns at once while the worker opens the store; the first call that needs to know how
// the open went (a job, available(), ...) waits for it. When the store cannot be opened the handle
// still exists and answers every request with the error that opening produced, so the rest of the
// application can start.
//
// The handle also takes part in restart safety: a job gate and counter cover every queued job, a
// native-operation gate and counter cover whole user-visible operations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "secret/stack_wipe.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::secret_vault_handle {

using secret_vault::Vault;
using secret_vault::VaultError;

inline constexpr std::string_view kWorkerThreadName = "forvale-secret-vault";
inline constexpr std::string_view kUnavailableText = "Saved credentials are unavailable.";
inline constexpr auto kBlockingReadWait = std::chrono::seconds(5);

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One unit of work in flight on a counter. The counter was raised when the token was made and is
// lowered exactly once, when the token is destroyed (also when a queued job is dropped unrun).
class OperationToken {
 public:
  OperationToken(OperationToken&& other) noexcept : counter_(std::move(other.counter_)) {}
  OperationToken& operator=(OperationToken&& other) noexcept;
  OperationToken(const OperationToken&) = delete;
  OperationToken& operator=(const OperationToken&) = delete;
  ~OperationToken() { release(); }

  // Lowers the counter now instead of at destruction.
  void release() noexcept;

 private:
  friend class SecretVault;
  // Raises `counter` by one.
  explicit OperationToken(Counter counter);
  Counter counter_;
};

// Work for the worker thread: called once with exclusive access to the open vault.
using Job = std::move_only_function<void(Vault&)>;

namespace detail {

// A word that a thread sleeps on in the kernel (a futex) until another thread changes it. The
// sleeper goes straight to sleep (std::atomic's own wait first yields the processor in a loop),
// and a waker makes the system call only when someone sleeps, so a hand-off between the worker
// and its callers costs no polling on either side.
class WakeWord {
 public:
  std::uint32_t load() const { return word_.load(std::memory_order_acquire); }
  // Sets `bits` and wakes the sleepers, if any.
  void raise(std::uint32_t bits) {
    if ((word_.fetch_or(bits, std::memory_order_acq_rel) & kSleeper) != 0)
      wake_all();
  }
  void clear(std::uint32_t bits) { word_.fetch_and(~bits, std::memory_order_acq_rel); }
  // Sleeps while the word is still `seen`; may also return early. Callers re-check and loop.
  void sleep(std::uint32_t seen) {
    const std::uint32_t marked = seen | kSleeper;
    if (seen == marked || word_.compare_exchange_strong(seen, marked, std::memory_order_acq_rel,
                                                        std::memory_order_acquire))
      sleep_on(marked);
  }

 private:
  static constexpr std::uint32_t kSleeper = 0x80000000u;
  void sleep_on(std::uint32_t marked);
  void wake_all();
  std::atomic<std::uint32_t> word_{0};
};

inline constexpr std::uint32_t kReplied = 1;  // the reply is in place (or closed)
inline constexpr std::uint32_t kStopped = 2;  // the waiter's stop token was requested

template <class T>
struct ReplyState {
  std::mutex mutex;
  // Only for waits bounded by a deadline, whose clock may not be the real one.
  std::condition_variable_any ready;
  std::optional<std::expected<T, VaultError>> value;
  bool closed = false;
  WakeWord word;
};

// Reports a job or worker failure that was caught and contained, as one short line on stderr. It
// names the exception's type only: its text could quote a secret.
void report_contained_failure(std::string_view where) noexcept;

// The sending end of a one-shot reply: destroyed without a value, the reply reads as closed.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  void send(std::expected<T, VaultError> value) { finish(std::move(value)); }
  // Closes without a value: the waiter reads storage_io.
  void close() { finish(std::nullopt); }

 private:
  void finish(std::optional<std::expected<T, VaultError>> value) {
    if (!state_)
      return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->closed = true;
    }
    state_->word.raise(kReplied);
    state_->ready.notify_all();
    // A waiter that has gone leaves us the last reference: the value (and any secret in it) is
    // destroyed here.
    state_.reset();
  }
  std::shared_ptr<ReplyState<T>> state_;
};

template <class F>
using JobResult = std::invoke_result_t<F&, Vault&>;

template <class R>
struct ExpectedValue;
template <class T>
struct ExpectedValue<std::expected<T, VaultError>> {
  using type = T;
};

template <class F>
using JobValue = typename ExpectedValue<std::remove_cvref_t<JobResult<F>>>::type;

struct Worker;
struct Opening;

}  // namespace detail

// The receiving end of one job's reply.
template <class T>
class PendingReply {
 public:
  // Waits for the answer. A job dropped without running, a worker that ended, or a stop request
  // on the waiter answer storage_io; the job itself is not cancelled by a stop.
  std::expected<T, VaultError> wait(
      const async_runtime::Deadline& deadline = async_runtime::Deadline::never(),
      std::stop_token stop = {}) {
    if (!state_)
      return std::unexpected(error_);
    bool replied = false;
    if (deadline.is_never()) {
      replied = sleep_until_replied(stop);
    } else {
      std::unique_lock lock(state_->mutex);
      replied = async_runtime::wait_until(lock, state_->ready, deadline, std::move(stop), [this] {
                  return state_->closed;
                }).has_value();
    }
    std::lock_guard lock(state_->mutex);
    if (!replied || !state_->value)
      return std::unexpected(VaultError::storage_io);
    return std::move(*state_->value);
  }
  std::expected<T, VaultError> wait(std::stop_token stop) {
    return wait(async_runtime::Deadline::never(), std::move(stop));
  }

 private:
  friend class SecretVault;
  explicit PendingReply(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  explicit PendingReply(VaultError error) : error_(error) {}

  // Sleeps on the reply's word until the reply is in place or `stop` is requested.
  bool sleep_until_replied(const std::stop_token& stop) {
    auto& word = state_->word;
    std::stop_callback wake(stop, [&word] { word.raise(detail::kStopped); });
    for (;;) {
      const std::uint32_t seen = word.load();
      if ((seen & detail::kReplied) != 0)
        return true;
      if ((seen & detail::kStopped) != 0)
        return false;
      word.sleep(seen);
    }
  }
  std::shared_ptr<detail::ReplyState<T>> state_;
  VaultError error_ = VaultError::storage_io;
};

struct SecretVaultOptions {
  // How long execute_read_blocking waits for its answer.
  async_runtime::Duration blocking_read_wait = kBlockingReadWait;
  // Must outlive every handle.
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

class SecretVault {
 public:
  // Starts the worker, which opens the vault in `directory` (Vault::open), and returns without
  // waiting for it. Never fails: an open failure gives the unavailable handle carrying the error.
  static SecretVault open(const std::filesystem::path& directory, SecretVaultOptions options = {});
  // A handle without a worker, e.g. when the data directory cannot be resolved (storage_io).
  static SecretVault unavailable(VaultError kind);

  bool available() const { return worker() != nullptr; }
  // The error opening produced, for an unavailable handle.
  std::optional<VaultError> unavailable_kind() const;

  // Begins a user-visible operation that may run several jobs; hold the token until it ends.
  // "Saved credentials are unavailable." for an unavailable vault; the gate's text when closed.
  std::expected<OperationToken, std::string> begin_native_operation() const;

  // Runs `work` (Vault& -> std::expected<T, VaultError>) on the worker through the job gate and
  // waits for its answer. `work` must do vault work only: every other job waits for it. A closed
  // gate is storage_io; an unavailable vault its own kind.
  template <class F>
  std::expected<detail::JobValue<F>, VaultError> execute(F&& work, std::stop_token stop = {}) const;
  template <class F>
  PendingReply<detail::JobValue<F>> submit(F&& work) const;

  // Enters the job gate and counts one job: what submit() does before it queues. For callers that
  // must tell a refused admission from a failed job.
  std::expected<OperationToken, VaultError> admit_job() const;
  // Queues `work` on a token already taken; enters no gate.
  template <class F>
  PendingReply<detail::JobValue<F>> enqueue(OperationToken token, F&& work) const;

  // For synchronous code: no gate, no counter, waits at most the blocking-read wait (5 s).
  // Must not be called from a thread the worker's progress depends on.
  template <class F>
  std::expected<detail::JobValue<F>, VaultError> execute_read_blocking(F&& work) const;

  // For the shutdown path, where the job gate is already closed: counted, but not gated.
  template <class F>
  PendingReply<detail::JobValue<F>> enqueue_for_shutdown(F&& work) const;
  // Queues the revocation of every staged environment import, past the closed job gate.
  PendingReply<void> revoke_import_environments_for_shutdown() const;

  // Restart safety. Null for an unavailable vault.
  std::shared_ptr<admission::NativeAdmission> native_admission() const;
  std::shared_ptr<admission::NativeAdmission> job_admission() const;
  std::uint64_t active_jobs() const;
  std::uint64_t active_operations() const;
  // Whether the worker thread exists and has not ended.
  bool worker_running() const;

 private:
  explicit SecretVault(std::shared_ptr<detail::Opening> opening) : opening_(std::move(opening)) {}

  // The worker once the open has answered (waiting for it), null when it failed.
  detail::Worker* worker() const;
  // Why the open failed; storage_io while it has not.
  VaultError kind() const;

  OperationToken job_token() const;
  // False when the worker no longer takes jobs; the job is destroyed then.
  bool send(Job job) const;
  const SecretVaultOptions& blocking_options() const;

  std::shared_ptr<detail::Opening> opening_;
};

// ---- template definitions ----

template <class F>
PendingReply<detail::JobValue<F>> SecretVault::enqueue(OperationToken token, F&& work) const {
  using T = detail::JobValue<F>;
  if (!worker())
    return PendingReply<T>(kind());
  auto state = std::make_shared<detail::ReplyState<T>>();
  // The token is released before the reply is sent (or closed), on every path: a waiter that has
  // its answer sees the counter already lowered.
  struct Carry {
    detail::ReplySender<T> sender;
    OperationToken token;  // destroyed first
  };
  Job job = [work = std::forward<F>(work),
             carry = Carry{detail::ReplySender<T>(state), std::move(token)}](Vault& vault) mutable {
    std::optional<std::expected<T, VaultError>> result;
    try {
      // Left by an exception, it wipes the stack as deep as the throw went before the worker's
      // own wipe, which reaches only as far as the work noted.
      const secret::StackReach reach;
      result.emplace(work(vault));
    } catch (...) {
      // Contained: the reply closes and reads as storage_io.
      detail::report_contained_failure("a vault job");
    }
    carry.token.release();
    if (result)
      carry.sender.send(std::move(*result));
    else
      carry.sender.close();
  };
  // A job that is refused is destroyed at once, which lowers the counter and closes the reply.
  if (!send(std::move(job)))
    return PendingReply<T>(VaultError::storage_io);
  return PendingReply<T>(std::move(state));
}

template <class F>
PendingReply<detail::JobValue<F>> SecretVault::submit(F&& work) const {
  using T = detail::JobValue<F>;
  auto token = admit_job();
  if (!token)
    return PendingReply<T>(token.error());
  return enqueue(std::move(*token), std::forward<F>(work));
}

template <class F>
std::expected<detail::JobValue<F>, VaultError> SecretVault::execute(F&& work,
                                                                    std::stop_token stop) const {
  return submit(std::forward<F>(work)).wait(std::move(stop));
}

template <class F>
PendingReply<detail::JobValue<F>> SecretVault::enqueue_for_shutdown(F&& work) const {
  using T = detail::JobValue<F>;
  if (!worker())
    return PendingReply<T>(kind());
  return enqueue(job_token(), std::forward<F>(work));
}

template <class F>
std::expected<detail::JobValue<F>, VaultError> SecretVault::execute_read_blocking(F&& work) const {
  using T = detail::JobValue<F>;
  if (!worker())
    return std::unexpected(kind());
  auto state = std::make_shared<detail::ReplyState<T>>();
  Job job = [work = std::forward<F>(work), sender = detail::ReplySender<T>(state)](
                Vault& vault) mutable { sender.send(work(vault)); };
  if (!send(std::move(job)))
    return std::unexpected(VaultError::storage_io);
  const SecretVaultOptions& options = blocking_options();
  return PendingReply<T>(std::move(state))
      .wait(async_runtime::Deadline::after(*options.clock, options.blocking_read_wait));
}

}  // namespace caldermoss::secret_vault_handle
