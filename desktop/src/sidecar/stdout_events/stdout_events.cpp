/*
 * Picks the deliverer for each line and answers the generation tests deliverers rely on. Special
 * deliverers get the first say; only when all of them decline is the line's type looked up in the
 * registry.
 */
#include "sidecar/stdout_events/stdout_events.hpp"

#include <optional>
#include <string>

namespace caldermoss::sidecar::stdout_events {

StdoutEventOutcome emit_sidecar_stdout_event(const live_event_delivery::LineRegistry& lines,
                                             const live_event_delivery::EventLine& line) {
  for (const auto& deliver : lines.specials()) {
    if (!deliver)
      continue;
    // Any answer but not_mine ends the search, including ignored or a rejection.
    if (auto outcome = deliver(line); outcome != StdoutEventOutcome::not_mine)
      return outcome;
  }
  // The parsed line is released before anything is delivered.
  const std::optional<std::string> type = live_event_delivery::routed_line_type(line.text);
  const auto* deliver = type ? lines.find(*type) : nullptr;
  if (deliver == nullptr)
    return StdoutEventOutcome::ignored;
  const auto outcome = (*deliver)(line);
  // A registered deliverer may still decline; mapping that to ignored keeps not_mine from reaching
  // the caller.
  return outcome == StdoutEventOutcome::not_mine ? StdoutEventOutcome::ignored : outcome;
}

void SupervisorConnectionGate::attach(const std::shared_ptr<const SidecarSupervisor>& supervisor) {
  locking::Lock lock(mutex_);
  // Held weakly, so the gate does not keep the supervisor alive.
  supervisor_ = supervisor;
}

std::shared_ptr<const SidecarSupervisor> SupervisorConnectionGate::get() const {
  locking::Lock lock(mutex_);
  return supervisor_.lock();
}

bool SupervisorConnectionGate::connection_is_current(std::uint64_t generation) const {
  // The shared pointer keeps the supervisor alive through the call, which runs after the mutex is
  // released.
  auto supervisor = get();
  return supervisor && supervisor->connection_is_current(generation);
}

bool SupervisorConnectionGate::import_cleanup_connection_is_current(
    std::uint64_t generation) const {
  auto supervisor = get();
  return supervisor && supervisor->import_cleanup_connection_is_current(generation);
}

}  // namespace caldermoss::sidecar::stdout_events
