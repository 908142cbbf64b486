/*
 * Moves health data between JSON and the records of the header, in both directions. The reply of
 * /health is read through compile-time field tables, while the page's snapshot is written out by
 * hand in to_json. The readiness table serves both ways: nested in the reply table for reading and
 * alone for writing, so a member renamed there changes on both sides. The functions keep no state,
 * and the names of statuses and failure codes come from the switches below.
 */
#include "sidecar/supervisor/health.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace caldermoss::sidecar {

namespace {

namespace record = json::record;
using record::Bool;
using record::Text;

template <class T>
json::Value optional_json(const std::optional<T>& v) {
  // An explicit null keeps absence apart from an empty or zero value: an uptime of 0 is written as
  // 0, a missing one as null.
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Members a newer agent service adds are passed over.
constexpr record::Options kReply{.unknown = json::UnknownMembers::ignore, .array_form = false};

using T = StartupStageTiming;
constexpr auto kTiming =
    record::fields<T>(kReply, record::required<Text>("stage", &T::stage),
                      record::required<record::U64>("durationMs", &T::duration_ms));

using R = StartupReadiness;
// The whole object may be absent from the reply, but once present it needs all five members.
// kTiming has to be defined above, as it is a template argument here.
constexpr auto kReadiness =
    record::fields<R>(kReply, record::required<Text>("stage", &R::stage),
                      record::required<Text>("stageStartedAt", &R::stage_started_at),
                      record::required<Bool>("browsingReady", &R::browsing_ready),
                      record::required<Bool>("executionReady", &R::execution_ready),
                      record::required<record::List<record::Of<kTiming>>>("timings", &R::timings));

using H = SidecarApiHealth;
// Only capabilities and startupReadiness are not marked required. The status is read as plain
// text, so an unfamiliar word there does not fail the reply.
constexpr auto kApiHealth = record::fields<H>(
    kReply, record::defaulted<record::Texts>("capabilities", &H::capabilities),
    record::optional<record::Of<kReadiness>>("startupReadiness", &H::startup_readiness),
    record::required<Text>("status", &H::status),
    record::required<record::Name<SidecarRuntimeSetupMode, "not a runtime setup mode">>(
        "runtimeSetupMode", &H::runtime_setup_mode),
    record::required<Text>("version", &H::version), record::required<Text>("buildId", &H::build_id),
    record::required<Text>("protocolVersion", &H::protocol_version),
    record::required<record::U64>("uptimeMs", &H::uptime_ms),
    record::required<Text>("startedAt", &H::started_at));

}  // namespace

std::string_view to_string(SidecarStatus status) {
  // Without a default label the compiler can warn when a new enumerator has no case.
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
    case SidecarFailureCode::process_limit:
      return "process_limit";
  }
  // Reached only by a value outside the enumerators; the answer matches the default code of
  // SidecarFailure.
  return "startup_failed";
}

std::optional<SidecarFailureCode> parse_failure_code(std::string_view text) {
  // A new code must be added to this list by hand. Otherwise to_string writes it, but parsing that
  // same text gives nullopt. The match is exact, so "Launch_failed" and an empty text give nullopt
  // too.
  for (auto code : {SidecarFailureCode::storage_writer_in_use, SidecarFailureCode::startup_failed,
                    SidecarFailureCode::launch_failed, SidecarFailureCode::unexpected_exit,
                    SidecarFailureCode::process_limit}) {
    if (to_string(code) == text)
      return code;
  }
  return std::nullopt;
}

std::expected<SidecarApiHealth, json::ReadError> read_api_health(const json::Value& value) {
  return record::read(kApiHealth, value);
}

// Status, generation, restart count and the last error are also left alone; to_json then writes
// null for the five cleared members.
void SidecarHealth::clear_ready_details() {
  startup_readiness.reset();
  runtime_setup_mode.reset();
  version.reset();
  protocol_version.reset();
  uptime_ms.reset();
}

// The assignments follow the order in which SidecarHealth declares its members, so a new member
// belongs at the same position in both.
json::Value to_json(const SidecarHealth& h) {
  json::Value out = json::Value::object();
  out["startupReadiness"] =
      h.startup_readiness ? record::write(kReadiness, *h.startup_readiness) : json::Value(nullptr);
  out["status"] = std::string(to_string(h.status));
  out["generation"] = h.generation;
  // The qualified call is needed because the to_string overloads of this namespace take the other
  // two enums.
  out["runtimeSetupMode"] =
      h.runtime_setup_mode ? json::Value(std::string(named_enum::to_string(*h.runtime_setup_mode)))
                           : json::Value(nullptr);
  out["version"] = optional_json(h.version);
  out["buildId"] = optional_json(h.build_id);
  out["protocolVersion"] = optional_json(h.protocol_version);
  out["uptimeMs"] = optional_json(h.uptime_ms);
  out["restartCount"] = h.restart_count;
  out["lastStartedAt"] = optional_json(h.last_started_at);
  out["lastError"] = optional_json(h.last_error);
  // Text and code are independent: either can be null while the other is set.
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
  // Division and remainder truncate toward zero, so -5 would otherwise come out as "0.-05Z".
  if (unix_millis < 0)
    return "0.000Z";
  // 5042 splits into 5 and 42, and the padding makes that "5.042Z"; unpadded, "5.42Z" would read
  // as 420 milliseconds.
  return fmt::format("{}.{:03}Z", unix_millis / 1000, unix_millis % 1000);
}

}  // namespace caldermoss::sidecar
