#pragma once

// The router of the agent service's event lines: every line after the start-up line that the
// supervisor does not take itself is handed to the one feature that owns its type.
//
// Features fill the router's line registry at set-up. Order: the special deliverers that decide
// for themselves, in their fixed order, then the deliverer registered for the line's `type`.
// A line no feature claims is ignored.
//
// Wiring in the shell:
//   auto gate = std::make_shared<SupervisorConnectionGate>();
//   auto router = std::make_shared<StdoutEventRouter>(sink, *gate);
//   router->lines().add_all({terminal::register_lines, ...});
//   config.route_event = [router](std::string_view line, std::uint64_t generation) {
//     return router->route(line, generation);
//   };
//   auto supervisor = SidecarSupervisor::create(std::move(config));
//   gate->attach(*supervisor);

#include <cstdint>
#include <memory>
#include <string_view>

#include "locking/locking.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::sidecar::stdout_events {

using live_event_delivery::StdoutEventOutcome;

// Routes one line. Never returns not_mine.
StdoutEventOutcome emit_sidecar_stdout_event(const live_event_delivery::LineRegistry& lines,
                                             const live_event_delivery::EventLine& line);

// The registry and the receivers held for the supervisor's output task. The sink and the gate
// must outlive the router.
class StdoutEventRouter {
 public:
  StdoutEventRouter(live_event_delivery::EventSink& sink,
                    const live_event_delivery::ConnectionGate& connections)
      : sink_(sink), connections_(connections) {}

  // Filled at set-up, before the first line is routed.
  live_event_delivery::LineRegistry& lines() { return lines_; }

  StdoutEventOutcome route(std::string_view line, std::uint64_t generation) const {
    return emit_sidecar_stdout_event(lines_, {line, generation, sink_, connections_});
  }

 private:
  live_event_delivery::EventSink& sink_;
  const live_event_delivery::ConnectionGate& connections_;
  live_event_delivery::LineRegistry lines_;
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
  mutable locking::Mutex mutex_;
  std::weak_ptr<const SidecarSupervisor> supervisor_ CALDERMOSS_GUARDED_BY(mutex_);
};

}  // namespace caldermoss::sidecar::stdout_events
