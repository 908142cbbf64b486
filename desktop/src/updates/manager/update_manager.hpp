#pragma once

// The update manager: the one managed owner of what the application knows about updates. It
// holds the status snapshot, the discovery and the verified release on offer, the ready package,
// the one running unit of update work and the bookkeeping of checks, and serves the release notes
// of the release on offer. What a unit does is the worker's; the manager admits, registers and
// finishes units, and reaches the application only through the hooks it is connected with.

#include <atomic>
#include <chrono>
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
#include <utility>
#include <variant>

#include "admission/admission.hpp"
#include "async_runtime/notifier.hpp"
#include "json/strict_json.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/discovery/discovery.hpp"
#include "updates/metadata/metadata.hpp"
#include "updates/preferences/update_preferences.hpp"
#include "updates/state/update_state.hpp"
#include "updates/transaction/recovery/transaction_recovery.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::update_manager {

using error::UpdateError;

inline constexpr std::string_view kSnapshotEvent = "app-update:changed";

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

// The one running unit of work. Copies share its cancellation and its attempt marker.
struct Work {
  std::string operation_id;
  std::optional<std::string> app_version;
  std::optional<std::string> previous_operation_id;
  std::stop_source cancel;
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
  Action action = Action::restore;
  std::optional<catalog::VerifiedRelease> release;
  update_state::UpdateSnapshot snapshot;
};

// How a unit of work ended.
namespace outcome {
// The update store stayed busy through every retry.
struct Deferred {};
// Nothing to keep: no ready package, no release.
struct Settled {};
// A finished discovery, with the release it offers and the ready package of that release.
struct Discovered {
  discovery_check::Checked checked;
  std::optional<catalog::VerifiedRelease> release;
  std::optional<transaction_recovery::ReadyUpdate> ready;
};
struct Ready {
  transaction_recovery::ReadyUpdate update;
};
// The installed release, after an update.
struct Current {
  transaction_recovery::CurrentUpdate update;
};
// Only the replaced operation id goes back.
struct Unchanged {};
struct Failed {
  UpdateError error;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Deferred, outcome::Settled, outcome::Discovered,
                             outcome::Ready, outcome::Current, outcome::Unchanged, outcome::Failed>;

// A registered unit handed to whoever runs it, with the transfer lock it holds to its end.
struct Launch {
  Registered unit;
  std::optional<transaction_store::TransferLock> transfer;
};

// Where the manager reaches beyond itself. Every member may be empty: nothing is sent, nothing
// runs, no preferences exist.
struct Hooks {
  std::function<void(const update_state::UpdateSnapshot&)> emit;
  std::function<void(const update_preferences::UpdatePolicy&)> emit_policy;
  std::function<std::shared_ptr<update_preferences::UpdatePreferences>()> preferences;
  // The transfer lock of a download or a discard: none while another holder has it is
  // "UPDATE_UNAVAILABLE" to the caller.
  std::function<std::expected<std::optional<transaction_store::TransferLock>, UpdateError>()>
      transfer_owner;
  std::function<void(Launch)> launch;
  // Starts the automatic checks; `startup_started`: the start-up unit was just started.
  std::function<void(bool startup_started)> start_schedule;
  std::function<std::expected<void, UpdateError>(const std::string& address)> open_url;
};

// What the automatic checks do next: retry soon as a start-up unit or as an automatic check, or
// wait the long interval.
enum class AutomaticRetry : std::uint8_t { startup = 0, automatic = 1, none = 2 };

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
    std::optional<discovery_check::Selection> selection;  // the accepted one
    bool started = false;
    bool status_seen = false;
    // A runtime-healthy notice that came while a restoring unit ran.
    bool health_pending = false;
    AutomaticRetry automatic_check_state = AutomaticRetry::none;
    // A check asked for while another unit ran: true = automatic.
    std::optional<bool> queued_check;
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

  void connect(Hooks hooks);
  // The gate every unit is admitted through; restart preparation closes it.
  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }
  // Fired when a unit ends and the automatic checks should look at their state again.
  async_runtime::Notifier& notifier() { return notify_; }
  AutomaticRetry automatic_retry();

