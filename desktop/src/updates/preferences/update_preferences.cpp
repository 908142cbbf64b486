/*
 * Combines the stored record, the progress of a running check and the last known version into one
 * policy value for the page. Operations run under the mutex through locked; all of them except
 * set_available_version first call refresh, so they decide on what is on disk now. Changes are
 * made on a copy of the record, handed to persist, and answered with project's view of the state.
 * The available flag is set only in open; once a failed read or write clears it, saving and
 * automatic work are refused while a manual check continues in memory.
 */
#include "updates/preferences/update_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "data_folder/data_folder.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::update_preferences {

namespace {

using catalog_contracts::kMaxCount;
namespace store = update_preference_store;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value optional_number(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

// The store of the canonical data directory, its "app-updates" directory made when missing.
std::optional<PreferenceStore> establish(const std::filesystem::path& data_directory) {
  if (!store::validate_root(data_directory))
    return std::nullopt;
  // The held data folder's path is its real one already, and names the folder held.
  auto root = data_directory.lexically_normal();
  if (!data_folder::below(root)) {
    std::error_code ec;
    root = std::filesystem::canonical(data_directory, ec);
    if (ec)
      return std::nullopt;
  }
  const auto directory = root / store::kDirectoryName;
  auto entry = data_folder::open_entry(directory);
  struct stat st {};
  if (!entry ||
      ::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing directory is created; an existing entry of whatever kind is left alone and
    // judged by validate below. The root is synced afterwards because the new directory is an
    // entry in it.
    if ((entry ? errno : entry.error()) != ENOENT ||
        !secret_vault::filesystem::platform::create_private_directory(directory) ||
        !secret_vault::filesystem::platform::sync_directory(root))
      return std::nullopt;
  }
  PreferenceStore established{root, directory};
  if (!established.validate())
    return std::nullopt;
  return established;
}

}  // namespace

// Unset optionals are sent as null rather than left out, so the page gets the same keys each time.
// schemaVersion is a constant here, not the record's field.
json::Value to_json(const UpdatePolicy& p) {
  json::Value out = json::Value::object();
  out["availableVersion"] = optional_text(p.available_version);
  out["schemaVersion"] = 1;
  out["stateRevision"] = p.state_revision;
  out["preferenceRevision"] = optional_number(p.preference_revision);
  out["channelConfigured"] = p.channel_configured;
  out["preferencesAvailable"] = p.preferences_available;
  out["autoDownload"] = p.auto_download;
  out["deferredVersion"] = optional_text(p.deferred_version);
  out["lastAttemptAt"] = optional_number(p.last_attempt_at);
  out["lastCheckedAt"] = optional_number(p.last_checked_at);
  out["actualCheckResult"] = named_enum::to_string(p.actual_check_result);
  out["failureCode"] = p.failure_code ? json::Value(std::string(error::code(*p.failure_code)))
                                      : json::Value(nullptr);
  return out;
}

UpdatePreferences::UpdatePreferences(State state, bool channel_configured,
                                     std::optional<UpdateError> configuration_failure)
    : state_(std::move(state)),
      channel_configured_(channel_configured),
      configuration_failure_(configuration_failure) {}

std::shared_ptr<UpdatePreferences> UpdatePreferences::open(
    std::optional<std::filesystem::path> data_directory, bool channel_configured,
    std::optional<UpdateError> configuration_failure) {
  State state;
  if (data_directory)
    state.store = establish(*data_directory);
  if (state.store) {
    // A missing file counts as available only if the defaults can be written. A failed read leaves
    // available false, and since persist then never writes, the unreadable file is not replaced by
    // defaults.
    auto read = state.store->read();
    if (read && !*read) {
      // First start: the default record goes to disk and is what the state starts from.
      if (state.store->write(state.record))
        state.available = true;
    } else if (read) {
      state.record = std::move(**read);
      // The older writer's seed lives on in memory only, because persist strips it from the record
      // it writes.
      state.available_version = state.record.available_version;
      state.available = true;
    }
  }
  if (!state.available)
    state.record = PreferenceRecord{};
  return std::shared_ptr<UpdatePreferences>(
      new UpdatePreferences(std::move(state), channel_configured, configuration_failure));
}

// The body runs with the mutex held, and std::mutex is not recursive, so a body must not call
// another operation that locks. An error the body returns leaves the state usable; only an
// exception sets broken, which is never cleared.
template <class T, class F>
std::expected<T, UpdateError> UpdatePreferences::locked(F&& body) {
  std::lock_guard lock(mutex_);
  if (state_.broken)
    return fail(UpdateError::storage_failed);
  try {
    return body(state_);
  } catch (...) {
    // Half an operation may have run; nothing that follows can trust the state.
    state_.broken = true;
    return fail(UpdateError::storage_failed);
  }
}

// Raises state_revision only when something changed. If the file was rewritten with revision 8
// while memory holds 7, the record becomes 8, and a save still expecting 7 is then refused.
std::expected<void, UpdateError> UpdatePreferences::refresh(State& state) {
  if (!state.available)
    return {};
  std::optional<PreferenceRecord> found;
  if (state.store) {
    if (auto read = state.store->read(); read && *read)
      found = std::move(**read);
  }
  // After open, a missing file is no first start any more: like a failed read it makes the
  // preferences unavailable. The last record stays in memory, where manual checks go on using it.
  if (!found) {
    state.available = false;
  } else if (*found == state.record) {
    return {};
  } else {
    state.record = std::move(*found);
  }
  if (state.state_revision >= kMaxCount)
    return fail(UpdateError::unavailable);
  ++state.state_revision;
  return {};
}

// Memory follows the disk: state.record is replaced only after the write succeeded. Callers that
// carry on without the file must set it themselves, as begin_check and finish_discovery do.
std::expected<void, UpdateError> UpdatePreferences::persist(State& state, PreferenceRecord record) {
  // The store never writes this member but compares it on reading back, so leaving it set would
  // make the write fail.
  record.available_version.reset();
  if (state.state_revision >= kMaxCount)
    return fail(UpdateError::unavailable);
  if (!state.available) {
    // Counted although nothing is written, because the caller may still change the record in
    // memory and the page must be able to tell the newer state.
    ++state.state_revision;
    return fail(UpdateError::storage_failed);
  }
  if (!state.store)
    return fail(UpdateError::storage_failed);
  const auto written = state.store->write(record);
  // Counted before the outcome is looked at, since a failed write also changes what the page
  // shows: the preferences become unavailable.
  ++state.state_revision;
  if (!written) {
    state.available = false;
    return fail(UpdateError::storage_failed);
  }
  state.record = std::move(record);
  return {};
}

UpdatePolicy UpdatePreferences::project(const State& s) const {
  // A record that says checking while no check runs in this process was left by one that never
  // finished. If the application quits during a check, the next view shows failed with the
  // cancelled code; the file itself is not corrected here.
  const bool abandoned = s.record.actual_check_result == CheckResult::checking && !s.checking;
  UpdatePolicy p;
  p.available_version = s.available_version;
  p.state_revision = s.state_revision;
  if (s.available)
    p.preference_revision = s.record.revision;
  p.channel_configured = channel_configured_;
  p.preferences_available = s.available;
  // Reads as off while unavailable, even if the record in memory still says on.
  p.auto_download = s.available && s.record.auto_download;
  p.deferred_version = s.record.deferred_version;
  p.last_attempt_at = s.record.last_attempt_at;
  p.last_checked_at = s.record.last_checked_at;
  p.actual_check_result = !channel_configured_ ? CheckResult::unavailable
                          : abandoned          ? CheckResult::failed
                                               : s.record.actual_check_result;
  // The first reason that applies wins: configuration, then the record's own failure, then an
  // abandoned check, then storage. A check that failed therefore keeps its own code even when the
  // file is unusable too.
  if (configuration_failure_)
    p.failure_code = configuration_failure_;
  else if (s.record.failure_code)
    p.failure_code = s.record.failure_code;
  else if (abandoned)
    p.failure_code = UpdateError::cancelled;
  else if (!s.available)
    p.failure_code = UpdateError::storage_failed;
  return p;
}

std::expected<UpdatePolicy, UpdateError> UpdatePreferences::view() {
  return locked<UpdatePolicy>([this](State& s) -> std::expected<UpdatePolicy, UpdateError> {
    CALDERMOSS_CHECK(refresh(s));
    return project(s);
  });
}

std::expected<UpdatePolicy, UpdateError> UpdatePreferences::save(bool auto_download,
                                                                 std::uint64_t expected_revision) {
  return locked<UpdatePolicy>([&](State& s) -> std::expected<UpdatePolicy, UpdateError> {
    CALDERMOSS_CHECK(refresh(s));
    if (!s.available)
      return fail(UpdateError::storage_failed);
    // Only save raises the record's revision, so a check that runs meanwhile does not make the
    // page's number stale. With 7 stored, a save expecting 7 writes 8, and a second save still
    // expecting 7 is refused.
    if (s.record.revision != expected_revision)
      return fail(UpdateError::preparation_invalid);
    // Leaves room for the increment below; a revision above kMaxCount would fail the record's
    // validation.
    if (expected_revision > kMaxCount - 1)
      return fail(UpdateError::unavailable);
    PreferenceRecord next = s.record;
    next.revision = expected_revision + 1;
    // Turning automatic downloads on again forgives the failure that suppressed one.
    if (!s.record.auto_download && auto_download)
      next.automatic_download_suppressed_version.reset();
    next.auto_download = auto_download;
    CALDERMOSS_CHECK(persist(s, std::move(next)));
    return project(s);
  });
}

std::expected<UpdatePolicy, UpdateError> UpdatePreferences::begin_check(std::uint64_t now,
                                                                        bool automatic) {
  // Refused before anything changes: the store would reject a time above the bound, and persist
  // would then make the preferences unavailable for good.
  if (now > kMaxCount)
    return fail(UpdateError::unavailable);
  return locked<UpdatePolicy>([&](State& s) -> std::expected<UpdatePolicy, UpdateError> {
    CALDERMOSS_CHECK(refresh(s));
    if (!channel_configured_)
      return fail(UpdateError::unavailable);
    if (automatic && !s.available)
      return fail(UpdateError::storage_failed);
    PreferenceRecord next = s.record;
    next.last_attempt_at = now;
    next.actual_check_result = CheckResult::checking;
    next.failure_code.reset();
    // Without this flag project would take the record just set for an abandoned check.
    s.checking = true;
    // Passed as a copy, because a manual check still needs next when persist fails.
    if (!persist(s, next)) {
      if (automatic) {
        s.checking = false;
        return fail(UpdateError::storage_failed);
      }
      // A check the user asked for goes on; its record lives in memory only.
      s.record = std::move(next);
    }
    return project(s);
  });
}

// Ends what begin_check began. The result and failure must agree by the record's rules: failed
// without a failure code, for example, is rejected by the store, and persist then makes the
// preferences unavailable.
std::expected<UpdatePolicy, UpdateError> UpdatePreferences::finish_discovery(
    CheckResult result, std::optional<UpdateError> failure, std::uint64_t now,
    std::optional<std::string> available_version) {
  if (now > kMaxCount)
    return fail(UpdateError::unavailable);
  return locked<UpdatePolicy>([&](State& s) -> std::expected<UpdatePolicy, UpdateError> {
    CALDERMOSS_CHECK(refresh(s));
    s.checking = false;
    PreferenceRecord next = s.record;
    next.actual_check_result = result;
    next.failure_code = failure;
    // A check without an answer keeps the earlier one. If a check at 1000 found a version and one
    // at 2000 fails, last_attempt_at is 2000, last_checked_at stays 1000 and the version is still
    // shown.
    if (store::definite(result)) {
      next.last_checked_at = now;
      s.available_version = std::move(available_version);
    }
    // Kept in memory when it cannot be stored, so that the page still learns how the check ended.
    if (!persist(s, next))
      s.record = std::move(next);
    return project(s);
  });
}

// Consults neither the file nor the available flag, so it also works while the preferences are
// unavailable.
std::expected<UpdatePolicy, UpdateError> UpdatePreferences::set_available_version(
    std::optional<std::string> version) {
  return locked<UpdatePolicy>([&](State& s) -> std::expected<UpdatePolicy, UpdateError> {
    s.available_version = std::move(version);
    if (s.state_revision >= kMaxCount)
      return fail(UpdateError::unavailable);
    ++s.state_revision;
    return project(s);
  });
}

std::expected<UpdatePolicy, UpdateError> UpdatePreferences::set_download_suppression(
    std::optional<std::string> version) {
  // Checked up front for the same reason as the times: an invalid version reaching the store would
  // cost the preferences their availability.
  if (version && !catalog_validation::version(*version))
    return fail(UpdateError::version_rejected);
  return locked<UpdatePolicy>([&](State& s) -> std::expected<UpdatePolicy, UpdateError> {
    CALDERMOSS_CHECK(refresh(s));
    if (!s.available)
      return fail(UpdateError::storage_failed);
    // Suppressing the same version again writes nothing and leaves state_revision alone.
    if (s.record.automatic_download_suppressed_version != version) {
      PreferenceRecord next = s.record;
      next.automatic_download_suppressed_version = version;
      CALDERMOSS_CHECK(persist(s, std::move(next)));
    }
    return project(s);
  });
}

std::expected<std::optional<update_state::UpdateSnapshot>, UpdateError>
UpdatePreferences::automatic_download(std::string_view version, const StartDownload& start) {
  auto allowed = locked<bool>([&](State& s) -> std::expected<bool, UpdateError> {
    CALDERMOSS_CHECK(refresh(s));
    // An unset optional never equals a version, so it blocks nothing. A deferred "2.1.0" holds
    // back exactly that version; "2.2.0" may still be downloaded.
    return channel_configured_ && s.available && s.record.auto_download &&
           s.record.deferred_version != version &&
           s.record.automatic_download_suppressed_version != version;
  });
  if (!allowed)
    return std::unexpected(allowed.error());
  if (!*allowed)
    return std::optional<update_state::UpdateSnapshot>{};
  // With the lock released: the start takes the update manager's lock.
  CALDERMOSS_TRY(snapshot, start());
  return std::optional<update_state::UpdateSnapshot>{std::move(snapshot)};
}

void emit_policy(const platform::App& app, const UpdatePolicy& policy) {
  (void)app.emit(kPolicyEvent, to_json(policy));
}

}  // namespace caldermoss::updates::update_preferences
