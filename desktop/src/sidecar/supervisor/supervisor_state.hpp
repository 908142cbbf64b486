#pragma once

// The supervisor's one state record and the transitions on it. Each transition is a plain
// function of the state (and the instant, where time matters), run under the supervisor's lock;
// none waits, spawns or sends, so each can be driven directly.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "async_runtime/clock.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/supervisor/health.hpp"
#include "sidecar/supervisor/update_shutdown.hpp"

namespace caldermoss::sidecar {

class ChildHandle;

// Failed attempts in a row after which automatic recovery pauses.
inline constexpr std::uint32_t kMaxFailedAttempts = 9;

struct ProbeTicket {
  std::string host;
  secret::SecretString token;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::uint16_t port = 0;
};

// How far the application is in stopping the agent service.
enum class ShutdownPhase {
  none,
  requested,  // the stop line is (being) written: nothing relaunches
  forced,     // stopped by force: a child stored later is stopped at once
};

// Whether the service reported itself ready inside the start-up window.
enum class StartupWindow {
  open,     // waiting for a ready reply
  delayed,  // the window passed without one
  ready,    // a reply said the service is ready
};

// The watch that probes a service whose reads broke off, until it answers or the window ends.
enum class ReconnectPhase {
  idle,
  pending,  // started, no watch task yet
  watched,  // a watch task runs
  expired,  // the window ended without an answer
};

// The status event's key: one event per change of it.
struct StatusEvent {
  SidecarStatus status = SidecarStatus::starting;
  std::uint64_t generation = 0;
};

// Which way one ended attempt goes on.
struct RestartStep {
  SidecarStatus status = SidecarStatus::restarting;
  SidecarFailure failure;
  std::optional<async_runtime::Duration> back_off;  // absent: the run loop ends
};

// The durations the restart policy waits after failure 1, 2, and 3 or more.
struct RestartDelays {
  async_runtime::Duration first;
  async_runtime::Duration second;
  async_runtime::Duration later;
};

// The one state record, behind the supervisor's mutex.
struct SupervisorState {
  SidecarHealth health;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> probe_in_flight;  // (generation, ticket)
  std::uint64_t probe_sequence = 0;
  std::uint64_t probe_accepted_up_to = 0;
  std::uint32_t probe_failures = 0;
  bool runtime_mode_confirmed = false;
  bool storage_capability_reported = false;
  std::string app_instance_nonce;
  std::optional<std::string> host;
  std::optional<secret::SecretString> token;
  std::optional<std::uint16_t> port;
  std::optional<std::string> runtime_label;
  std::optional<async_runtime::TimePoint> reconnect_started;  // set unless reconnect is idle
  ReconnectPhase reconnect = ReconnectPhase::idle;
  std::uint64_t reconnect_epoch = 0;
  std::optional<async_runtime::TimePoint> launch_started;
  bool startup_completion_accepted = false;
  StartupWindow startup = StartupWindow::open;
  // Set when a health reply disqualified the current launch: how its attempt ends.
  std::optional<SidecarFailure> disqualification;
  std::optional<std::tuple<std::uint64_t, SidecarStatus, bool>> last_status_event;
  std::shared_ptr<ChildHandle> child;
  std::uint64_t generation = 0;
  std::uint64_t stop_requests = 0;
  bool quitting = false;
  ShutdownPhase shutdown = ShutdownPhase::none;
  bool launch_in_progress = false;
  bool run_loop_active = false;
  bool child_on_ready_runtime = false;
  bool generation_retired = false;
  // The generation being replaced so that the next launch runs on a newly set-up runtime; its
  // end is neither a failure nor a restart to report.
  std::optional<std::uint64_t> promotion_replaces;
  // The generation whose upgrade-snapshot or runtime-health proof was claimed; not offered again.
  std::optional<std::uint64_t> upgrade_ack_claimed;
  // The generation of an acknowledgement task that has not begun its work yet.
  std::optional<std::uint64_t> upgrade_ack_task;
  // Update shutdown: a child was stored at least once in this process; the record of the last
  // update shutdown; and whether the stop under way was asked for by that shutdown alone.
  bool child_launched = false;
  std::optional<UpdateShutdownState> update_shutdown;
  bool update_stop = false;
  // Repairs the agent service asked for since a launch last reported itself healthy.
  std::uint32_t repairs_in_a_row = 0;
  // The user's process limit was said since a launch last reported itself healthy.
  bool process_limit_said = false;
  // The last generation that reported itself healthy.
  std::uint64_t healthy_generation = 0;

