/*
 * Serialises changes to project secrets and reads for delivery around one vault handle, and turns
 * vault errors into user texts. Saves, deletes, snapshots and value reads take a turn on
 * mutation_lock_, check that the project is not marked deleted, then run a job on the vault and
 * keep the lock until its answer is there. Listing and revalidation stay outside that line.
 * FairMutex hands out numbered places, and ChangePlace carries one from the moment of dispatch to
 * the moment of use.
 */
#include "vault/project_secrets/service/service.hpp"

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "vault/handle/jobs.hpp"

namespace caldermoss::project_secrets::service {

namespace jobs = secret_vault_handle::jobs;
using secret_vault::Vault;

void FairMutex::lock() {
  // Both counters start at 0, so the first caller gets place 0 and enters without waiting.
  lock_place(reserve());
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    advance_locked();
  }
  // Each waiter waits for a different number, so waking just one could wake the wrong thread and
  // leave the next in line asleep.
  cv_.notify_all();
}

std::uint64_t FairMutex::reserve() {
  std::lock_guard lock(mutex_);
  return next_ticket_++;
}

void FairMutex::lock_place(std::uint64_t place) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return serving_ == place; });
}

void FairMutex::abandon(std::uint64_t place) {
  {
    std::lock_guard lock(mutex_);
    // A place whose turn has not come is only noted. With 3 being served, giving up 5 stores 5,
    // and the unlock that moves serving_ on to 5 skips it.
    if (place != serving_) {
      abandoned_.insert(place);
      return;
    }
    // The turn had already reached this place, and no unlock() will follow for it, so the line has
    // to move on here.
    advance_locked();
  }
  cv_.notify_all();
}

void FairMutex::advance_locked() {
  ++serving_;
  // Places given up back to back are passed in one go: with 3 served and 4 and 5 given up,
  // serving_ goes to 4, 5 and then 6, and both entries leave the set.
  while (abandoned_.erase(serving_) != 0)
    ++serving_;
}

std::unique_lock<FairMutex> ChangePlace::take() && {
  // Clearing lock_ keeps the destructor from abandoning a place that is now in use, since unlock()
  // will move the line on. The place must not have been taken or moved from before.
  FairMutex* lock = std::exchange(lock_, nullptr);
  lock->lock_place(place_);
  // The turn is already held. Locking again would reserve a place behind its own and wait for
  // ever.
  return std::unique_lock<FairMutex>(*lock, std::adopt_lock);
}

namespace {

std::string vault_text(VaultError error) {
  return std::string(secret_vault::message(error));
}

std::vector<ProjectSecretRecord> records_of(std::string_view project_id,
                                            std::vector<SecretMetadata> secrets) {
  std::vector<ProjectSecretRecord> out;
  out.reserve(secrets.size());
  for (auto& m : secrets)
    out.push_back(ProjectSecretService::record(project_id, std::move(m)));
  return out;
}

}  // namespace

std::expected<std::string, std::string> project_path(std::string_view project_id) {
  auto segment = sidecar::loopback_client::encode_path_segment(project_id);
  if (!segment) {
    if (segment.error() == sidecar::loopback_client::SegmentError::empty)
      return std::unexpected(std::string(kProjectIdLabel) +
                             std::string(validation::kRequiredSuffix));
    return std::unexpected(std::string(kInvalidProjectIdText));
  }
  return "/projects/" + *segment;
}

ProjectSecretService::ProjectSecretService(SecretVault vault) : vault_(std::move(vault)) {}

std::shared_ptr<ProjectSecretService> ProjectSecretService::create(SecretVault vault) {
  return std::make_shared<ProjectSecretService>(std::move(vault));
}

std::expected<void, std::string> ProjectSecretService::assert_writable(
    std::string_view project_id) const {
  // The deleted set has its own mutex, so this check works both for callers that hold
  // mutation_lock_ and for revalidation, which does not.
  std::lock_guard lock(deleted_mutex_);
  if (deleted_projects_.contains(project_id))
    return std::unexpected(std::string(kDeletedProjectText));
  return {};
}

void ProjectSecretService::mark_deleted(const std::string& project_id) {
  std::lock_guard lock(deleted_mutex_);
  deleted_projects_.insert(project_id);
}

std::expected<std::vector<ProjectSecretRecord>, std::string>
ProjectSecretService::list_project_secrets(std::string project_id) const {
  CALDERMOSS_TRY(id, validation::normalize_required(std::move(project_id), kProjectIdLabel));
  CALDERMOSS_TRY_MAP(listed,
                     vault_.execute([id](Vault& v) { return jobs::project_secret_list(v, id); }),
                     vault_text);
  return records_of(id, std::move(listed.secrets));
}

std::expected<ProjectSnapshot, std::string> ProjectSecretService::snapshot(
    std::string project_id, std::optional<std::int64_t> expected) {
  // Trimming comes before the lock, so a blank identifier fails without waiting in line.
  CALDERMOSS_TRY(id, validation::normalize_required(std::move(project_id), kProjectIdLabel));
  std::lock_guard lock(mutation_lock_);
  // Removal marks the project under the same lock, so the answer stays true until the vault job is
  // done.
  CALDERMOSS_CHECK(assert_writable(id));
  CALDERMOSS_TRY_MAP(snap, vault_.execute([id, expected](Vault& v) {
    return jobs::project_snapshot(v, id, expected);
  }),
                     vault_text);
  return snap;
}

std::expected<SecretValues, std::string> ProjectSecretService::materialize_all_project_secrets(
    std::string project_id) {
  CALDERMOSS_TRY(snap, snapshot(std::move(project_id), std::nullopt));
  return materialized(std::move(snap)).values;
}

