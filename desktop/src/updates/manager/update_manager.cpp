/*
 * Guards the update state with one mutex and serves release notes from it. A notes request is
 * tried against the current discovery first; when that gives none, the verified release is
 * reserved under a random token, its notes are fetched and the reservation is confirmed before the
 * text is returned. Both paths download without the lock and check the state again afterwards. The
 * token links the reservation object to the slot in the state, and dropping the object frees that
 * slot.
 */
#include "updates/manager/update_manager.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "text/text.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"

namespace caldermoss::updates::update_manager {

namespace {

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// A clock that cannot be read gives its own error, not expired.
std::expected<void, UpdateError> inside(const discovery::Discovery& discovery,
                                        const metadata::UnixClock& now) {
  CALDERMOSS_TRY(seconds, now());
  if (!discovery.valid_at(seconds))
    return fail(UpdateError::expired);
  return {};
}

}  // namespace

json::Value to_json(const ReleaseNotes& notes) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["releaseId"] = notes.release_id;
  out["version"] = notes.version;
  out["markdown"] = notes.markdown;
  return out;
}

std::expected<std::string, UpdateError> operation_id() {
  std::array<std::byte, 32> bytes{};
  if (!random::fill(bytes))
    return fail(UpdateError::unavailable);
  return digest::hex(bytes);
}

// The weak pointer lets the manager go while a load is still in flight. A moved-from reservation
// has an empty token and does nothing here, so only the last holder gives the claim up.
NotesReservation::~NotesReservation() {
  if (auto manager = manager_.lock(); manager && !token_.empty())
    manager->release_notes(token_);
}

AppUpdateManager::AppUpdateManager(ManagerOptions options) : options_(std::move(options)) {
  state_.snapshot.current_version = options_.current_version;
}

// Shared ownership is required: reserve_notes uses weak_from_this, which is empty for an object no
// shared_ptr owns, and the claim could then never be released.
std::shared_ptr<AppUpdateManager> AppUpdateManager::create(ManagerOptions options) {
  return std::shared_ptr<AppUpdateManager>(new AppUpdateManager(std::move(options)));
}

// The mutex stays held for as long as the returned object lives. Calling snapshot, reserve_notes
// or another locking method meanwhile on the same thread would deadlock.
std::expected<AppUpdateManager::Locked, UpdateError> AppUpdateManager::lock() {
  return Locked(std::unique_lock(mutex_), &state_);
}

void AppUpdateManager::initialize_policy_time(std::optional<std::uint64_t> last_checked_at) {
  std::lock_guard guard(mutex_);
  state_.policy_time = last_checked_at;
  state_.snapshot.last_checked_at = last_checked_at;
}

std::expected<update_state::UpdateSnapshot, UpdateError> AppUpdateManager::snapshot() {
  CALDERMOSS_TRY(state, lock());
  return state->snapshot;
}

metadata::FetchOptions AppUpdateManager::fetch_options() const {
  return metadata::FetchOptions{options_.http ? *options_.http : catalog_trust::http_settings()};
}

void AppUpdateManager::release_notes(const std::string& token) {
  std::lock_guard guard(mutex_);
  if (state_.notes_reservation == token)
    state_.notes_reservation.reset();
}

std::expected<NotesReservation, UpdateError> AppUpdateManager::reserve_notes(
    std::string_view release_id) {
  CALDERMOSS_TRY(state, lock());
  if (!state->release || state->release->catalog_sha256() != release_id)
    return fail(UpdateError::preparation_invalid);
  // A second load is refused at once, not queued behind the first.
  if (state->notes_reservation)
    return fail(UpdateError::unavailable);
  CALDERMOSS_TRY(token, operation_id());
  state->notes_reservation = token;
  // The release is copied in, so the fetch can read it without the lock. The temporary built here
  // is destroyed while the mutex is still held; its token has been moved out by then, which keeps
  // its destructor from locking again through release_notes.
  return NotesReservation(weak_from_this(), std::move(token), *state->release);
}

std::expected<void, UpdateError> AppUpdateManager::confirm_notes(
    const NotesReservation& reservation) {
  CALDERMOSS_TRY(state, lock());
  // An empty slot never equals a token, so a claim that was given up fails too. The binding is
  // compared as well, because the release can be replaced while the token stays.
  if (state->notes_reservation != reservation.token() || !state->release ||
      state->release->binding() != reservation.release().binding())
    return fail(UpdateError::preparation_invalid);
  return {};
}

std::expected<std::optional<ReleaseNotes>, UpdateError> AppUpdateManager::discovery_notes(
    std::string_view release_id) {
  catalog_contracts::ArtifactRef reference;
  std::string version;
  {
    CALDERMOSS_TRY(state, lock());
    // Empty is not an error here: it sends notes on to the verified release.
    if (state->release || !state->discovery || state->discovery->digest != release_id)
      return std::optional<ReleaseNotes>{};
    CALDERMOSS_CHECK(inside(*state->discovery, options_.now));
    CALDERMOSS_TRY(compared, state->discovery->compare(catalog_contracts::kRunningTarget,
                                                       options_.current_version));
    if (compared.entry == nullptr || !compared.entry->notes)
      return std::optional<ReleaseNotes>{};
    reference = *compared.entry->notes;
    version = compared.entry->version;
  }
  // Downloaded without the lock; the discovery is checked again afterwards instead.
  CALDERMOSS_TRY(body,
                 metadata::fetch_bounded(reference.url, metadata::kNotesLimit, fetch_options()));
  // The cheap size comparison runs before the digest. The text must be UTF-8 because it ends up in
  // a JSON string.
  if (body.size() != reference.size || catalog::digest(body) != reference.sha256 ||
      !text::is_valid_utf8(body))
    return fail(UpdateError::artifact_invalid);
  CALDERMOSS_TRY(state, lock());
  if (!state->discovery || state->discovery->digest != release_id)
    return fail(UpdateError::preparation_invalid);
  // The validity is checked a second time, since a discovery that was valid before the download
  // may have run out during it.
  CALDERMOSS_CHECK(inside(*state->discovery, options_.now));
  return std::optional<ReleaseNotes>{
      ReleaseNotes{std::string(release_id), std::move(version), std::move(body)}};
}

std::expected<ReleaseNotes, UpdateError> AppUpdateManager::notes(std::string_view release_id) {
  // Errors such as an expired discovery end the request here; only an empty result falls through.
  // With neither a matching discovery nor a release held, reserve_notes then answers
  // preparation_invalid.
  CALDERMOSS_TRY(discovered, discovery_notes(release_id));
  if (discovered)
    return std::move(*discovered);
  CALDERMOSS_TRY(reservation, reserve_notes(release_id));
  metadata::NotesOptions notes_options{fetch_options(), options_.notes_deadline, options_.now};
  CALDERMOSS_TRY(markdown, metadata::fetch_notes(reservation.release(), notes_options));
  CALDERMOSS_CHECK(confirm_notes(reservation));
  // The id and version come from the reserved copy that the text was fetched for, not from the
  // state, which may change again after the confirmation.
  const auto binding = reservation.release().binding();
  return ReleaseNotes{binding.catalog_sha256, binding.app_version, std::move(markdown)};
}

}  // namespace caldermoss::updates::update_manager
