#pragma once

// The update manager: the one managed owner of what the application knows about updates. So far
// it holds the status snapshot, the discovery and the verified release on offer, the start-up
// policy time and the single release-notes reservation, and serves the release notes of the
// release on offer. The runs that check, download and install fill these in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_updates/catalog/catalog.hpp"
#include "app_updates/discovery/discovery.hpp"
#include "app_updates/error/error.hpp"
#include "app_updates/metadata/metadata.hpp"
#include "app_updates/update_state/update_state.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::app_updates::update_manager {

using error::UpdateError;

// The notes of one release, as the page receives them.
struct ReleaseNotes {
  std::string release_id;
  std::string version;
  std::string markdown;
  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};
json::Value to_json(const ReleaseNotes& notes);

// 64 lower-case hexadecimal digits from the system's secure source; "UPDATE_UNAVAILABLE" when it
// fails.
std::expected<std::string, UpdateError> operation_id();

struct ManagerOptions {
  std::string current_version;
  metadata::UnixClock now = catalog::unix_now;
  // Where the update host is reached; taken per request when none is given.
  std::optional<outside_http::Settings> http = std::nullopt;
  std::chrono::milliseconds notes_deadline = metadata::kNotesDeadline;
};

class AppUpdateManager;

// The claim of the one catalog-side notes load in flight; dropping it gives the claim up unless
// a newer one replaced it.
class NotesReservation {
 public:
  NotesReservation(NotesReservation&& other) noexcept
      : manager_(std::move(other.manager_)),
        token_(std::exchange(other.token_, {})),
        release_(std::move(other.release_)) {}
  NotesReservation& operator=(NotesReservation&&) = delete;
  NotesReservation(const NotesReservation&) = delete;
  NotesReservation& operator=(const NotesReservation&) = delete;
  ~NotesReservation();

  const std::string& token() const { return token_; }
  const catalog::VerifiedRelease& release() const { return release_; }

 private:
  friend class AppUpdateManager;
  NotesReservation(std::weak_ptr<AppUpdateManager> manager, std::string token,
                   catalog::VerifiedRelease release)
      : manager_(std::move(manager)), token_(std::move(token)), release_(std::move(release)) {}
  std::weak_ptr<AppUpdateManager> manager_;
  std::string token_;
  catalog::VerifiedRelease release_;
};

class AppUpdateManager : public std::enable_shared_from_this<AppUpdateManager> {
 public:
  struct State {
    update_state::UpdateSnapshot snapshot;
    std::optional<catalog::VerifiedRelease> release;  // the verified release on offer
    std::optional<discovery::Discovery> discovery;    // the last verified discovery
    std::optional<std::string> notes_reservation;
    std::optional<std::uint64_t> policy_time;  // lastCheckedAt of the preferences at start
  };

  static std::shared_ptr<AppUpdateManager> create(ManagerOptions options);

  // The state under its lock, or "UPDATE_UNAVAILABLE" when an earlier holder broke it.
  class Locked {
   public:
    State& operator*() { return *state_; }
    State* operator->() { return state_; }

   private:
    friend class AppUpdateManager;
    Locked(std::unique_lock<std::mutex> lock, State* state)
        : lock_(std::move(lock)), state_(state) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };
  std::expected<Locked, UpdateError> lock();

  void initialize_policy_time(std::optional<std::uint64_t> last_checked_at);
  std::expected<update_state::UpdateSnapshot, UpdateError> snapshot();

  // The notes of the release `release_id` names: the discovery's while only a discovery is
  // known, the verified catalog's once one is.
  std::expected<ReleaseNotes, UpdateError> notes(std::string_view release_id);
  // The notes the current discovery names for the running target; none when `release_id` is not
  // that discovery or a verified release is held.
  std::expected<std::optional<ReleaseNotes>, UpdateError> discovery_notes(
      std::string_view release_id);
  std::expected<NotesReservation, UpdateError> reserve_notes(std::string_view release_id);
  // The reservation is still the current one and the release on offer still the same.
  std::expected<void, UpdateError> confirm_notes(const NotesReservation& reservation);

  const ManagerOptions& options() const { return options_; }

 private:
  friend class NotesReservation;
  explicit AppUpdateManager(ManagerOptions options);
  void release_notes(const std::string& token);
  metadata::FetchOptions fetch_options() const;

  ManagerOptions options_;
  std::mutex mutex_;
  State state_;
};

}  // namespace caldermoss::app_updates::update_manager
