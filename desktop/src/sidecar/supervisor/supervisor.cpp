#include "sidecar/supervisor/supervisor.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "boot_identity/boot_identity.hpp"
#include "random/random.hpp"
#include "sidecar/supervisor/process.hpp"
#include "sidecar/supervisor/supervisor_output.hpp"
#include "storage/paths/local_storage_paths.hpp"
#include "text/text.hpp"

extern char** environ;

namespace caldermoss::sidecar {

namespace lc = loopback_client;
using async_runtime::Deadline;
using async_runtime::TimePoint;

namespace {

constexpr std::string_view kVerificationFailedText =
    "The bundled local-service binary could not be verified.";
constexpr std::string_view kLaunchFailedText = "Caldermoss could not launch local services.";
constexpr std::string_view kStoppedText = "Local services stopped unexpectedly.";
constexpr std::string_view kExitedEarlyText = "Local services exited before startup completed.";
constexpr std::string_view kStderrText = "Local services reported a startup error.";
constexpr std::string_view kUndeliveredText = "A live Caldermoss update could not be delivered.";
constexpr std::string_view kRetryRefusedText =
    "Caldermoss could not start another local-service recovery attempt.";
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
constexpr std::uint32_t kMaxFailedAttempts = 9;

template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

std::int64_t wall_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool name_inherited(std::string_view name, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    if (!a.empty() && a.back() == '*') {
      return name.starts_with(std::string_view(a).substr(0, a.size() - 1));
    }
    return name == a;
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State operations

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
  h.startup_delayed = startup_delayed;
  return h;
}

bool SupervisorState::generation_live(std::uint64_t g) const {
  return g == generation && !generation_retired && host.has_value() && token.has_value();
}

bool SupervisorState::record_ready_endpoint(std::uint64_t g, std::string host_text,
                                            std::uint16_t port_number) {
  if (generation_retired || g != generation || !token)
    return false;
  host = std::move(host_text);
  port = port_number;
  return true;
}

void SupervisorState::end_reconnect() {
  reconnect_epoch = saturating_inc(reconnect_epoch);
  reconnect_started.reset();
  reconnect_task_running = false;
  reconnect_expired = false;
}

void SupervisorState::retire_child_generation() {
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
  startup_ready_seen = false;
  startup_delayed = false;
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
  return probe_sequence;
}

void SupervisorState::expire_startup_window(std::uint64_t g, TimePoint now,
                                            async_runtime::Duration window) {
  if (g != generation || generation_retired || !token || startup_ready_seen)
    return;
  if (launch_started && now - *launch_started < window)
    return;
  startup_delayed = true;
  if (reconnect_started && !reconnect_expired)
    return;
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

bool SupervisorState::reconnect_pending(std::uint64_t g, std::uint64_t epoch) const {
  return g == generation && !generation_retired && host && token && !quitting &&
         !shutdown_requested && reconnect_epoch == epoch && reconnect_started && !reconnect_expired;
}

void SupervisorState::expire_reconnect(std::uint64_t g, std::uint64_t epoch) {
  if (!reconnect_pending(g, epoch))
    return;
  reconnect_expired = true;
  health.status = SidecarStatus::unavailable;
  health.last_error = std::string(kReconnectExpiredText);
  health.last_error_code.reset();
}

std::tuple<SupervisorState::ProbeStart, std::uint64_t, std::optional<ProbeTicket>>
SupervisorState::begin_health_probe() {
  if (quitting || !host || !port || !token || generation_retired) {
    return {ProbeStart::none, 0, std::nullopt};
  }
  if (probe_in_flight && probe_in_flight->first == generation) {
    return {ProbeStart::joined, probe_in_flight->second, std::nullopt};
  }
  const std::uint64_t ticket = saturating_inc(probe_sequence);
  probe_sequence = ticket;
  probe_in_flight = std::make_pair(generation, ticket);
  return {ProbeStart::ticket, ticket,
          ProbeTicket{*host, token->clone(), generation, ticket, *port}};
}

SupervisorState::ProbeOutcome SupervisorState::finish_health_probe(
    const ProbeTicket& ticket, std::expected<SidecarApiHealth, std::string> result, TimePoint now) {
  if (probe_in_flight && probe_in_flight->first == ticket.generation &&
      probe_in_flight->second == ticket.sequence) {
    probe_in_flight.reset();
  }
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
    retire_child_generation();
    health.status = SidecarStatus::unavailable;
    health.clear_ready_details();
    health.last_error = std::string(kVersionMismatchText);
    health.last_error_code = SidecarFailureCode::startup_failed;
    return ProbeOutcome::disqualified;
  }
  probe_failures = 0;
  end_reconnect();
  bool compared = false;
  const SidecarRuntimeSetupMode mode = result->runtime_setup_mode;
  if (result->status == "healthy" && !runtime_mode_confirmed) {
    const auto launched =
        child_on_ready_runtime ? SidecarRuntimeSetupMode::ready : SidecarRuntimeSetupMode::pending;
    if (mode != launched) {
      retire_child_generation();
      health.status = SidecarStatus::unavailable;
      health.last_error = std::string(kSetupStateText);
      health.last_error_code = SidecarFailureCode::startup_failed;
      return ProbeOutcome::disqualified;
    }
    compared = true;
  }
  if (result->startup_readiness && result->startup_readiness->stage == "ready" && launch_started) {
    startup_ready_seen = true;
    startup_delayed = false;
  }
  apply_api_health(std::move(*result));
  if (!compared)
    return ProbeOutcome::nothing;
  runtime_mode_confirmed = true;
  return mode == SidecarRuntimeSetupMode::ready ? ProbeOutcome::runtime_ready
                                                : ProbeOutcome::runtime_pending;
}

void SupervisorState::apply_api_health(SidecarApiHealth reply) {
  health.status = reply.status == "healthy" ? SidecarStatus::healthy : SidecarStatus::unavailable;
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
  if (text == lc::kReconnectingText) {
    if (!reconnect_started) {
      reconnect_epoch = saturating_inc(reconnect_epoch);
      reconnect_started = now;
    }
    if (reconnect_expired) {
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

// ---------------------------------------------------------------------------------------------
// Supervisor

std::expected<std::shared_ptr<SidecarSupervisor>, std::string> SidecarSupervisor::create(
    SupervisorConfig config) {
  auto nonce = random::token(48, random::kAlphanumeric);
  if (!nonce)
    return std::unexpected(nonce.error().message);
  std::shared_ptr<SidecarSupervisor> s(new SidecarSupervisor(std::move(config)));
  s->state_.app_instance_nonce = std::move(*nonce);
  return s;
}

SidecarSupervisor::SidecarSupervisor(SupervisorConfig config) : config_(std::move(config)) {}

SidecarSupervisor::~SidecarSupervisor() = default;

std::uint64_t SidecarSupervisor::generation() const {
  std::lock_guard lock(mutex_);
  return state_.generation;
}

std::string SidecarSupervisor::app_instance_nonce() const {
  std::lock_guard lock(mutex_);
  return state_.app_instance_nonce;
}

std::unique_lock<std::mutex> SidecarSupervisor::lock_state() const {
  return std::unique_lock(mutex_);
}

std::expected<std::pair<lc::SidecarConnection, std::uint64_t>, std::string>
SidecarSupervisor::connection_with_generation() const {
  std::lock_guard lock(mutex_);
  if (!state_.host || !state_.token || !state_.port) {
    return std::unexpected(std::string(lc::kNotReadyText));
  }
  return std::make_pair(lc::SidecarConnection(*state_.host, state_.token->clone(), *state_.port),
                        state_.generation);
}

bool SidecarSupervisor::connection_is_current(std::uint64_t g) const {
  std::lock_guard lock(mutex_);
  return g == state_.generation && !state_.generation_retired && state_.host && state_.token &&
         !state_.shutdown_requested;
}

bool SidecarSupervisor::import_cleanup_connection_is_current(std::uint64_t g) const {
  std::lock_guard lock(mutex_);
  return g == state_.generation && !state_.generation_retired && state_.host && state_.token &&
         !state_.hard_stop;
}

SidecarHealth SidecarSupervisor::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_.health_snapshot();
}

void SidecarSupervisor::emit_locked(std::string_view event, const json::Value& payload) {
  if (config_.emit)
    config_.emit(event, payload);
}

void SidecarSupervisor::status_event_rule_locked() {
  auto& s = state_;
  json::Value payload = json::Value::object();
  if (s.quitting) {
    if (s.last_status_event && std::get<1>(*s.last_status_event) == SidecarStatus::quitting) {
      return;
    }
    s.last_status_event = std::make_tuple(s.generation, SidecarStatus::quitting, false);
    payload["status"] = std::string(to_string(SidecarStatus::quitting));
    payload["generation"] = s.generation;
    emit_locked(kSidecarStatusEvent, payload);
    return;
  }
  const auto key = std::make_tuple(s.generation, s.health.status, s.startup_ready_seen);
  if (s.last_status_event && *s.last_status_event == key)
    return;
  s.last_status_event = key;
  payload["status"] = std::string(to_string(s.health.status));
  payload["generation"] = s.generation;
  emit_locked(kSidecarStatusEvent, payload);
}

void SidecarSupervisor::set_status(SidecarStatus status, std::optional<SidecarFailure> failure) {
  std::lock_guard lock(mutex_);
  state_.health.status = status;
  state_.health.last_error = failure ? std::optional(failure->message) : std::nullopt;
  state_.health.last_error_code = failure ? std::optional(failure->code) : std::nullopt;
  if (status != SidecarStatus::healthy)
    state_.health.clear_ready_details();
  status_event_rule_locked();
}

void SidecarSupervisor::emit_status_change() {
  std::lock_guard lock(mutex_);
  status_event_rule_locked();
}

void SidecarSupervisor::set_failure_details(const SidecarFailure& failure) {
  std::lock_guard lock(mutex_);
  state_.health.last_error = failure.message;
  state_.health.last_error_code = failure.code;
}

void SidecarSupervisor::set_health_error_if_empty(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!state_.health.last_error)
    state_.health.last_error = std::string(text);
}

std::uint32_t SidecarSupervisor::increment_restart_count() {
  std::lock_guard lock(mutex_);
  state_.health.restart_count = saturating_inc(state_.health.restart_count);
  return state_.health.restart_count;
}

void SidecarSupervisor::record_task_environment_recovery_failure(std::string phase,
                                                                 std::uint32_t attempt_count,
                                                                 std::string failure_category) {
  std::lock_guard lock(mutex_);
  state_.health.task_environment_recovery = TaskEnvironmentRecoveryDiagnostic{
      std::move(phase), attempt_count, epoch_timestamp(wall_millis()), std::move(failure_category)};
}

void SidecarSupervisor::clear_task_environment_recovery_failure() {
  std::lock_guard lock(mutex_);
  state_.health.task_environment_recovery.reset();
}

bool SidecarSupervisor::clear_child() {
  {
    std::lock_guard lock(mutex_);
    state_.child.reset();
    state_.child_on_ready_runtime = false;
    state_.retire_child_generation();
  }
  lifecycle_changed_.notify();
  // Without runtime promotion no exit is a promotion exit.
  return false;
}

// ---------------------------------------------------------------------------------------------
// Start loop

bool SidecarSupervisor::start() {
  {
    std::lock_guard lock(mutex_);
    if (state_.run_loop_active || state_.quitting || state_.shutdown_requested)
      return false;
    state_.run_loop_active = true;
    state_.host.reset();
    state_.port.reset();
    state_.token.reset();
  }
  set_status(SidecarStatus::starting);
  auto self = shared_from_this();
  config_.runtime->spawn([self](std::stop_token stop) { self->run_loop(stop); });
  return true;
}

std::vector<std::string> SidecarSupervisor::child_environment(const std::string& token,
                                                              const std::string& nonce,
                                                              std::string* failure) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (name_inherited(entry.substr(0, eq), config_.inherited_environment)) {
      env.emplace_back(entry);
    }
  }
  auto paths = storage::ensure_local_storage_paths(config_.app_data_dir);
  if (!paths) {
    *failure = paths.error();
    return {};
  }
  const auto set = [&](std::string_view name, std::string_view value) {
    env.push_back(fmt::format("{}={}", name, value));
  };
  set("CALDERMOSS_SIDECAR_TOKEN", token);
  set("CALDERMOSS_APP_INSTANCE_NONCE", nonce);
  set("CALDERMOSS_SIDECAR_VERSION", kSidecarVersion);
  // No product-operations service exists yet: the empty context.
  set("CALDERMOSS_DIAGNOSTICS_CONTEXT", "{}");
  // Runtime setup is not part of this build yet: the agent service starts without a runtime.
  set("CALDERMOSS_RUNTIME_SETUP_STATE", "pending");
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    set("CALDERMOSS_NATIVE_PROCESS_OWNER", exe.string());
  set("CALDERMOSS_TASK_SHUTDOWN_IDENTITY", current_task_shutdown_identity().value_or(""));
  set("CALDERMOSS_APP_DATA_DIR", text::lossy_utf8(paths->app_data_dir.string()));
  set("CALDERMOSS_SQLITE_PATH", text::lossy_utf8(paths->database_path.string()));
  set("CALDERMOSS_OBJECT_STORE_DIR", text::lossy_utf8(paths->object_store_dir.string()));
  return env;
}

void SidecarSupervisor::emit_sidecar_restart_activity(std::uint32_t restart_count,
                                                      std::optional<int> exit_code) {
  const std::string created = epoch_timestamp(wall_millis());
  json::Value payload = json::Value::object();
  payload["id"] = fmt::format("sidecar-restart-{}-{}", restart_count, created);
  payload["type"] = "runtime.sidecar.restarted";
  payload["severity"] = "warning";
  payload["message"] = "Sidecar restarted after an unexpected exit.";
  payload["createdAt"] = created;
  json::Value metadata = json::Value::object();
  metadata["restartCount"] = restart_count;
  metadata["exitCode"] = exit_code ? json::Value(*exit_code) : json::Value(nullptr);
  payload["metadata"] = std::move(metadata);
  std::lock_guard lock(mutex_);
  emit_locked(kActivityEvent, payload);
}

void SidecarSupervisor::run_loop(std::stop_token stop) {
  std::uint32_t failed_attempts = 0;
  const auto stopping = [&] {
    std::lock_guard lock(mutex_);
    return state_.quitting || state_.shutdown_requested;
  };
  for (;;) {
    if (stopping() || stop.stop_requested())
      break;

    auto verified = security::verify_sidecar_binary(
        config_.locations, config_.expected_digest
                               ? std::optional<std::string_view>(*config_.expected_digest)
                               : std::nullopt);
    if (!verified) {
      set_status(SidecarStatus::verification_failed,
                 SidecarFailure{std::string(kVerificationFailedText), false,
                                SidecarFailureCode::startup_failed});
      break;
    }

    std::optional<SidecarFailure> launch_failure;
    std::optional<int> exit_code;
    bool ready_seen = false;
    std::optional<SidecarFailure> startup_failure;

    auto token = random::token(48, random::kAlphanumeric);
    std::uint64_t generation = 0;
    std::string nonce;
    {
      std::lock_guard lock(mutex_);
      auto& s = state_;
      if (s.generation_retired) {
        s.generation_retired = false;
      } else {
        s.generation = saturating_inc(s.generation);
      }
      s.host.reset();
      s.port.reset();
      s.token.reset();
      if (token)
        s.token = secret::SecretString::copy_of(*token);
      s.probe_failures = 0;
      s.runtime_mode_confirmed = false;
      s.storage_capability_reported = false;
      s.end_reconnect();
      s.launch_started = config_.clock->now();
      s.startup_completion_accepted = false;
      s.startup_ready_seen = false;
      s.startup_delayed = false;
      if (s.health.status == SidecarStatus::healthy) {
        s.health.status = SidecarStatus::restarting;
        s.health.clear_ready_details();
      }
      generation = s.generation;
      nonce = s.app_instance_nonce;
      status_event_rule_locked();
      // begin_launch
      if (s.quitting || s.shutdown_requested)
        break;
      s.launch_in_progress = true;
    }

    std::optional<ChildProcess> child;
    std::string spawn_failure;
    std::vector<std::string> env;
    if (token)
      env = child_environment(*token, nonce, &spawn_failure);
    if (token)
      OPENSSL_cleanse(token->data(), token->size());
    if (token && spawn_failure.empty()) {
      ChildProcess::Spec spec{verified->fd(), security::sidecar_runtime_filename(), std::move(env)};
      auto started = ChildProcess::start(spec);
      if (started)
        child.emplace(std::move(*started));
      // The environment held the launch token.
      for (auto& e : spec.environment)
        OPENSSL_cleanse(e.data(), e.size());
    }

    if (!child) {
      {
        std::lock_guard lock(mutex_);
        state_.launch_in_progress = false;
      }
      lifecycle_changed_.notify();
      launch_failure =
          SidecarFailure{std::string(kLaunchFailedText), true, SidecarFailureCode::launch_failed};
    } else {
      bool stored = false;
      {
        std::lock_guard lock(mutex_);
        state_.launch_in_progress = false;
        state_.child_launched = true;
        if (!state_.hard_stop) {
          state_.child = child->handle();
          state_.child_on_ready_runtime = false;
          stored = true;
        }
      }
      if (!stored)
        child->handle()->terminate(config_.timings.kill_grace);
      lifecycle_changed_.notify();
      if (stored) {
        emit_status_change();
        spawn_startup_deadline(generation);
      }
      DiagnosticOutput output;
      for (;;) {
        ChildEvent event = child->next_event(stop);
        if (event.kind == ChildEvent::Kind::stdout_bytes) {
          for (const auto& line : output.push(event.bytes)) {
            handle_stdout_line(line, generation, ready_seen, startup_failure);
          }
        } else if (event.kind == ChildEvent::Kind::stderr_bytes) {
          if (!event.bytes.empty())
            set_health_error_if_empty(kStderrText);
        } else {
          if (event.kind == ChildEvent::Kind::terminated) {
            if (auto last = output.finish()) {
              handle_stdout_line(*last, generation, ready_seen, startup_failure);
            }
            exit_code = event.exit_code;
          }
          clear_child();
          emit_status_change();
          break;
        }
      }
    }

    if (stopping() || stop.stop_requested())
      break;

    SidecarFailure failure;
    if (launch_failure) {
      failure = *launch_failure;
    } else if (exit_code == 86) {
      // The agent service asks for a runtime repair; that belongs to runtime setup, which this
      // build does not have yet, so the loop ends here without a restart.
      break;
    } else if (!startup_failure) {
      failure = SidecarFailure{std::string(ready_seen ? kStoppedText : kExitedEarlyText), true,
                               SidecarFailureCode::unexpected_exit};
    } else {
      failure = *startup_failure;
    }

    failed_attempts = std::min(saturating_inc(failed_attempts), kMaxFailedAttempts);
    const std::uint32_t restarts = increment_restart_count();
    emit_sidecar_restart_activity(restarts, exit_code);

    if (!failure.retryable) {
      set_status(SidecarStatus::unavailable, failure);
      break;
    }
    if (failed_attempts >= kMaxFailedAttempts) {
      failure.message +=
          fmt::format(" Automatic recovery paused after {} attempts.", kMaxFailedAttempts);
      set_status(SidecarStatus::unavailable, failure);
      break;
    }
    const bool early = failed_attempts <= 2;
    set_status(early ? SidecarStatus::restarting : SidecarStatus::recovering, failure);
    const auto wait = failed_attempts == 1   ? config_.timings.restart_short
                      : failed_attempts == 2 ? config_.timings.restart_medium
                                             : config_.timings.restart_long;
    // The back-off also ends early when a stop is requested, so quitting never waits it out.
    const auto until = Deadline::after(*config_.clock, wait);
    bool interrupted = false;
    for (;;) {
      const auto seen = lifecycle_changed_.generation();
      if (stopping()) {
        interrupted = true;
        break;
      }
      auto woke = lifecycle_changed_.wait(seen, until, stop);
      if (!woke) {
        interrupted = woke.error() == async_runtime::WaitError::stopped;
        break;
      }
    }
    if (interrupted)
      break;
  }
  {
    std::lock_guard lock(mutex_);
    state_.run_loop_active = false;
  }
  lifecycle_changed_.notify();
}

void SidecarSupervisor::handle_stdout_line(const std::string& line, std::uint64_t generation,
                                           bool& ready_seen,
                                           std::optional<SidecarFailure>& startup_failure) {
  auto startup = parse_sidecar_startup_event(line);
  if (!startup) {
    if (config_.route_event &&
        live_event_delivery::update_lost(config_.route_event(line, generation))) {
      set_health_error_if_empty(kUndeliveredText);
    }
    return;
  }
  if (auto* ready = std::get_if<StartupReady>(&*startup)) {
    ready_seen = true;
    bool accepted = false;
    {
      std::lock_guard lock(mutex_);
      accepted = state_.record_ready_endpoint(generation, ready->host, ready->port);
    }
    if (accepted)
      get_health();
  } else if (std::get_if<StartupCompleted>(&*startup)) {
    std::optional<std::uint64_t> mark;
    {
      std::lock_guard lock(mutex_);
      mark = state_.accept_startup_completion(generation);
    }
    if (!mark)
      return;
    get_health();
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      again = state_.generation_live(generation) && state_.probe_accepted_up_to <= *mark;
    }
    if (again)
      get_health();
  } else if (auto* failed = std::get_if<StartupFailed>(&*startup)) {
    startup_failure = failed->failure;
    set_failure_details(failed->failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Health probes

SidecarHealth SidecarSupervisor::get_health() {
  std::uint64_t ticket_number = 0;
  {
    std::unique_lock lock(mutex_);
    auto [kind, number, ticket] = state_.begin_health_probe();
    if (kind == SupervisorState::ProbeStart::none)
      return state_.health_snapshot();
    ticket_number = number;
    if (ticket) {
      lock.unlock();
      spawn_probe(std::move(*ticket));
    }
  }
  for (;;) {
    const auto seen = probe_finished_.generation();
    {
      std::lock_guard lock(mutex_);
      if (!state_.probe_in_flight || state_.probe_in_flight->second != ticket_number) {
        return state_.health_snapshot();
      }
    }
    (void)probe_finished_.wait(seen, Deadline::never());
  }
}

void SidecarSupervisor::spawn_probe(ProbeTicket ticket) {
  auto self = shared_from_this();
  config_.runtime->spawn([self, ticket = std::move(ticket)]() mutable {
    const auto& timings = self->config_.timings;
    std::expected<SidecarApiHealth, std::string> result =
        std::unexpected(std::string(lc::kReconnectingText));
    lc::SidecarConnection connection(ticket.host, ticket.token.clone(), ticket.port);
    if (auto request = lc::loopback_request(connection, lc::Method::get, "/health"); !request) {
      result = std::unexpected(request.error());
    } else if (auto reply =
                   request->send(Deadline::after(*self->config_.clock, timings.probe_timeout));
               !reply) {
      result = std::unexpected(std::string(lc::kReconnectingText));
    } else if (reply->status < 200 || reply->status > 299) {
      result = std::unexpected("sidecar health returned " + lc::status_line(reply->status));
    } else if (!reply->body_complete) {
      result = std::unexpected(std::string(lc::kReconnectingText));
    } else {
      auto value = json::parse(reply->body, lc::reply_read_options());
      auto health =
          value ? read_api_health(*value)
                : std::expected<SidecarApiHealth, json::ReadError>(std::unexpected(value.error()));
      if (health) {
        result = std::move(*health);
      } else {
        result = std::unexpected(lc::invalid_response_error());
      }
    }
    std::shared_ptr<ChildHandle> disqualified;
    {
      std::lock_guard lock(self->mutex_);
      const auto outcome =
          self->state_.finish_health_probe(ticket, std::move(result), self->config_.clock->now());
      self->status_event_rule_locked();
      if (outcome == SupervisorState::ProbeOutcome::disqualified) {
        disqualified = std::move(self->state_.child);
      }
    }
    self->probe_finished_.notify();
    self->spawn_reconnect();
    if (disqualified)
      disqualified->terminate(timings.kill_grace);
  });
}

json::Value SidecarSupervisor::get_sidecar_health() {
  return to_json(get_health());
}

std::expected<json::Value, std::string> SidecarSupervisor::retry_sidecar_startup() {
  {
    std::lock_guard lock(mutex_);
    state_.end_reconnect();
  }
  if (start())
    return to_json(snapshot());
  SidecarHealth health = get_health();
  if (health.status == SidecarStatus::unavailable ||
      health.status == SidecarStatus::verification_failed) {
    std::lock_guard lock(mutex_);
    if (!state_.child || state_.generation_retired) {
      return std::unexpected(std::string(kRetryRefusedText));
    }
  }
  return to_json(health);
}

// ---------------------------------------------------------------------------------------------
// Start-up window and reconnect

void SidecarSupervisor::spawn_startup_deadline(std::uint64_t generation) {
  auto self = shared_from_this();
  config_.runtime->spawn([self, generation](std::stop_token stop) {
    if (!async_runtime::sleep_for(*self->config_.clock, self->config_.timings.startup_window,
                                  stop)) {
      return;
    }
    std::lock_guard lock(self->mutex_);
    self->state_.expire_startup_window(generation, self->config_.clock->now(),
                                       self->config_.timings.startup_window);
    self->status_event_rule_locked();
  });
}

void SidecarSupervisor::reconnect_after_read_failure(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (!s.generation_live(generation) || s.quitting || s.shutdown_requested)
      return;
    if (!s.reconnect_started) {
      s.reconnect_epoch = saturating_inc(s.reconnect_epoch);
      s.reconnect_started = config_.clock->now();
    }
    if (!s.reconnect_expired) {
      s.health.status = SidecarStatus::recovering;
      s.health.last_error = std::string(lc::kReconnectingText);
      s.health.last_error_code.reset();
    }
    status_event_rule_locked();
  }
  spawn_reconnect();
}

void SidecarSupervisor::spawn_reconnect() {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  TimePoint started;
  {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (!s.reconnect_started || s.reconnect_expired || s.reconnect_task_running)
      return;
    s.reconnect_task_running = true;
    generation = s.generation;
    epoch = s.reconnect_epoch;
    started = *s.reconnect_started;
  }
  auto self = shared_from_this();
  config_.runtime->spawn([self, generation, epoch, started](std::stop_token stop) {
    const auto& clock = *self->config_.clock;
    const auto deadline = Deadline::at(clock, started + self->config_.timings.reconnect_window);
    const auto pending = [&] {
      std::lock_guard lock(self->mutex_);
      return self->state_.reconnect_pending(generation, epoch);
    };
    for (const auto delay : self->config_.timings.reconnect_delays) {
      if (deadline.expired())
        break;
      const auto wake = Deadline::after(clock, delay).earliest(deadline);
      if (!async_runtime::sleep_until(wake, stop))
        return;
      if (deadline.expired() && wake.when() == deadline.when())
        break;
      if (!pending())
        return;
      self->get_health();
      if (!pending())
        return;
    }
    std::lock_guard lock(self->mutex_);
    self->state_.expire_reconnect(generation, epoch);
    self->status_event_rule_locked();
  });
}

// ---------------------------------------------------------------------------------------------
// Quit and shutdown

void SidecarSupervisor::begin_app_quit() {
  std::lock_guard lock(mutex_);
  state_.quitting = true;
  state_.end_reconnect();
  status_event_rule_locked();
}

std::expected<void, async_runtime::WaitError> SidecarSupervisor::signal_shutdown_and_wait(
    const Deadline& deadline, bool* write_failed) {
  bool written = false;
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    bool keep_waiting = false;
    {
      std::lock_guard lock(mutex_);
      auto& s = state_;
      if (!s.shutdown_requested) {
        s.stop_requests = saturating_inc(s.stop_requests);
        s.shutdown_requested = true;
      }
      if (s.child && !written) {
        if (!s.child->write_stdin(std::string(kShutdownLine) + "\n")) {
          if (write_failed)
            *write_failed = true;
          return {};
        }
        written = true;
        keep_waiting = true;
      } else if (written) {
        keep_waiting = s.child != nullptr;
      } else {
        keep_waiting = s.launch_in_progress;
      }
    }
    if (!keep_waiting)
      return {};
    auto next = lifecycle_changed_.wait(seen, deadline);
    if (!next)
      return std::unexpected(next.error());
  }
}

void SidecarSupervisor::request_shutdown() {
  std::shared_ptr<ChildHandle> child;
  {
    std::lock_guard lock(mutex_);
    if (!state_.shutdown_requested)
      state_.stop_requests = saturating_inc(state_.stop_requests);
    state_.shutdown_requested = true;
    state_.hard_stop = true;
    child = std::move(state_.child);
  }
  if (child)
    child->terminate(config_.timings.kill_grace);
  lifecycle_changed_.notify();
}

ShutdownResult SidecarSupervisor::shutdown_with_deadline(const Deadline& deadline) {
  begin_app_quit();
  bool write_failed = false;
  auto waited = signal_shutdown_and_wait(deadline, &write_failed);
  if (waited && !write_failed)
    return ShutdownResult::stopped;
  request_shutdown();
  return ShutdownResult::killed;
}

bool SidecarSupervisor::wait_for_run_loop_end(const Deadline& deadline) {
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    {
      std::lock_guard lock(mutex_);
      if (!state_.run_loop_active)
        return true;
    }
    if (!lifecycle_changed_.wait(seen, deadline))
      return false;
  }
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> task_shutdown_identity(std::string_view machine_id,
                                                  std::string_view boot_id) {
  std::string id;
  for (char c : machine_id) {
    if (c == '-' || c == '\n' || c == ' ')
      continue;
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos ||
      id == std::string(32, '0') || boot_id.empty()) {
    return std::nullopt;
  }
  return sha256_hex("caldermoss-task-shutdown-v1:" + id) + ":" + sha256_hex(boot_id);
}

std::optional<std::string> current_task_shutdown_identity() {
  // The machine's host UUID on Linux is its machine id.
  std::ifstream in("/etc/machine-id");
  std::string machine_id;
  if (!in || !std::getline(in, machine_id))
    return std::nullopt;
  auto boot = boot_identity::current();
  if (!boot)
    return std::nullopt;
  return task_shutdown_identity(machine_id, *boot);
}

}  // namespace caldermoss::sidecar
