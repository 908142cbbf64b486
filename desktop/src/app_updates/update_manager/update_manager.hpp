#pragma once

// The update manager: the one managed owner of what the application knows about updates. So far
// it holds the status snapshot, the discovery and the verified release on offer, the start-up
// policy time and the single release-notes reservation, and serves the release notes of the
// release on offer. The runs that check, download and install fill these in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_updates/catalog/catalog.hpp"
#include "app_updates/discovery/discovery.hpp"
#include "app_updates/error/error.hpp"
#include "app_updates/metadata/metadata.hpp"
#include "app_updates/transaction_recovery/transaction_recovery.hpp"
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
  // Announces a changed snapshot to the page; failures to send are the sender's to ignore.
  std::function<void(const update_state::UpdateSnapshot&)> emit = {};
};

// The largest revision the page reads exactly.
inline constexpr std::uint64_t kMaxStateRevision = 9'007'199'254'740'991;

// What a unit of update work is asked to do, in the order the page's phases know them.
enum class Action : std::uint8_t {
  restore,
  manual_check,
  automatic_check,
  startup,
  download,
  discard
};

// The one running unit of work. Copies share the two flags.
struct Work {
  std::string operation_id;
  std::optional<std::string> app_version;
  std::optional<std::string> previous_operation_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> attempt_begun = std::make_shared<std::atomic<bool>>(false);
  bool download = false;
  bool installing = false;
  bool check = false;
  bool restores = false;
  bool automatic = false;
  bool discard = false;
};

// A registered unit, the release it works on and the snapshot that announces it.
struct Registered {
  Work work;
  std::optional<catalog::VerifiedRelease> release;
  update_state::UpdateSnapshot snapshot;
};

// How a unit of work ended.
namespace outcome {
struct Deferred {};
struct Settled {};
struct Ready {
  transaction_recovery::ReadyUpdate update;
};
struct Failed {
  UpdateError error;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Deferred, outcome::Settled, outcome::Ready, outcome::Failed>;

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
    std::optional<transaction_recovery::ReadyUpdate> ready;  // staged, verified, installable
    std::optional<Work> work;
    bool started = false;
    std::uint8_t automatic_check_state = 0;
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

  // Registers one unit of work: `payload` is the offered release's catalog digest for a download
  // and the staged operation's id for a discard. A unit already running: "UPDATE_UNAVAILABLE";
  // a payload that does not name what is offered or staged: "UPDATE_PREPARATION_INVALID".
  std::expected<Registered, UpdateError> register_work(Action action,
                                                       std::optional<std::string_view> payload);
  // A progress report of the running unit `operation_id`; reports of an older one are dropped.
  void progress(std::string_view operation_id, update_state::UpdatePhase phase, std::uint64_t bytes,
                std::uint64_t total);
  // Asks the running download `operation_id` to stop. With nothing running, none is answered and
  // the caller discards what that operation staged instead.
  std::expected<std::optional<update_state::UpdateSnapshot>, UpdateError> request_cancel(
      std::string_view operation_id);
  // Ends unit `operation_id` with its outcome; none when it is no longer the running one.
  std::expected<std::optional<update_state::UpdateSnapshot>, UpdateError> finish_state(
      std::string_view operation_id, Outcome outcome);
  // No unit is registered (false when the state is broken).
  bool update_idle();
  // An installation runs (true when the state is broken).
  bool installation_in_progress();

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
