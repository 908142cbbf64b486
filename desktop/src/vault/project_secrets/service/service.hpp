#pragma once

// ProjectSecretService: the application-wide owner of every project's secret environment values.
// Created once at start-up around the shared vault handle and shared by every feature that
// touches project secrets.
//
// On top of the plain vault it keeps:
// - one mutation lock (first come, first served) held across every change and every snapshot
//   for delivery, so a snapshot never interleaves with a save or a delete;
// - the projects whose removal has begun: nothing of theirs can be changed or used again in this
//   run, even while the vault still holds it;
// - the projects whose vault removal failed, so a second removal fails at once.
//
// Errors are user texts: the vault's display text unless an operation names its own.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "secret/secret_buffer.hpp"
#include "secret_vault/types.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::project_secrets::service {

using secret_vault::ProjectSnapshot;
using secret_vault::SecretMetadata;
using secret_vault::SecretValue;
using secret_vault::SecretValues;
using secret_vault::VaultError;
using secret_vault_handle::SecretVault;
using validation::ProjectSecretRecord;

inline constexpr std::string_view kProjectIdLabel = "projectId";
inline constexpr std::string_view kDeletedProjectText =
    "Stored project secrets cannot be changed or used after project deletion.";
inline constexpr std::string_view kRemovalFailedText =
    "Stored project secrets could not be fully removed from secure storage.";
inline constexpr std::string_view kValuesChangedText = "The requested project values changed.";
inline constexpr std::string_view kNeedsConfirmationText =
    "The requested project values need current confirmation.";
inline constexpr std::string_view kValueNotShownText =
    "This value could not be shown. Refresh its saved state and try again.";
using validation::kInvalidProjectIdText;

// "/projects/<id>" for asking the agent service about a project, with the identifier as received.
// An empty one answers as the blank-argument check would ("projectId is required."); "." and ".."
// answer kInvalidProjectIdText: they would name the project list, not a project.
std::expected<std::string, std::string> project_path(std::string_view project_id);

// A lock whose waiters are served in arrival order. A place can also be taken ahead of the
// lock, where the order is known (a command's dispatch), and used or given up later.
class FairMutex {
 public:
  void lock();
  void unlock();

  // The next place in line, for lock_place() later.
  std::uint64_t reserve();
  // Waits for the place's turn and then holds the lock.
  void lock_place(std::uint64_t place);
  // Gives up a place that will not be used, so that those behind it are not held up.
  void abandon(std::uint64_t place);

 private:
  // The lock passes on; places given up meanwhile are skipped.
  void advance_locked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// A change's place among a project's secret changes, taken once and released when dropped
// unused.
class ChangePlace {
 public:
  explicit ChangePlace(FairMutex& lock) : lock_(&lock), place_(lock.reserve()) {}
  ChangePlace(ChangePlace&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), place_(other.place_) {}
  ChangePlace& operator=(ChangePlace&&) = delete;
  ~ChangePlace() {
    if (lock_)
      lock_->abandon(place_);
  }

  // Waits for the turn; the lock is then held until the guard is destroyed.
  std::unique_lock<FairMutex> take() &&;

 private:
  FairMutex* lock_;
  std::uint64_t place_;
};

struct Materialized {
  std::vector<std::string> keys;  // ascending byte order
  SecretValues values;
};

// A subset read fails with a text of the service, or with the vault's own error for the calling
// delivery flow to judge.
using SubsetError = std::variant<std::string, VaultError>;

// How an import operation failed: the service's own text (a deleted project), or no text for a
// closed vault, a refused admission, a worker that is gone or the job's own error; the caller
// puts its own message there.
using ImportOperationError = std::optional<std::string>;

class ProjectSecretService {
 public:
  explicit ProjectSecretService(SecretVault vault);
  static std::shared_ptr<ProjectSecretService> create(SecretVault vault);

  const SecretVault& vault() const { return vault_; }

