#include <cxxabi.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "async_runtime/channel.hpp"
#include "data_folder/data_folder.hpp"
#include "fmt/format.h"
#include "log/log.hpp"
#include "result/try.hpp"
#include "secret/stack_wipe.hpp"
#include "threads/threads.hpp"
#include "vault/handle/handle.hpp"
#include "vault/handle/jobs.hpp"

namespace caldermoss::secret_vault_handle {

using async_runtime::Channel;

OperationToken::OperationToken(Counter counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_acq_rel);
}

OperationToken& OperationToken::operator=(OperationToken&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void OperationToken::release() noexcept {
  if (counter_) {
    counter_->fetch_sub(1, std::memory_order_acq_rel);
    counter_.reset();
  }
}

namespace detail {

void report_contained_failure(std::string_view where) noexcept {
  try {
    std::string type = "an exception of unknown type";
    try {
      throw;
    } catch (const std::exception& e) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
      type = status == 0 && name ? name.get() : typeid(e).name();
    } catch (...) {
    }
    log::error("secret vault: {} failed with {}; answered storage_io", where, type);
  } catch (...) {
    // Out of memory: nothing more can be said.
  }
}

void WakeWord::sleep_on(std::uint32_t marked) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, marked,
            nullptr, nullptr, 0);
}

void WakeWord::wake_all() {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

// The worker's queue: first in, first out, unbounded. The worker sleeps on `wake_` when the queue
// is empty; a submitter only raises a bit there, which costs a system call only while the worker
// sleeps.
class JobQueue {
 public:
  static constexpr std::uint32_t kPending = 1;

  // False once closed; the job is destroyed then, which closes its reply.
  bool push(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return false;
      jobs_.push_back(std::move(job));
    }
    wake_.raise(kPending);
    return true;
  }

  // The next job, waiting for one; nothing once closed and drained.
  std::optional<Job> pop() {
    for (;;) {
      std::uint32_t seen = 0;
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          Job job = std::move(jobs_.front());
          jobs_.pop_front();
          return job;
        }
        if (closed_)
          return std::nullopt;
        // Every push after this point raises the bit again, so the sleep below cannot miss it.
        wake_.clear(~0u);
        seen = wake_.load();
      }
      wake_.sleep(seen);
    }
  }

  // Later pushes fail; what is queued still runs.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.raise(kPending);
  }

 private:
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  WakeWord wake_;
};

// A worker whose last handle went inside one of its own jobs cannot join itself. It ends by
// itself once its queue, closed by then, is drained; its thread is kept here and joined when the
// process ends.
class Retired {
 public:
  ~Retired() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads)
      thread.join();
  }

  void keep(std::jthread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

Retired& retired() {
  static Retired all;
  return all;
}

struct Worker {
  std::shared_ptr<JobQueue> requests = std::make_shared<JobQueue>();
  std::shared_ptr<admission::NativeAdmission> job_admission = admission::NativeAdmission::create();
  Counter active_jobs = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<admission::NativeAdmission> native_admission =
      admission::NativeAdmission::create();
  Counter active_operations = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::jthread thread;
  SecretVaultOptions options;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs what is still queued, then the worker closes the vault (and its lock) and ends.
  ~Worker() {
    requests->close();
    if (!thread.joinable())
      return;
    // The last handle can go inside a job.
    if (thread.get_id() == std::this_thread::get_id())
      retired().keep(std::move(thread));
    else
      thread.join();
  }
};

// The handshake answer: nothing for an open vault, else why it did not open.
using Handshake = std::optional<VaultError>;

// One open, shared by every copy of its handle: the worker's answer is read once, by the first
// call that needs it.
struct Opening {
  std::once_flag answered;
  std::shared_ptr<Channel<Handshake>> handshake;  // null once read, or for a handle made unopened
  std::shared_ptr<Worker> worker;                 // null when the open failed
  VaultError kind = VaultError::storage_io;

  void settle() {
    if (!handshake)
      return;
    auto answer = handshake->receive(std::stop_token{});
    handshake.reset();
    if (answer && !answer->has_value())
      return;
    kind = answer ? **answer : VaultError::storage_io;
    worker->requests->close();
    worker->thread.join();
    worker.reset();
  }
};

}  // namespace detail

