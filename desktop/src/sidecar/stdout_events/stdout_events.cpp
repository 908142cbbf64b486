#include "sidecar/stdout_events/stdout_events.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"
#include "sidecar/project_creation_events/project_creation_events.hpp"
#include "sidecar/terminal/terminal_events.hpp"
#include "sidecar/workspace_change_events/workspace_change_events.hpp"

namespace caldermoss::sidecar::stdout_events {

namespace led = live_event_delivery;
namespace deletion = deletion_confirmation_events;
namespace creation = project_creation_events;
namespace workspace = workspace_change_events;

namespace {

StdoutEventOutcome fallback(led::EventSink& sink, std::string_view line) {
  if (workspace::declares_workspace_change_event(line)) {
    led::emit_status(sink, led::kWorkspaceChangeStatusEvent, led::kWorkspaceChangeRejected);
    return StdoutEventOutcome::WorkspaceChangeRejected;
  }
  if (deletion::declares_deletion_confirmation_event(line)) {
    led::emit_status(sink, led::kDeletionConfirmationStatusEvent,
                     led::kDeletionConfirmationRejected);
    return StdoutEventOutcome::DeletionConfirmationRejected;
  }
  if (creation::declares_project_creation_user_step_event(line)) {
    led::emit_status(sink, led::kProjectCreationStatusEvent, led::kProjectCreationRejected);
    return StdoutEventOutcome::ProjectCreationRejected;
  }
  return StdoutEventOutcome::Ignored;
}

// The routing table: the outcome, or nothing when the parser gave no record (or the type is none
// of the table's).
std::optional<StdoutEventOutcome> route_by_type(led::EventSink& sink, std::string_view type,
                                                std::string_view line) {
  if (type == terminal::kOutputLineType || type == terminal::kStatusLineType) {
    auto event = terminal::parse_sidecar_terminal_line(line);
    if (!event)
      return std::nullopt;
    (void)sink.emit(terminal::event_name(*event), terminal::to_json(*event));
    return StdoutEventOutcome::Delivered;
  }
  if (type == workspace::kLineType) {
    auto event = workspace::parse_workspace_change_event(line);
    if (!event)
      return std::nullopt;
    if (sink.emit(workspace::kChangeEvent, workspace::to_json(*event)))
      return StdoutEventOutcome::Delivered;
    led::emit_status(sink, led::kWorkspaceChangeStatusEvent, led::kWorkspaceChangeEmitFailed);
    return StdoutEventOutcome::WorkspaceChangeUndelivered;
  }
  if (type == creation::kLineType) {
    auto event = creation::parse_project_creation_user_step_event(line);
    if (!event)
      return std::nullopt;
    return creation::deliver_project_creation_event(std::move(*event), sink, sink)
               ? StdoutEventOutcome::Delivered
               : StdoutEventOutcome::ProjectCreationUndelivered;
  }
  if (type == deletion::kLineType) {
    auto event = deletion::parse_deletion_confirmation_event(line);
    if (!event)
      return std::nullopt;
    return deletion::deliver_deletion_confirmation_event(std::move(*event), sink, sink)
               ? StdoutEventOutcome::Delivered
               : StdoutEventOutcome::DeletionConfirmationUndelivered;
  }
  return std::nullopt;
}

}  // namespace

StdoutEventOutcome emit_sidecar_stdout_event(const StdoutEventRoutes& routes, std::string_view line,
                                             std::uint64_t generation) {
  if (routes.sink == nullptr)
    return StdoutEventOutcome::Ignored;
  auto& sink = *routes.sink;
  if (routes.docker_jobs && routes.connections) {
    auto o = project_preview_docker_events::deliver(*routes.connections, *routes.docker_jobs, line,
                                                    generation);
    if (o != StdoutEventOutcome::NotMine)
      return o;
  }
  if (routes.import_jobs && routes.connections) {
    auto o = project_import_events::deliver_project_import_event(
        *routes.connections, *routes.import_jobs, sink, line, generation);
    if (o != StdoutEventOutcome::NotMine)
      return o;
  }
  std::optional<std::string> type;
  if (auto value = led::read_line(line))
    type = led::line_type(*value);  // the value is released before anything is delivered
  if (type) {
    if (auto outcome = route_by_type(sink, *type, line))
      return *outcome;
  }
  return fallback(sink, line);
}

void SupervisorConnectionGate::attach(const std::shared_ptr<const SidecarSupervisor>& supervisor) {
  std::lock_guard lock(mutex_);
  supervisor_ = supervisor;
}

std::shared_ptr<const SidecarSupervisor> SupervisorConnectionGate::get() const {
  std::lock_guard lock(mutex_);
  return supervisor_.lock();
}

bool SupervisorConnectionGate::connection_is_current(std::uint64_t generation) const {
  auto supervisor = get();
  return supervisor && supervisor->connection_is_current(generation);
}

bool SupervisorConnectionGate::import_cleanup_connection_is_current(
    std::uint64_t generation) const {
  auto supervisor = get();
  return supervisor && supervisor->import_cleanup_connection_is_current(generation);
}

}  // namespace caldermoss::sidecar::stdout_events
