#pragma once

// The router of the agent service's event lines: every line after the start-up line that the
// supervisor does not take itself is handed to the one feature that owns its type.
//
// Order: the special deliverers that decide for themselves (Docker preview wake-ups, then the
// import lines), then the routing table by `type`, then the fallback that reports invalid lines
// of the live-update families. Only features that are built are routed; a deliverer whose
// receiver is not given is skipped.
//
// Wiring in the shell:
//   auto gate = std::make_shared<SupervisorConnectionGate>();
//   auto router = std::make_shared<StdoutEventRouter>(StdoutEventRoutes{.sink = &sink,
//                                                                      .connections = gate.get()});
//   config.route_event = [router](std::string_view line, std::uint64_t generation) {
//     return router->route(line, generation);
//   };
//   auto supervisor = SidecarSupervisor::create(std::move(config));
//   gate->attach(*supervisor);
// The supervisor records its health error for every outcome of 2 or more.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/project_import_events/project_import_events.hpp"
#include "sidecar/project_preview_docker_events/project_preview_docker_events.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::sidecar::stdout_events {

using live_event_delivery::StdoutEventOutcome;

struct StdoutEventRoutes {
  live_event_delivery::EventSink* sink = nullptr;                    // required
  const live_event_delivery::ConnectionGate* connections = nullptr;  // required with a receiver
  project_preview_docker_events::DockerJobs* docker_jobs = nullptr;  // not routed while null
  project_import_events::ImportJobs* import_jobs = nullptr;          // not routed while null
};

// Routes one line. Never returns NotMine.
StdoutEventOutcome emit_sidecar_stdout_event(const StdoutEventRoutes& routes, std::string_view line,
                                             std::uint64_t generation);

// The routes held for the supervisor's output task.
class StdoutEventRouter {
 public:
  explicit StdoutEventRouter(StdoutEventRoutes routes) : routes_(routes) {}
  // The outcome code, for SupervisorConfig::route_event.
  int route(std::string_view line, std::uint64_t generation) const {
    return static_cast<int>(emit_sidecar_stdout_event(routes_, line, generation));
  }

 private:
  StdoutEventRoutes routes_;
};

// The supervisor's answers to the generation tests. Before attach (or once the supervisor is gone)
// no launch is current.
class SupervisorConnectionGate final : public live_event_delivery::ConnectionGate {
 public:
  void attach(const std::shared_ptr<const SidecarSupervisor>& supervisor);
  bool connection_is_current(std::uint64_t generation) const override;
  bool import_cleanup_connection_is_current(std::uint64_t generation) const override;

 private:
  std::shared_ptr<const SidecarSupervisor> get() const;
  mutable std::mutex mutex_;
  std::weak_ptr<const SidecarSupervisor> supervisor_;
};

}  // namespace caldermoss::sidecar::stdout_events
