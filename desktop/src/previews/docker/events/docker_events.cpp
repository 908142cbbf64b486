/*
 * Recognises the two wake-up lines for Docker preview jobs and passes them to the job registry.
 * deliver parses a line, settles by its type whether it belongs here, then checks shape,
 * connection and identifiers in that order before it calls the jobs. register_lines hooks deliver
 * into the line router. Nothing is kept between lines, so each outcome depends on the line, its
 * generation and the gate's answer at that moment.
 */
#include "previews/docker/events/docker_events.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::previews::docker_events {

namespace record = json::record;
using record::Text;
using safe_text::uuid;
using sidecar::live_event_delivery::StdoutEventOutcome;

namespace {

// A wake-up carries its own members and no others.
constexpr record::Options kWakeup{.array_form = false, .tag = "type"};
// Each name is text at this stage; the form of the identifiers is checked in deliver, after the
// connection.
constexpr auto kStart =
    record::fields<Start>(kWakeup, record::required<Text>("jobRef", &Start::job_ref),
                          record::required<Text>("projectId", &Start::project_id),
                          record::required<Text>("previewId", &Start::preview_id));
constexpr auto kCleanup =
    record::fields<Cleanup>(kWakeup, record::required<Text>("jobRef", &Cleanup::job_ref),
                            record::required<Text>("projectId", &Cleanup::project_id));

// Drops the reader's error, as callers only need to know that the shape was wrong, and lifts the
// concrete record into the variant.
template <class R>
std::optional<DockerWakeup> wakeup(json::record::Read<R> read) {
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

}  // namespace

// The type selects the description, so a clean-up that carries a previewId is refused although a
// start needs one.
std::optional<DockerWakeup> read_docker_wakeup(const json::Value& value) {
  auto type = record::read_tag(value, kWakeup);
  if (!type)
    return std::nullopt;
  if (*type == kStartType)
    return wakeup(record::read(kStart, value));
  if (*type == kCleanupType)
    return wakeup(record::read(kCleanup, value));
  return std::nullopt;
}

StdoutEventOutcome deliver(const sidecar::live_event_delivery::ConnectionGate& gate,
                           DockerJobs& jobs, std::string_view line, std::uint64_t generation) {
  auto value = sidecar::live_event_delivery::read_line(line);
  if (!value)
    return StdoutEventOutcome::not_mine;
  auto type = sidecar::live_event_delivery::line_type(*value);
  // Settled before the shape is read, so that other lines go back as not_mine. Past this point an
  // empty result from read_docker_wakeup means one of our own lines is malformed.
  if (type != kStartType && type != kCleanupType)
    return StdoutEventOutcome::not_mine;
  auto wakeup = read_docker_wakeup(*value);
  if (!wakeup)
    return StdoutEventOutcome::native_event_rejected;
  if (auto* start = std::get_if<Start>(&*wakeup)) {
    // Comes before the identifier check, so a malformed identifier from a replaced launch is
    // ignored and not reported as rejected.
    if (!gate.connection_is_current(generation))
      return StdoutEventOutcome::ignored;
    if (!uuid(start->job_ref) || !uuid(start->project_id) || !uuid(start->preview_id))
      return StdoutEventOutcome::native_event_rejected;
    // The strings are moved out, so start must not be read after this call. The generation goes
    // along to tell the jobs which launch asked.
    jobs.requested(std::move(start->job_ref), std::move(start->project_id),
                   std::move(start->preview_id), generation);
    return StdoutEventOutcome::delivered;
  }
  // Every path of the branch above returns, so the variant can only hold a Cleanup here and
  // std::get does not throw.
  auto& cleanup = std::get<Cleanup>(*wakeup);
  // A clean-up is still taken while the agent service is being stopped.
  if (!gate.import_cleanup_connection_is_current(generation))
    return StdoutEventOutcome::ignored;
  if (!uuid(cleanup.job_ref) || !uuid(cleanup.project_id))
    return StdoutEventOutcome::native_event_rejected;
  // Only two identifiers are passed, as a clean-up names no preview.
  jobs.recover(std::move(cleanup.job_ref), std::move(cleanup.project_id), generation);
  return StdoutEventOutcome::delivered;
}

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry, DockerJobs& jobs) {
  // The lambda keeps a reference to jobs, while the gate, text and generation come fresh with each
  // line. A failed registration is returned to the caller as it is.
  return registry.add_special(sidecar::live_event_delivery::SpecialDeliverer::docker_previews,
                              [&jobs](const sidecar::live_event_delivery::EventLine& line) {
                                return deliver(line.connections, jobs, line.text, line.generation);
                              });
}

}  // namespace caldermoss::previews::docker_events