  // Fails with kDeletedProjectText once the project's removal has begun.
  std::expected<void, std::string> assert_writable(std::string_view project_id) const;
  // For changes of a project's secrets made outside this class (a request's capture).
  FairMutex& mutation_lock() { return mutation_lock_; }

  // One vault step of a project import: under the operation lock, for a project that may still
  // be written, through the vault's admission, `job` (Vault& -> std::expected<T, VaultError>) runs
  // on the vault worker and its answer comes back here. The lock is held until the answer came.
  template <class F>
  std::expected<secret_vault_handle::detail::JobValue<F>, ImportOperationError> import_operation(
      std::string_view project_id, F&& job, std::stop_token stop = {});

  // The stored secrets in ascending key order; takes no lock, works for deleted projects too.
  std::expected<std::vector<ProjectSecretRecord>, std::string> list_project_secrets(
      std::string project_id) const;

  // Every value of the project at one revision (revision_conflict when `expected` differs).
  std::expected<ProjectSnapshot, std::string> snapshot(std::string project_id,
                                                       std::optional<std::int64_t> expected);
  std::expected<SecretValues, std::string> materialize_all_project_secrets(std::string project_id);
  static Materialized materialized(ProjectSnapshot snapshot);
  static ProjectSecretRecord record(std::string_view project_id, SecretMetadata metadata);

  // Right before a prepared delivery starts a process: blocks at most the vault's blocking-read
  // wait. Any change, failure or time-out is kValuesChangedText.
  std::expected<void, std::string> revalidate_project_snapshot(std::string project_id,
                                                               std::int64_t revision) const;
  std::expected<SecretValues, SubsetError> materialize_project_subset(
      std::string project_id, std::int64_t revision, std::vector<std::string> keys);

  // After the agent service committed the removal of a project.
  std::expected<void, std::string> delete_project_secrets_after_commit(std::string project_id);

  // ---- for the project-secret commands (arguments already normalized) ----

  std::expected<ProjectSecretRecord, std::string> save_project_secret(
      const std::string& project_id, const std::string& key, SecretValue value,
      std::optional<std::string> description);
  // The same in a place taken earlier, so that saves keep the order in which they were sent.
  std::expected<ProjectSecretRecord, std::string> save_project_secret(
      ChangePlace place, const std::string& project_id, const std::string& key, SecretValue value,
      std::optional<std::string> description);
  // The list after the deletion, taken under the same lock.
  std::expected<std::vector<ProjectSecretRecord>, std::string> delete_project_secret(
      const std::string& project_id, const std::string& key);
  // Every failure is kValueNotShownText.
  std::expected<SecretValue, std::string> value_for_view(const std::string& project_id,
                                                         const std::string& key,
                                                         std::optional<std::int64_t> expected);

 private:
  void mark_deleted(const std::string& project_id);

  SecretVault vault_;
  FairMutex mutation_lock_;
  mutable std::mutex deleted_mutex_;
  std::set<std::string, std::less<>> deleted_projects_;
  std::mutex failed_mutex_;
  std::set<std::string, std::less<>> failed_removals_;
};

template <class F>
std::expected<secret_vault_handle::detail::JobValue<F>, ImportOperationError>
ProjectSecretService::import_operation(std::string_view project_id, F&& job, std::stop_token stop) {
  std::lock_guard lock(mutation_lock_);
  if (auto writable = assert_writable(project_id); !writable)
    return std::unexpected(std::move(writable.error()));
  if (!vault_.available())
    return std::unexpected(std::nullopt);
  auto operation = vault_.begin_native_operation();
  if (!operation)
    return std::unexpected(std::nullopt);
  auto answer = vault_.execute(std::forward<F>(job), std::move(stop));
  if (!answer)
    return std::unexpected(std::nullopt);
  if constexpr (std::is_void_v<secret_vault_handle::detail::JobValue<F>>)
    return {};
  else
    return std::move(*answer);
}

}  // namespace caldermoss::project_secrets::service
