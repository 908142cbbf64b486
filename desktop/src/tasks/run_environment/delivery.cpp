#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "shared/launch_preflight/launch_preflight.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "tasks/run_environment/task_run_environment.hpp"

namespace caldermoss::tasks::task_run_environment {

namespace {

namespace lc = sidecar::loopback_client;
using Request = TaskRunProjectEnvironmentRequestedEvent;
using sidecar::SidecarSupervisor;

std::expected<lc::Reply, std::string> exchange(const lc::SidecarConnection& connection,
                                               std::string_view path, secret::SecretBuffer body) {
  CALDERMOSS_TRY(request, lc::loopback_request(connection, lc::Method::post, path));
  request.json_body(std::move(body));
  auto reply = request.send();
  if (!reply)
    return std::unexpected(lc::request_transport_error());
  return std::move(*reply);
}

secret::SecretBuffer text_of(const json::Value& value) {
  auto text = json::write(value);
  std::string body = text ? std::move(*text) : std::string("null");
  return secret::SecretBuffer::take(body);
}

// On whichever connection is current now.
std::expected<lc::Reply, std::string> post_now(const SidecarSupervisor& supervisor,
                                               std::string_view path, const json::Value& body) {
  CALDERMOSS_TRY(connection, supervisor.connection_with_generation());
  return exchange(connection.first, path, text_of(body));
}

// A report counts when it got a success status and a JSON body.
bool accepted(std::expected<lc::Reply, std::string> reply) {
  return reply && lc::read_json_response(std::move(*reply)).has_value();
}

// Only an admission receipt admits; any other reply, 2xx or not, admits nothing.
bool admitted(const SidecarSupervisor& supervisor, const Request& request) {
  auto reply = post_now(supervisor, kPreflightPath, preflight_body(request));
  if (!reply)
    return false;
  auto checked = lc::ensure_success_response(std::move(*reply));
  if (!checked || !checked->body_complete)
    return false;
  return launch_preflight::read_receipt(checked->body).has_value();
}

bool still_live(SidecarSupervisor& supervisor, std::uint64_t generation) {
  const auto launch = supervisor.launch_facts(generation);
  return launch.live && !launch.quitting;
}

}  // namespace

TakeSnapshot snapshot_from(
    std::shared_ptr<project_secrets::service::ProjectSecretService> secrets) {
  return [secrets = std::move(secrets)](std::string project_id, std::int64_t revision) {
    return secrets->snapshot(std::move(project_id), revision);
  };
}

std::optional<DeliveryFailure> deliver_task_run_project_environment(
    const Request& request, SidecarSupervisor& supervisor, const TakeSnapshot& take_snapshot,
    std::uint64_t expected_generation) {
  const auto changed = [&] { return supervisor.generation() != expected_generation; };
  if (changed())
    return DeliveryFailure::sidecar_generation_changed;
  if (!admitted(supervisor, request))
    return DeliveryFailure::launch_admission_unavailable;
  if (changed())
    return DeliveryFailure::sidecar_generation_changed;

  // The vault refuses a revision other than the one the run asked for.
  auto snapshot = take_snapshot(request.project_id, request.secret_revision);
  if (changed())
    return DeliveryFailure::sidecar_generation_changed;

  if (!snapshot) {
    return accepted(post_now(supervisor, kFailedPath, failed_report(request)))
               ? DeliveryFailure::vault_failure
               : DeliveryFailure::vault_failure_delivery_failed;
  }
  // The values go only to the launch that admitted them.
  auto connection = supervisor.connection_with_generation();
  if (!connection)
    return DeliveryFailure::transport_unavailable;
  if (connection->second != expected_generation)
    return DeliveryFailure::sidecar_generation_changed;
  auto body = materialized_report(request, snapshot->values, snapshot->metadata.revision);
  if (!accepted(exchange(connection->first, kMaterializedPath, std::move(body))))
    return DeliveryFailure::transport_unavailable;
  return std::nullopt;
}

std::expected<void, std::string> deliver_requested_task_run_project_environment(
    const Services& services, const Request& request) {
  SidecarSupervisor& supervisor = *services.supervisor;
  const std::uint64_t generation = supervisor.generation();
  if (auto failure = deliver_task_run_project_environment(request, supervisor,
                                                          services.take_snapshot, generation)) {
    supervisor.record_task_environment_recovery_failure(
        std::string(kDirectPhase), request.attempt_count,
        std::string(named_enum::to_string(*failure)));
    return std::unexpected(std::string(kDeliveryFailedText));
  }
  supervisor.clear_task_environment_recovery_failure();
  return {};
}

std::expected<void, std::string> recover_pending_task_run_project_environments(
    const Services& services, std::uint64_t generation) {
  SidecarSupervisor& supervisor = *services.supervisor;
  if (!still_live(supervisor, generation))
    return {};
  auto pending = sidecar::supervisor_http::get_sidecar_json<std::vector<Request>>(
      supervisor, kPendingPath, read_pending_queue);
  if (!pending) {
    supervisor.record_task_environment_recovery_failure(
        std::string(kScanPhase), 0,
        std::string(named_enum::to_string(DeliveryFailure::transport_unavailable)));
    return std::unexpected(std::string(kRecoveryFailedText));
  }
  bool failed = false;
  for (const Request& request : *pending) {
    if (auto failure = deliver_task_run_project_environment(request, supervisor,
                                                            services.take_snapshot, generation)) {
      supervisor.record_task_environment_recovery_failure(
          std::string(kScanPhase), request.attempt_count,
          std::string(named_enum::to_string(*failure)));
      failed = true;
    }
  }
  if (failed)
    return std::unexpected(std::string(kRecoveryFailedText));
  if (still_live(supervisor, generation))
    supervisor.clear_task_environment_recovery_failure();
  return {};
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime, FindServices find) {
  using sidecar::live_event_delivery::StdoutEventOutcome;
  return registry.add_type(kLineType, [runtime = std::move(runtime), find = std::move(find)](
                                          const sidecar::live_event_delivery::EventLine& line) {
    auto request = parse_task_run_project_environment_requested(line.text);
    if (!request)
      return StdoutEventOutcome::ignored;
    runtime->spawn([find, request = std::move(*request)] {
      if (auto services = find())
        (void)deliver_requested_task_run_project_environment(*services, request);
    });
    return StdoutEventOutcome::delivered;
  });
}

}  // namespace caldermoss::tasks::task_run_environment
