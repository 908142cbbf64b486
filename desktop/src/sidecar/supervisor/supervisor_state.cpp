/*
 * Keeps the record of one agent service from launch to exit and decides how health replies,
 * timeouts and stop requests change it. A launch takes a generation number in prepare_launch,
 * gains its endpoint from the ready line, and is then probed through tickets that
 * finish_health_probe checks against the current state. Late results are recognised by comparing
 * generation, epoch or ticket sequence, so callers must hand back the numbers they were given.
 * When the child ends, clear_child retires the generation, and ended_attempt_failure and
 * restart_step turn the cause into a relaunch delay or a final stop.
 */
#include "sidecar/supervisor/supervisor_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::sidecar {

using async_runtime::TimePoint;

namespace {

constexpr std::string_view kStoppedText = "Local services stopped unexpectedly.";
constexpr std::string_view kExitedEarlyText = "Local services exited before startup completed.";
constexpr std::string_view kVersionMismatchText =
    "Local services do not match this app version. Quit and reopen Caldermoss.";
constexpr std::string_view kSetupStateText = "Local services reported an unexpected setup state.";
constexpr std::string_view kNotRespondingText =
    "Local services are not responding. Retry to reconnect to local services.";
constexpr std::string_view kNotFinishedText =
    "Local services have not finished starting. Caldermoss will reconnect automatically when "
    "they respond. If this continues, quit and reopen Caldermoss.";
constexpr std::string_view kReconnectExpiredText =
    "Local services are still unavailable after reconnecting. Open Diagnostics or retry the "
    "connection.";

// Stays at the maximum instead of wrapping to 0, so a counter used as an identity cannot fall back
// to numbers given out long before.
template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

}  // namespace

// While quitting, the snapshot is built from a fresh record: errors and ready details are left
// out, and just the generation and restart count carry over.
SidecarHealth SupervisorState::health_snapshot() const {
  if (quitting) {
    SidecarHealth h;
    h.status = SidecarStatus::quitting;
    h.generation = generation;
    h.restart_count = health.restart_count;
    return h;
  }
  SidecarHealth h = health;
  h.generation = generation;
  h.startup_delayed = startup == StartupWindow::delayed;
  return h;
}

bool SupervisorState::generation_live(std::uint64_t g) const {
  return g == generation && !generation_retired && host.has_value() && token.has_value();
}

bool SupervisorState::record_ready_endpoint(std::uint64_t g, std::string host_text,
                                            std::uint16_t port_number) {
  // A ready line can arrive after its launch was retired or its token cleared by begin_run_loop.
  // Storing its endpoint then would point probes at a service that is no longer current.
  if (generation_retired || g != generation || !token)
    return false;
  host = std::move(host_text);
  port = port_number;
  return true;
}

void SupervisorState::end_reconnect() {
  // Moving the epoch on is what cancels a running watch: it still holds the old number, so
  // reconnect_pending and expire_reconnect refuse it from here on.
  reconnect_epoch = saturating_inc(reconnect_epoch);
  reconnect_started.reset();
  reconnect = ReconnectPhase::idle;
}

void SupervisorState::begin_reconnect(TimePoint now) {
  // An expired reconnect is not idle either, so further broken reads do not open a new window;
  // end_reconnect has to run first.
  if (reconnect != ReconnectPhase::idle)
    return;
  reconnect_epoch = saturating_inc(reconnect_epoch);
  reconnect_started = now;
  reconnect = ReconnectPhase::pending;
}

void SupervisorState::retire_child_generation() {
  // Retiring twice moves the number once. Generation 4 becomes 5 here, a second call leaves 5, and
  // prepare_launch then starts the successor as 5. finish_health_probe relies on this, since
  // clear_child retires again once the disqualified child has ended.
  if (!generation_retired) {
    generation = saturating_inc(generation);
    generation_retired = true;
  }
  host.reset();
  port.reset();
  token.reset();
  runtime_label.reset();
  probe_failures = 0;
  runtime_mode_confirmed = false;
  storage_capability_reported = false;
  end_reconnect();
  launch_started.reset();
  startup_completion_accepted = false;
  startup = StartupWindow::open;
  // A healthy status belonged to the retired child. Other statuses stay, so an unavailable or
  // recovering state keeps its error text.
  if (health.status == SidecarStatus::healthy) {
    health.status = SidecarStatus::restarting;
    health.clear_ready_details();
  }
}

std::optional<std::uint64_t> SupervisorState::accept_startup_completion(std::uint64_t g) {
  if (!generation_live(g) || startup_completion_accepted)
    return std::nullopt;
  startup_completion_accepted = true;
  probe_failures = 0;
  end_reconnect();
  // The caller can tell probes begun after the completion by their ticket: with 7 returned here,
  // the next one issued is 8.
  return probe_sequence;
}