  bool stopping() const { return quitting || shutdown != ShutdownPhase::none; }
  SidecarHealth health_snapshot() const;
  // Whether g is the live, usable generation (current, not retired, with host and token).
  bool generation_live(std::uint64_t g) const;
  bool record_ready_endpoint(std::uint64_t g, std::string host_text, std::uint16_t port_number);
  void retire_child_generation();
  void end_reconnect();
  // Marks the start of a reconnect at `now` unless one runs.
  void begin_reconnect(async_runtime::TimePoint now);
  // Accepts the first start-up completion of g; gives the probe sequence at that moment.
  std::optional<std::uint64_t> accept_startup_completion(std::uint64_t g);
  void expire_startup_window(std::uint64_t g, async_runtime::TimePoint now,
                             async_runtime::Duration window);
  bool reconnect_pending(std::uint64_t g, std::uint64_t epoch) const;
  void expire_reconnect(std::uint64_t g, std::uint64_t epoch);

  enum class ProbeStart { ticket, joined, none };
  std::tuple<ProbeStart, std::uint64_t, std::optional<ProbeTicket>> begin_health_probe();
  enum class ProbeOutcome { runtime_ready, runtime_pending, disqualified, nothing };
  ProbeOutcome finish_health_probe(const ProbeTicket& ticket,
                                   std::expected<SidecarApiHealth, std::string> result,
                                   async_runtime::TimePoint now);
  void apply_api_health(SidecarApiHealth reply);
  void record_probe_failure(const std::string& text, async_runtime::TimePoint now);

  // The status event to send now, if the key changed since the last one.
  std::optional<StatusEvent> next_status_event();
  void set_status(SidecarStatus status, const std::optional<SidecarFailure>& failure);

  // Claims the run loop; false when one runs or the application is stopping. Afresh: the
  // repairs asked for so far no longer count against the next.
  bool begin_run_loop(bool afresh = false);
  // The agent service asked for a repair: how many failed attempts in a row that makes. The
  // first repair since a healthy launch is none; each one after it without a healthy launch in
  // between is one more, up to the count at which automatic recovery pauses.
  std::uint32_t count_repair_request();
  // A fresh generation (or the retired one's successor) with `token`, at `now`; false when the
  // application is stopping, so no launch begins.
  bool prepare_launch(std::optional<secret::SecretString> launch_token,
                      async_runtime::TimePoint now);
  // Keeps the started child unless a forced stop came first (then the caller stops it).
  bool store_launched_child(std::shared_ptr<ChildHandle> started);
  // The launch's child ended: forget it and retire its generation.
  void clear_child();
  // One more restart (saturating); the new count.
  std::uint32_t count_restart();
  // Counts the first stop request and moves the phase on (never back).
  void request_shutdown(ShutdownPhase phase);
};

// How an attempt whose child ended failed: a disqualification by a health reply first, then a
// failure the service reported at start-up, else an unexpected exit (after or before its ready
// line).
SidecarFailure ended_attempt_failure(const std::optional<SidecarFailure>& disqualification,
                                     const std::optional<SidecarFailure>& startup_failure,
                                     bool ready_seen);
// The restart policy for the given count of failed attempts in a row (1 to 9).
RestartStep restart_step(std::uint32_t failed_attempts, SidecarFailure failure,
                         const RestartDelays& delays);

}  // namespace caldermoss::sidecar
