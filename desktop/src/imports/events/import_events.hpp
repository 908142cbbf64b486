#pragma once

// The four import lines of the agent service: a process request, discovery activity, a copy and a
// change of an import's status. They reach the native import jobs and, for activity and changes,
// the page while the main window is open.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/types/status_view.hpp"
#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::imports::import_events {

inline constexpr std::string_view kProcessType = "project.import.process_requested";
inline constexpr std::string_view kActivityType = "project.import.activity";
inline constexpr std::string_view kCopyType = "project.import.copy";
inline constexpr std::string_view kChangedType = "project.import.changed";

inline constexpr std::string_view kChangedEvent = "caldermoss://project-import-changed";
inline constexpr std::string_view kActivityEvent = "caldermoss://project-import-activity";
inline constexpr std::string_view kDeliveryStatusEvent =
    "caldermoss://project-import-delivery-status";
inline constexpr std::string_view kImportUpdatesUnavailable =
    "Import updates are unavailable. Refresh the import workspace.";
inline constexpr std::string_view kDiscoveryUpdatesUnavailable =
    "Discovery updates are unavailable. Refresh the import workspace.";
inline constexpr std::string_view kMainWindow = "main";

// The native services the import lines reach. Calls only mark, remove or start work elsewhere.
class ImportJobs {
 public:
  virtual ~ImportJobs() = default;
  // The copy imports.
  virtual void schedule_copy(std::string import_ref, std::string operation_ref,
                             std::uint64_t generation, bool stop_requested, bool recovery) = 0;
  virtual void stop_copy(const std::string& import_ref) = 0;
  virtual void reconcile_copy_terminal(const types::StatusView& view, bool force) = 0;
  // The picked sources.
  virtual void reconcile_sources_terminal(const types::StatusView& view) = 0;
  // The imported-command jobs.
  virtual void process_requested(std::string job_ref, std::uint64_t generation) = 0;
  virtual void revoke_processes(const std::string& import_ref) = 0;
};

struct ProcessEvent {
  std::string type;
  std::string job_ref;
};
struct CopyEvent {
  std::string type;
  std::string import_ref;
  std::string operation_ref;
  bool stop_requested = false;
  bool recovery = false;
};
struct ImportChangedEvent {
  std::string type;
  types::StatusView view;
};

// Strict shapes: every member required, no other member.
std::optional<ProcessEvent> read_process_event(const json::Value& value);
std::optional<CopyEvent> read_copy_event(const json::Value& value);
// A record only when its type is right and the view passes its own rules.
std::optional<ImportChangedEvent> parse_event(const json::Value& value);
json::Value to_json(const ImportChangedEvent& event);

using sidecar::live_event_delivery::StdoutEventOutcome;

// The process requests: shape first (native_event_rejected whatever the launch), then the launch.
StdoutEventOutcome deliver_process_request(const sidecar::live_event_delivery::ConnectionGate& gate,
                                           ImportJobs& jobs, std::string_view line,
                                           std::uint64_t generation);
// The discovery activity, to the page; a line that cannot reach it is reported there instead.
StdoutEventOutcome deliver_discovery_activity(
    const sidecar::live_event_delivery::ConnectionGate& gate,
    sidecar::live_event_delivery::EventSink& sink, std::string_view line, std::uint64_t generation);
// All four kinds in their order; not_mine for any other line.
StdoutEventOutcome deliver_project_import_event(
    const sidecar::live_event_delivery::ConnectionGate& gate, ImportJobs& jobs,
    sidecar::live_event_delivery::EventSink& sink, std::string_view line, std::uint64_t generation);

// The discovery activity lines. The other import lines reach their services through the
// registrations of those services.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::imports::import_events
