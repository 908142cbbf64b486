#include "sidecar/supervisor/health.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::sidecar {

namespace {

template <class T>
json::Value optional_json(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

std::expected<StartupReadiness, json::ReadError> read_readiness(json::ObjectReader r) {
  StartupReadiness out;
  CALDERMOSS_TRY(stage, r.string("stage"));
  CALDERMOSS_TRY(started, r.string("stageStartedAt"));
  CALDERMOSS_TRY(browsing, r.boolean("browsingReady"));
  CALDERMOSS_TRY(execution, r.boolean("executionReady"));
  CALDERMOSS_TRY(timings, r.array("timings"));
  for (std::size_t i = 0; i < timings.size(); ++i) {
    CALDERMOSS_TRY(t, timings.object(i));
    CALDERMOSS_TRY(name, t.string("stage"));
    CALDERMOSS_TRY(ms, t.u64("durationMs"));
    CALDERMOSS_CHECK(t.finish());
    out.timings.push_back({std::move(name), ms});
  }
  CALDERMOSS_CHECK(r.finish());
  out.stage = std::move(stage);
  out.stage_started_at = std::move(started);
  out.browsing_ready = browsing;
  out.execution_ready = execution;
  return out;
}

json::Value readiness_json(const StartupReadiness& r) {
  json::Value timings = json::Value::array();
  for (const auto& t : r.timings) {
    json::Value item = json::Value::object();
    item["stage"] = t.stage;
    item["durationMs"] = t.duration_ms;
    timings.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["stage"] = r.stage;
  out["stageStartedAt"] = r.stage_started_at;
  out["browsingReady"] = r.browsing_ready;
  out["executionReady"] = r.execution_ready;
  out["timings"] = std::move(timings);
  return out;
}

}  // namespace

std::string_view to_string(SidecarStatus status) {
  switch (status) {
    case SidecarStatus::starting:
      return "starting";
    case SidecarStatus::healthy:
      return "healthy";
    case SidecarStatus::quitting:
      return "quitting";
    case SidecarStatus::restarting:
      return "restarting";
    case SidecarStatus::recovering:
      return "recovering";
    case SidecarStatus::unavailable:
      return "unavailable";
    case SidecarStatus::verification_failed:
      return "verification_failed";
  }
  return "unavailable";
}

std::string_view to_string(SidecarFailureCode code) {
  switch (code) {
    case SidecarFailureCode::storage_writer_in_use:
      return "storage_writer_in_use";
    case SidecarFailureCode::startup_failed:
      return "startup_failed";
    case SidecarFailureCode::launch_failed:
      return "launch_failed";
    case SidecarFailureCode::unexpected_exit:
      return "unexpected_exit";
  }
  return "startup_failed";
}

std::optional<SidecarFailureCode> parse_failure_code(std::string_view text) {
  for (auto code : {SidecarFailureCode::storage_writer_in_use, SidecarFailureCode::startup_failed,
                    SidecarFailureCode::launch_failed, SidecarFailureCode::unexpected_exit}) {
    if (to_string(code) == text)
      return code;
  }
  return std::nullopt;
}

std::string_view to_string(SidecarRuntimeSetupMode mode) {
  return mode == SidecarRuntimeSetupMode::ready ? "ready" : "pending";
}

std::expected<SidecarApiHealth, json::ReadError> read_api_health(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  SidecarApiHealth out;
  if (r.has("capabilities")) {
    CALDERMOSS_TRY(caps, r.array("capabilities"));
    CALDERMOSS_TRY(strings, caps.strings());
    out.capabilities = std::move(strings);
  }
  CALDERMOSS_TRY(readiness, r.optional_object("startupReadiness"));
  if (readiness) {
    CALDERMOSS_TRY(read, read_readiness(std::move(*readiness)));
    out.startup_readiness = std::move(read);
  }
  CALDERMOSS_TRY(status, r.string("status"));
  CALDERMOSS_TRY(mode, r.string("runtimeSetupMode"));
  if (mode == "ready") {
    out.runtime_setup_mode = SidecarRuntimeSetupMode::ready;
  } else if (mode == "pending") {
    out.runtime_setup_mode = SidecarRuntimeSetupMode::pending;
  } else {
    return std::unexpected(
        json::ReadError::invalid("runtimeSetupMode", "not a runtime setup mode"));
  }
  CALDERMOSS_TRY(version, r.string("version"));
  CALDERMOSS_TRY(build, r.string("buildId"));
  CALDERMOSS_TRY(protocol, r.string("protocolVersion"));
  CALDERMOSS_TRY(uptime, r.u64("uptimeMs"));
  CALDERMOSS_TRY(started, r.string("startedAt"));
  out.status = std::move(status);
  out.version = std::move(version);
  out.build_id = std::move(build);
  out.protocol_version = std::move(protocol);
  out.uptime_ms = uptime;
  out.started_at = std::move(started);
  return out;
}

void SidecarHealth::clear_ready_details() {
  startup_readiness.reset();
  runtime_setup_mode.reset();
  version.reset();
  protocol_version.reset();
  uptime_ms.reset();
}

json::Value to_json(const SidecarHealth& h) {
  json::Value out = json::Value::object();
  out["startupReadiness"] = h.startup_readiness ? readiness_json(*h.startup_readiness) : nullptr;
  out["status"] = std::string(to_string(h.status));
  out["generation"] = h.generation;
  out["runtimeSetupMode"] =
      h.runtime_setup_mode ? json::Value(std::string(to_string(*h.runtime_setup_mode))) : nullptr;
  out["version"] = optional_json(h.version);
  out["buildId"] = optional_json(h.build_id);
  out["protocolVersion"] = optional_json(h.protocol_version);
  out["uptimeMs"] = optional_json(h.uptime_ms);
  out["restartCount"] = h.restart_count;
  out["lastStartedAt"] = optional_json(h.last_started_at);
  out["lastError"] = optional_json(h.last_error);
  out["lastErrorCode"] =
      h.last_error_code ? json::Value(std::string(to_string(*h.last_error_code))) : nullptr;
  if (h.task_environment_recovery) {
    json::Value d = json::Value::object();
    d["phase"] = h.task_environment_recovery->phase;
    d["attemptCount"] = h.task_environment_recovery->attempt_count;
    d["timestamp"] = h.task_environment_recovery->timestamp;
    d["failureCategory"] = h.task_environment_recovery->failure_category;
    out["taskEnvironmentRecovery"] = std::move(d);
  } else {
    out["taskEnvironmentRecovery"] = nullptr;
  }
  out["startupDelayed"] = h.startup_delayed;
  return out;
}

std::string epoch_timestamp(std::int64_t unix_millis) {
  if (unix_millis < 0)
    return "0.000Z";
  return fmt::format("{}.{:03}Z", unix_millis / 1000, unix_millis % 1000);
}

}  // namespace caldermoss::sidecar
