#pragma once

// A task run's request for its project's secret environment, and its delivery.
//
// The agent service asks with a stdout line, and lists the requests still open once each launch
// is healthy. A delivery passes three generation gates around the launch-admission preflight,
// reads the project's secrets at exactly the requested revision and reports the values, or that
// none can be given, to the launch that admitted it. Its outcome is kept only in the supervisor's
// recovery diagnostic: nothing reaches the page, and nothing is retried here.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::tasks::task_run_environment {

inline constexpr std::string_view kLineType = "task_run.project_environment_requested";
inline constexpr std::string_view kDeliveryFailedText =
    "Task environment delivery did not complete.";
inline constexpr std::string_view kRecoveryFailedText =
    "Task environment recovery did not complete.";

inline constexpr std::string_view kPendingPath = "/agent-providers/task-environments/pending";
inline constexpr std::string_view kPreflightPath = "/agent-providers/task-environments/preflight";
inline constexpr std::string_view kMaterializedPath =
    "/agent-providers/task-environments/materialized";
inline constexpr std::string_view kFailedPath =
    "/agent-providers/task-environments/materialization-failed";

inline constexpr std::string_view kDirectPhase = "direct_delivery";
inline constexpr std::string_view kScanPhase = "startup_scan";

struct TaskRunProjectEnvironmentRequestedEvent {
  std::string type;
  std::string request_id;
  std::string run_id;
  std::string project_id;
  std::uint32_t attempt_count = 1;
  std::int64_t secret_revision = 0;
  bool operator==(const TaskRunProjectEnvironmentRequestedEvent&) const = default;
};

// A line of exactly this type whose three ids are not blank and whose revision is not negative.
std::optional<TaskRunProjectEnvironmentRequestedEvent> parse_task_run_project_environment_requested(
    std::string_view line);

// The open requests, in queue order, as events to deliver as they stand.
std::expected<std::vector<TaskRunProjectEnvironmentRequestedEvent>, json::ReadError>
read_pending_queue(const json::Value& value);

// {"projectId","requestId","runId","secretRevision"}.
json::Value preflight_body(const TaskRunProjectEnvironmentRequestedEvent& request);
// {"requestId","runId","projectId"}.
json::Value failed_report(const TaskRunProjectEnvironmentRequestedEvent& request);
// {"requestId","runId","projectId","projectEnv","secretRevision"} written straight into a zeroed
// buffer; `values` are in ascending name order.
secret::SecretBuffer materialized_report(const TaskRunProjectEnvironmentRequestedEvent& request,
                                         const project_secrets::service::SecretValues& values,
                                         std::int64_t revision);

enum class DeliveryFailure : std::uint8_t {
  sidecar_generation_changed,
  launch_admission_unavailable,
  vault_failure,
  vault_failure_delivery_failed,
  transport_unavailable,
};
inline constexpr auto kDeliveryFailureNames =
    named_enum::name_table<DeliveryFailure::transport_unavailable>(
        {"sidecar_generation_changed", "launch_admission_unavailable", "vault_failure",
         "vault_failure_delivery_failed", "transport_unavailable"});
constexpr const auto& enum_names(DeliveryFailure) {
  return kDeliveryFailureNames;
}

// The project's secrets at exactly `revision`, or the reason they cannot be read.
using TakeSnapshot = std::function<std::expected<secret_vault::ProjectSnapshot, std::string>(
    std::string project_id, std::int64_t revision)>;
TakeSnapshot snapshot_from(std::shared_ptr<project_secrets::service::ProjectSecretService> secrets);

std::optional<DeliveryFailure> deliver_task_run_project_environment(
    const TaskRunProjectEnvironmentRequestedEvent& request, sidecar::SidecarSupervisor& supervisor,
    const TakeSnapshot& take_snapshot, std::uint64_t expected_generation);

// The shared services a delivery needs, found when it starts.
struct Services {
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
  TakeSnapshot take_snapshot;
};
using FindServices = std::function<std::optional<Services>()>;

// One announced request, for the generation current when it starts; the outcome is recorded as
// the direct delivery's.
std::expected<void, std::string> deliver_requested_task_run_project_environment(
    const Services& services, const TaskRunProjectEnvironmentRequestedEvent& request);

// Every request the launch of `generation` still lists as open, one after another.
std::expected<void, std::string> recover_pending_task_run_project_environments(
    const Services& services, std::uint64_t generation);

// Accepted request lines start a direct delivery on `runtime` and count as delivered.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime, FindServices find);

}  // namespace caldermoss::tasks::task_run_environment