  // Admits, registers and launches one unit of work.
  std::expected<update_state::UpdateSnapshot, UpdateError> start(
      Action action, std::optional<std::string_view> payload = std::nullopt);
  // The download of the offered release `catalog_digest`; the user's choice lifts any
  // suppression of automatic downloads.
  std::expected<update_state::UpdateSnapshot, UpdateError> download(
      std::string_view catalog_digest);
  // Stops the running download `operation_id`, or with nothing running discards what it staged.
  std::expected<update_state::UpdateSnapshot, UpdateError> cancel(std::string_view operation_id);
  // The page's status query. The first one starts the start-up unit and the automatic checks.
  std::expected<update_state::UpdateSnapshot, UpdateError> status();
  std::expected<void, UpdateError> runtime_healthy();
  // Opens the manual installer page of a discovered release that cannot install itself.
  std::expected<void, UpdateError> open_discovered_download(std::string_view id);

  // Checks: the request with its permission and queue, and the bookkeeping of one attempt.
  std::expected<update_state::UpdateSnapshot, UpdateError> request_check_action(bool automatic,
                                                                                Action action);
  std::expected<void, UpdateError> begin_check_attempt(const Work& work);
  void finish_check_attempt(const Work& work, const Outcome& outcome);
  void suppress_failed_download(const Work& work, const Outcome& outcome);
  void after_completion(const Work& work, bool release_offered);
  std::expected<void, UpdateError> queue_startup_check();

  // Discovery: the ready package of the same package, the selection the store accepted, and
  // the end of a discovery unit.
  std::expected<std::optional<transaction_recovery::ReadyUpdate>, UpdateError> held_package(
      const catalog::VerifiedRelease& release);
  std::expected<void, UpdateError> accepted_selection(discovery_check::Selection selection);
  std::expected<std::optional<update_state::UpdateSnapshot>, UpdateError> complete_discovery(
      const Work& work, outcome::Discovered discovered);

  // Whether the ready update of `operation_id` may still be installed now. `space`: the bytes
  // available for installing. `retire`: runs its argument while the restart preparation that
  // asks is proved fenced and bound to this operation, under the preparation's lock; it gives
  // "UPDATE_PREPARATION_INVALID" when it is not.
  using UnderPreparation = std::function<std::expected<void, UpdateError>(
      const std::function<std::expected<void, UpdateError>()>& retire)>;
  std::expected<void, UpdateError> restart_status(
      std::string_view operation_id, const std::filesystem::path& app_data_directory,
      const std::function<std::expected<std::uint64_t, UpdateError>()>& space,
      const UnderPreparation& under_preparation,
      const transaction_state::EnvironmentOrigins& origins =
          transaction_store::configured_origins());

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
  // Sends a snapshot to the page; failures are ignored.
  void emit(const update_state::UpdateSnapshot& snapshot) const;
  void emit_policy(const update_preferences::UpdatePolicy& policy) const;
  std::shared_ptr<update_preferences::UpdatePreferences> preferences() const;

 private:
  friend class NotesReservation;
  explicit AppUpdateManager(ManagerOptions options);
  void release_notes(const std::string& token);
  metadata::FetchOptions fetch_options() const;
  // The connected hooks; shared so that a report per received piece copies no functions.
  std::shared_ptr<const Hooks> hooks() const;
  std::expected<update_state::UpdateSnapshot, UpdateError> launch(
      Registered unit, std::optional<transaction_store::TransferLock> transfer);
  std::expected<std::optional<transaction_store::TransferLock>, UpdateError> transfer_owner(
      Action action) const;
  // The check decision on the locked state: none when a new check must start.
  std::optional<update_state::UpdateSnapshot> join_check(State& state, bool automatic);

  ManagerOptions options_;
  std::mutex mutex_;
  State state_;
  mutable std::mutex hooks_mutex_;
  std::shared_ptr<const Hooks> hooks_ = std::make_shared<const Hooks>();
  std::shared_ptr<admission::NativeAdmission> admission_ = admission::NativeAdmission::create();
  async_runtime::Notifier notify_;
};

}  // namespace caldermoss::updates::update_manager