void SupervisorState::expire_startup_window(std::uint64_t g, TimePoint now,
                                            async_runtime::Duration window) {
  if (g != generation || generation_retired || !token || startup == StartupWindow::ready)
    return;
  // Without a recorded launch instant the window counts as over.
  if (launch_started && now - *launch_started < window)
    return;
  // Set before the reconnect check, so snapshots report the delay even while a reconnect decides
  // the status. A later reply with stage "ready" can still move the window from delayed to ready.
  startup = StartupWindow::delayed;
  if (reconnect == ReconnectPhase::pending || reconnect == ReconnectPhase::watched)
    return;
  // No host means that no ready line was accepted for this launch, so the text speaks of an
  // unfinished start rather than a lost connection.
  if (!host) {
    health.status = SidecarStatus::unavailable;
    health.last_error = std::string(kNotFinishedText);
  } else if (health.status == SidecarStatus::recovering && probe_failures >= 3) {
    health.status = SidecarStatus::unavailable;
    health.last_error = std::string(kNotRespondingText);
  } else {
    return;
  }
  health.last_error_code.reset();
  health.clear_ready_details();
}

// A watch passes the generation and epoch it started with. If reconnect 3 was ended and another
// began, the epoch has moved past 3 and the old watch gets false, although a reconnect is pending
// again.
bool SupervisorState::reconnect_pending(std::uint64_t g, std::uint64_t epoch) const {
  return g == generation && !generation_retired && host && token && !quitting &&
         shutdown == ShutdownPhase::none && reconnect_epoch == epoch &&
         (reconnect == ReconnectPhase::pending || reconnect == ReconnectPhase::watched);
}

void SupervisorState::expire_reconnect(std::uint64_t g, std::uint64_t epoch) {
  if (!reconnect_pending(g, epoch))
    return;
  // Host and token stay in place, so begin_health_probe still issues tickets and a later good
  // reply can bring the service back. Until then, another broken read replaces this text with
  // kNotRespondingText.
  reconnect = ReconnectPhase::expired;
  health.status = SidecarStatus::unavailable;
  health.last_error = std::string(kReconnectExpiredText);
  health.last_error_code.reset();
}

std::tuple<SupervisorState::ProbeStart, std::uint64_t, std::optional<ProbeTicket>>
SupervisorState::begin_health_probe() {
  if (quitting || !host || !port || !token || generation_retired) {
    return {ProbeStart::none, 0, std::nullopt};
  }
  // One probe per generation: a second caller gets the running probe's number to wait on. A probe
  // left over from an older generation does not count, and its slot is overwritten below.
  if (probe_in_flight && probe_in_flight->first == generation) {
    return {ProbeStart::joined, probe_in_flight->second, std::nullopt};
  }
  const std::uint64_t ticket = saturating_inc(probe_sequence);
  probe_sequence = ticket;
  probe_in_flight = std::make_pair(generation, ticket);
  // The ticket carries its own endpoint and token, so the probe can run without the lock and
  // finish_health_probe can later compare them with whatever the state holds by then.
  return {ProbeStart::ticket, ticket,
          ProbeTicket{*host, token->clone(), generation, ticket, *port}};
}