Materialized ProjectSecretService::materialized(ProjectSnapshot snapshot) {
  Materialized out;
  // The keys are copied first because the next step moves the values out of the snapshot.
  for (const auto& [key, value] : snapshot.values)
    out.keys.push_back(key);
  out.values = std::move(snapshot.values);
  return out;
}

ProjectSecretRecord ProjectSecretService::record(std::string_view project_id,
                                                 SecretMetadata metadata) {
  return ProjectSecretRecord{std::string(project_id), std::move(metadata.name),
                             std::move(metadata.description), std::move(metadata.created_at),
                             std::move(metadata.updated_at)};
}

std::expected<void, std::string> ProjectSecretService::revalidate_project_snapshot(
    std::string project_id, std::int64_t revision) const {
  // The check reads project_id before the job below moves it away. A deleted project answers with
  // its own text, not with kValuesChangedText.
  if (auto writable = assert_writable(project_id); !writable)
    return writable;
  auto checked = vault_.execute_read_blocking([id = std::move(project_id), revision](Vault& v) {
    return jobs::snapshot_revalidation(v, id, revision);
  });
  if (!checked)
    return std::unexpected(std::string(kValuesChangedText));
  return {};
}

std::expected<SecretValues, SubsetError> ProjectSecretService::materialize_project_subset(
    std::string project_id, std::int64_t revision, std::vector<std::string> keys) {
  std::lock_guard lock(mutation_lock_);
  CALDERMOSS_CHECK_MAP(assert_writable(project_id), SubsetError);
  // Admission comes before the job is built. A refusal becomes a service text, while a failure of
  // the job itself reaches the caller as the VaultError in SubsetError.
  auto token = vault_.admit_job();
  if (!token)
    return std::unexpected(SubsetError(std::string(kNeedsConfirmationText)));
  CALDERMOSS_TRY_MAP(
      values,
      vault_
          .enqueue(std::move(*token),
                   [id = std::move(project_id), revision, keys = std::move(keys)](Vault& v) {
                     return jobs::project_subset(v, id, revision, keys);
                   })
          .wait(),
      SubsetError);
  return values;
}

std::expected<void, std::string> ProjectSecretService::delete_project_secrets_after_commit(
    std::string project_id) {
  std::lock_guard lock(mutation_lock_);
  // The mark is set before the vault is asked and is not taken back, so the project stays unusable
  // even when the removal below fails.
  mark_deleted(project_id);
  {
    // The inner scope releases failed_mutex_ before the vault job runs. A project noted here is
    // not tried again for as long as this service lives.
    std::lock_guard failed(failed_mutex_);
    if (failed_removals_.contains(project_id))
      return std::unexpected(std::string(kRemovalFailedText));
  }
  auto removed =
      vault_.execute([id = project_id](Vault& v) { return jobs::project_removal(v, id); });
  if (!removed) {
    std::lock_guard failed(failed_mutex_);
    failed_removals_.insert(project_id);
    return std::unexpected(std::string(kRemovalFailedText));
  }
  return {};
}

std::expected<ProjectSecretRecord, std::string> ProjectSecretService::save_project_secret(
    const std::string& project_id, const std::string& key, SecretValue value,
    std::optional<std::string> description) {
  // The place is reserved at this call, so both overloads share one path and one order.
  return save_project_secret(ChangePlace(mutation_lock_), project_id, key, std::move(value),
                             std::move(description));
}

std::expected<ProjectSecretRecord, std::string> ProjectSecretService::save_project_secret(
    ChangePlace place, const std::string& project_id, const std::string& key, SecretValue value,
    std::optional<std::string> description) {
  auto lock = std::move(place).take();
  CALDERMOSS_CHECK(assert_writable(project_id));
  secret_vault::SecretInput input(key, std::move(value));
  // A description of blanks only is stored as absent.
  input.description = validation::normalize_optional(std::move(description));
  // The job is mutable so that it can move the secret input out of its capture.
  auto saved = vault_.execute([id = project_id, input = std::move(input)](Vault& v) mutable {
    return jobs::project_secret_save(v, id, std::move(input));
  });
  if (!saved)
    return std::unexpected(vault_text(saved.error()));
  return record(project_id, std::move(*saved));
}

std::expected<std::vector<ProjectSecretRecord>, std::string>
ProjectSecretService::delete_project_secret(const std::string& project_id, const std::string& key) {
  std::lock_guard lock(mutation_lock_);
  CALDERMOSS_CHECK(assert_writable(project_id));
  CALDERMOSS_CHECK_MAP(vault_.execute([id = project_id, key](Vault& v) {
    return jobs::project_secret_delete(v, id, key);
  }),
                       vault_text);
  // The lock is still held, so no later save through this service can show up in the returned
  // list.
  return list_project_secrets(project_id);
}

std::expected<SecretValue, std::string> ProjectSecretService::value_for_view(
    const std::string& project_id, const std::string& key, std::optional<std::int64_t> expected) {
  std::lock_guard lock(mutation_lock_);
  CALDERMOSS_CHECK(assert_writable(project_id));
  auto value = vault_.execute([id = project_id, key, expected](Vault& v) {
    return jobs::value_for_view(v, expected, id, key);
  });
  // The vault's reason is dropped here. The deleted-project text has already been returned above.
  if (!value)
    return std::unexpected(std::string(kValueNotShownText));
  return std::move(*value);
}

}  // namespace caldermoss::project_secrets::service