namespace {

using detail::Handshake;

// Linux keeps 15 bytes of a thread name.
void name_this_thread() {
  char name[16] = {};
  kWorkerThreadName.copy(name, sizeof name - 1);
  ::pthread_setname_np(::pthread_self(), name);
}

// How long the vault's opening waits for the data folder to be back at its path.
constexpr auto kFolderInPlace = std::chrono::seconds(2);

void worker_body(std::filesystem::path directory, std::shared_ptr<Channel<Handshake>> handshake,
                 std::shared_ptr<detail::JobQueue> requests,
                 std::shared_ptr<std::atomic<bool>> running) {
  struct Finally {
    std::shared_ptr<Channel<Handshake>>& handshake;
    std::shared_ptr<std::atomic<bool>>& running;
    ~Finally() {
      if (handshake)
        handshake->close();
      running->store(false, std::memory_order_release);
    }
  } finally{handshake, running};
  name_this_thread();
  try {
    // The vault goes by path: opened only once the folder at the path is the data folder this
    // copy holds, not in the moment it is moved aside and back.
    (void)data_folder::wait_at_its_path(kFolderInPlace);
    auto vault = secret_vault::Vault::open(directory);
    if (!vault) {
      (void)handshake->try_send(Handshake(vault.error()));
      return;
    }
    if (!handshake->try_send(Handshake()))
      return;
    handshake.reset();
    while (auto job = requests->pop()) {
      // A job decrypts and copies values into its reply through the database, the cipher and
      // the allocator; what that left in the registers and below this frame would stay there
      // while the worker waits for the next one.
      const secret::StackReach reach;
      // A job that throws is contained: its reply closes and reads as storage_io.
      try {
        (*job)(*vault);
      } catch (...) {
        detail::report_contained_failure("a vault job");
      }
      reach.wipe();
    }
  } catch (...) {
    detail::report_contained_failure("the vault worker");
  }
}

}  // namespace

SecretVault SecretVault::open(const std::filesystem::path& directory, SecretVaultOptions options) {
  auto worker = std::make_shared<detail::Worker>();
  worker->options = options;
  auto handshake = std::make_shared<Channel<Handshake>>(1);
  auto thread = threads::make(worker_body, directory, handshake, worker->requests, worker->running);
  if (!thread)
    return unavailable(VaultError::storage_io);
  worker->thread = std::move(*thread);
  auto opening = std::make_shared<detail::Opening>();
  opening->handshake = std::move(handshake);
  opening->worker = std::move(worker);
  return SecretVault(std::move(opening));
}

SecretVault SecretVault::unavailable(VaultError kind) {
  auto opening = std::make_shared<detail::Opening>();
  opening->kind = kind;
  return SecretVault(std::move(opening));
}

detail::Worker* SecretVault::worker() const {
  auto& opening = *opening_;
  std::call_once(opening.answered, [&opening] { opening.settle(); });
  return opening.worker.get();
}

VaultError SecretVault::kind() const {
  (void)worker();
  return opening_->kind;
}

std::optional<VaultError> SecretVault::unavailable_kind() const {
  if (worker())
    return std::nullopt;
  return kind();
}

std::expected<OperationToken, std::string> SecretVault::begin_native_operation() const {
  auto* worker = this->worker();
  if (!worker)
    return std::unexpected(std::string(kUnavailableText));
  CALDERMOSS_TRY(guard, worker->native_admission->enter());
  // Counted while the gate is held, so a close() that returns has seen it.
  OperationToken token(worker->active_operations);
  guard.release();
  return token;
}

std::expected<OperationToken, VaultError> SecretVault::admit_job() const {
  auto* worker = this->worker();
  if (!worker)
    return std::unexpected(kind());
  auto guard = worker->job_admission->enter();
  if (!guard)
    return std::unexpected(VaultError::storage_io);
  OperationToken token(worker->active_jobs);
  guard->release();
  return token;
}

OperationToken SecretVault::job_token() const {
  return OperationToken(worker()->active_jobs);
}

bool SecretVault::send(Job job) const {
  auto* worker = this->worker();
  if (!worker)
    return false;
  return worker->requests->push(std::move(job));
}

PendingReply<void> SecretVault::revoke_import_environments_for_shutdown() const {
  return enqueue_for_shutdown([](Vault& v) { return jobs::revoke_import_environments(v); });
}

const SecretVaultOptions& SecretVault::blocking_options() const {
  return worker()->options;
}

std::shared_ptr<admission::NativeAdmission> SecretVault::native_admission() const {
  auto* worker = this->worker();
  return worker ? worker->native_admission : nullptr;
}

std::shared_ptr<admission::NativeAdmission> SecretVault::job_admission() const {
  auto* worker = this->worker();
  return worker ? worker->job_admission : nullptr;
}

std::uint64_t SecretVault::active_jobs() const {
  auto* worker = this->worker();
  return worker ? worker->active_jobs->load(std::memory_order_acquire) : 0;
}

std::uint64_t SecretVault::active_operations() const {
  auto* worker = this->worker();
  return worker ? worker->active_operations->load(std::memory_order_acquire) : 0;
}

bool SecretVault::worker_running() const {
  auto* worker = this->worker();
  return worker && worker->running->load(std::memory_order_acquire);
}

}  // namespace caldermoss::secret_vault_handle
