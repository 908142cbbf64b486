/*
 * Takes the two Docker job lines, start and clean-up, from raw text to a call on DockerJobs.
 * deliver first settles whether the line is its own by type, then has read_docker_wakeup turn it
 * into a Start or a Cleanup, tests the connection generation, checks the ids and hands the job
 * over. The outcome tells the caller at which of these stages the line stopped.
 */
#include "sidecar/project_preview_docker_events/project_preview_docker_events.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/types/safe_text.hpp"

namespace caldermoss::sidecar::project_preview_docker_events {

namespace led = live_event_delivery;
using led::StdoutEventOutcome;
using project_imports::types::uuid;

std::optional<DockerWakeup> read_docker_wakeup(const json::Value& value) {
  auto r = json::ObjectReader::over(value, json::UnknownMembers::reject);
  if (!r)
    return std::nullopt;
  auto type = r->string("type");
  auto job_ref = r->string("jobRef");
  auto project_id = r->string("projectId");
  if (!type || !job_ref || !project_id)
    return std::nullopt;
  // previewId is read only for a start, and finish comes after the last read so that leftover
  // members can be rejected. A clean-up line that carries a previewId therefore yields nothing.
  if (*type == kStartType) {
    auto preview_id = r->string("previewId");
    if (!preview_id || !r->finish())
      return std::nullopt;
    return Start{std::move(*job_ref), std::move(*project_id), std::move(*preview_id)};
  }
  if (*type == kCleanupType && r->finish())
    return Cleanup{std::move(*job_ref), std::move(*project_id)};
  return std::nullopt;
}

StdoutEventOutcome deliver(const led::ConnectionGate& gate, DockerJobs& jobs, std::string_view line,
                           std::uint64_t generation) {
  auto value = led::read_line(line);
  if (!value)
    return StdoutEventOutcome::NotMine;
  auto type = led::line_type(*value);
  // Past this point the line belongs to this feature, so a malformed one is answered as rejected
  // and not as someone else's.
  if (type != kStartType && type != kCleanupType)
    return StdoutEventOutcome::NotMine;
  auto wakeup = read_docker_wakeup(*value);
  if (!wakeup)
    return StdoutEventOutcome::NativeEventRejected;
  if (auto* start = std::get_if<Start>(&*wakeup)) {
    // The generation is tested before the ids, so a start from an outdated connection is ignored
    // even when its ids are malformed.
    if (!gate.connection_is_current(generation))
      return StdoutEventOutcome::Ignored;
    if (!uuid(start->job_ref) || !uuid(start->project_id) || !uuid(start->preview_id))
      return StdoutEventOutcome::NativeEventRejected;
    // The ids are moved out, so start must not be read after this call.
    jobs.requested(std::move(start->job_ref), std::move(start->project_id),
                   std::move(start->preview_id), generation);
    return StdoutEventOutcome::Delivered;
  }
  auto& cleanup = std::get<Cleanup>(*wakeup);
  // A clean-up is still taken while the agent service is being stopped.
  if (!gate.import_cleanup_connection_is_current(generation))
    return StdoutEventOutcome::Ignored;
  if (!uuid(cleanup.job_ref) || !uuid(cleanup.project_id))
    return StdoutEventOutcome::NativeEventRejected;
  jobs.recover(std::move(cleanup.job_ref), std::move(cleanup.project_id), generation);
  return StdoutEventOutcome::Delivered;
}

}  // namespace caldermoss::sidecar::project_preview_docker_events