SupervisorState::ProbeOutcome SupervisorState::finish_health_probe(
    const ProbeTicket& ticket, std::expected<SidecarApiHealth, std::string> result, TimePoint now) {
  // The slot is released before the staleness checks. Otherwise a rejected result would leave it
  // taken, and later probes of that generation would join one that has already ended. Both numbers
  // must match, so an old probe cannot free a newer one's slot.
  if (probe_in_flight && probe_in_flight->first == ticket.generation &&
      probe_in_flight->second == ticket.sequence) {
    probe_in_flight.reset();
  }
  // A result counts only for the exact endpoint, token and generation it was asked of. Sequence
  // order matters as well: once ticket 8 is accepted, a late result for ticket 7 is dropped,
  // whether it is a success or a failure.
  if (quitting || ticket.generation != generation || generation_retired || !host ||
      *host != ticket.host || !port || *port != ticket.port || !token ||
      !(*token == ticket.token) || ticket.sequence < probe_accepted_up_to) {
    return ProbeOutcome::nothing;
  }
  probe_accepted_up_to = ticket.sequence;
  if (!result) {
    record_probe_failure(result.error(), now);
    return ProbeOutcome::nothing;
  }
  if (result->version != kSidecarVersion) {
    // Retiring clears host and token, so no further probe starts against this child. The
    // disqualification is not retryable, which makes restart_step end the run loop instead of
    // launching the same service again.
    retire_child_generation();
    health.status = SidecarStatus::unavailable;
    health.clear_ready_details();
    health.last_error = std::string(kVersionMismatchText);
    health.last_error_code = SidecarFailureCode::startup_failed;
    disqualification = SidecarFailure{std::string(kVersionMismatchText), false,
                                      SidecarFailureCode::startup_failed};
    return ProbeOutcome::disqualified;
  }
  // Any reply with the right version ends the reconnect, even one whose status is not "healthy":
  // the service did answer.
  probe_failures = 0;
  end_reconnect();
  bool compared = false;
  const SidecarRuntimeSetupMode mode = result->runtime_setup_mode;
  // The setup mode is compared once per generation, at the first healthy reply. Until then
  // unhealthy replies pass without confirming it, and afterwards a changed mode no longer
  // disqualifies.
  if (result->status == "healthy" && !runtime_mode_confirmed) {
    const auto launched =
        child_on_ready_runtime ? SidecarRuntimeSetupMode::ready : SidecarRuntimeSetupMode::pending;
    if (mode != launched) {
      retire_child_generation();
      health.status = SidecarStatus::unavailable;
      health.last_error = std::string(kSetupStateText);
      health.last_error_code = SidecarFailureCode::startup_failed;
      disqualification =
          SidecarFailure{std::string(kSetupStateText), false, SidecarFailureCode::startup_failed};
      return ProbeOutcome::disqualified;
    }
    compared = true;
  }
  // Read before apply_api_health, which takes the reply's contents.
  if (result->startup_readiness && result->startup_readiness->stage == "ready" && launch_started) {
    startup = StartupWindow::ready;
  }
  apply_api_health(std::move(*result));
  if (!compared)
    return ProbeOutcome::nothing;
  runtime_mode_confirmed = true;
  return mode == SidecarRuntimeSetupMode::ready ? ProbeOutcome::runtime_ready
                                                : ProbeOutcome::runtime_pending;
}

void SupervisorState::apply_api_health(SidecarApiHealth reply) {
  // Any status text other than "healthy" counts as unavailable. The last error is cleared below in
  // both cases, because the probe itself succeeded.
  health.status = reply.status == "healthy" ? SidecarStatus::healthy : SidecarStatus::unavailable;
  // A repair that led to a healthy launch worked: a later request starts a new count.
  if (health.status == SidecarStatus::healthy) {
    repairs_in_a_row = 0;
    process_limit_said = false;
    healthy_generation = generation;
  }
  storage_capability_reported = std::find(reply.capabilities.begin(), reply.capabilities.end(),
                                          "storage") != reply.capabilities.end();
  health.runtime_setup_mode = reply.runtime_setup_mode;
  health.startup_readiness = std::move(reply.startup_readiness);
  health.version = std::move(reply.version);
  health.build_id = std::move(reply.build_id);
  health.protocol_version = std::move(reply.protocol_version);
  health.uptime_ms = reply.uptime_ms;
  health.last_started_at = std::move(reply.started_at);
  health.last_error.reset();
  health.last_error_code.reset();
}

void SupervisorState::record_probe_failure(const std::string& text, TimePoint now) {
  probe_failures = saturating_inc(probe_failures);
  // The exact text tells a broken read from other failures. A broken read opens or continues a
  // reconnect and shows as recovering; any other failure ends the reconnect, so the next broken
  // read starts a new window.
  if (text == loopback_client::kReconnectingText) {
    begin_reconnect(now);
    if (reconnect == ReconnectPhase::expired) {
      health.status = SidecarStatus::unavailable;
      health.last_error = std::string(kNotRespondingText);
    } else {
      health.status = SidecarStatus::recovering;
      health.last_error = text;
    }
  } else {
    end_reconnect();
    health.status = SidecarStatus::unavailable;
    health.last_error = text;
  }
  health.last_error_code.reset();
  health.clear_ready_details();
}

std::optional<StatusEvent> SupervisorState::next_status_event() {
  if (quitting) {
    // Compares the status alone, so a generation retired during quitting does not cause a second
    // quitting event.
    if (last_status_event && std::get<1>(*last_status_event) == SidecarStatus::quitting)
      return std::nullopt;
    last_status_event = std::make_tuple(generation, SidecarStatus::quitting, false);
    return StatusEvent{SidecarStatus::quitting, generation};
  }
  // The third part makes the service becoming ready an event of its own, even when status and
  // generation stay the same.
  const auto key = std::make_tuple(generation, health.status, startup == StartupWindow::ready);
  if (last_status_event && *last_status_event == key)
    return std::nullopt;
  last_status_event = key;
  return StatusEvent{health.status, generation};
}

