#pragma once

// The agent service wakes the native Docker preview jobs with two lines: start the job of a
// preview, or clean a job up. Shape is checked before the connection, identifiers after it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::previews::docker_events {

inline constexpr std::string_view kStartType = "project.preview.docker_requested";
inline constexpr std::string_view kCleanupType = "project.preview.docker_cleanup_requested";

struct Start {
  std::string job_ref;
  std::string project_id;
  std::string preview_id;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Cleanup {
  std::string job_ref;
  std::string project_id;
  friend bool operator==(const Cleanup&, const Cleanup&) = default;
};
using DockerWakeup = std::variant<Start, Cleanup>;

// The job registry that takes the wake-ups; both calls start their work elsewhere and return.
class DockerJobs {
 public:
  virtual ~DockerJobs() = default;
  virtual void requested(std::string job_ref, std::string project_id, std::string preview_id,
                         std::uint64_t generation) = 0;
  virtual void recover(std::string job_ref, std::string project_id, std::uint64_t generation) = 0;
};

// The wake-up of a line whose `type` is one of the two: every member a string, none missing, none
// other. Identifiers are not checked here.
std::optional<DockerWakeup> read_docker_wakeup(const json::Value& value);

// not_mine for another line; native_event_rejected for a wrong shape (whatever its launch) or, on
// the live launch, a malformed identifier; ignored for a launch no longer current; delivered once
// the jobs have it.
sidecar::live_event_delivery::StdoutEventOutcome deliver(
    const sidecar::live_event_delivery::ConnectionGate& gate, DockerJobs& jobs,
    std::string_view line, std::uint64_t generation);

// The wake-ups as the router's special deliverer. `jobs` must outlive the registry.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry, DockerJobs& jobs);

}  // namespace caldermoss::previews::docker_events