void SupervisorState::set_status(SidecarStatus status,
                                 const std::optional<SidecarFailure>& failure) {
  health.status = status;
  health.last_error = failure ? std::optional(failure->message) : std::nullopt;
  health.last_error_code = failure ? std::optional(failure->code) : std::nullopt;
  if (status != SidecarStatus::healthy)
    health.clear_ready_details();
}

bool SupervisorState::begin_run_loop(bool afresh) {
  if (run_loop_active || stopping())
    return false;
  run_loop_active = true;
  if (afresh)
    repairs_in_a_row = 0;
  host.reset();
  port.reset();
  token.reset();
  return true;
}

bool SupervisorState::prepare_launch(std::optional<secret::SecretString> launch_token,
                                     TimePoint now) {
  // A retired generation already moved the number on; its successor takes it.
  if (generation_retired)
    generation_retired = false;
  else
    generation = saturating_inc(generation);
  host.reset();
  port.reset();
  token = std::move(launch_token);
  probe_failures = 0;
  runtime_mode_confirmed = false;
  storage_capability_reported = false;
  end_reconnect();
  launch_started = now;
  startup_completion_accepted = false;
  startup = StartupWindow::open;
  // Cleared here and not on retiring, because ended_attempt_failure needs the reason after the
  // generation is gone.
  disqualification.reset();
  if (health.status == SidecarStatus::healthy) {
    health.status = SidecarStatus::restarting;
    health.clear_ready_details();
  }
  if (stopping())
    return false;
  launch_in_progress = true;
  return true;
}

bool SupervisorState::store_launched_child(std::shared_ptr<ChildHandle> started) {
  launch_in_progress = false;
  // A child stored under a merely requested stop is kept, so that it can still be stopped in the
  // ordinary way.
  if (shutdown == ShutdownPhase::forced)
    return false;
  child = std::move(started);
  child_on_ready_runtime = false;
  child_launched = true;
  return true;
}

void SupervisorState::clear_child() {
  child.reset();
  child_on_ready_runtime = false;
  retire_child_generation();
}

std::uint32_t SupervisorState::count_repair_request() {
  repairs_in_a_row = saturating_inc(repairs_in_a_row);
  // The first request gives 0, the second 1 and the tenth 9, where restart_step pauses; later ones
  // stay at 9. The count was raised just before, so the subtraction cannot go below zero.
  return std::min(repairs_in_a_row - 1, kMaxFailedAttempts);
}

std::uint32_t SupervisorState::count_restart() {
  health.restart_count = saturating_inc(health.restart_count);
  return health.restart_count;
}

void SupervisorState::request_shutdown(ShutdownPhase phase) {
  if (shutdown == ShutdownPhase::none)
    stop_requests = saturating_inc(stop_requests);
  // Relies on the enum's order, none < requested < forced: a late ordinary request cannot undo a
  // forced stop.
  shutdown = std::max(shutdown, phase);
}

SidecarFailure ended_attempt_failure(const std::optional<SidecarFailure>& disqualification,
                                     const std::optional<SidecarFailure>& startup_failure,
                                     bool ready_seen) {
  // A disqualified service was stopped by us: its end is no unexpected exit, and relaunching
  // the same file would only be disqualified again.
  if (disqualification)
    return *disqualification;
  if (startup_failure)
    return *startup_failure;
  return SidecarFailure{std::string(ready_seen ? kStoppedText : kExitedEarlyText), true,
                        SidecarFailureCode::unexpected_exit};
}

// Retryable failures 1 and 2 wait delays.first and delays.second, 3 to 8 wait delays.later as
// recovering, and from 9 on there is no back-off, which ends the run loop.
RestartStep restart_step(std::uint32_t failed_attempts, SidecarFailure failure,
                         const RestartDelays& delays) {
  if (!failure.retryable)
    return RestartStep{SidecarStatus::unavailable, std::move(failure), std::nullopt};
  if (failed_attempts >= kMaxFailedAttempts) {
    failure.message +=
        " Automatic recovery paused after " + std::to_string(kMaxFailedAttempts) + " attempts.";
    return RestartStep{SidecarStatus::unavailable, std::move(failure), std::nullopt};
  }
  if (failed_attempts <= 1)
    return RestartStep{SidecarStatus::restarting, std::move(failure), delays.first};
  if (failed_attempts == 2)
    return RestartStep{SidecarStatus::restarting, std::move(failure), delays.second};
  return RestartStep{SidecarStatus::recovering, std::move(failure), delays.later};
}

}  // namespace caldermoss::sidecar
